#pragma once
// The node's log lines: module "client".
#include "services/ostrany/cluster/common/log.hpp"

namespace cluster::client {

template <class... A>
void say(common::level l, fmt::format_string<A...> f, A&&... a) {
    common::log(l, common::module_client, f, std::forward<A>(a)...);
}

}  // namespace cluster::client
