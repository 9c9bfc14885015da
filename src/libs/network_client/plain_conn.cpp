#include "libs/network_client/basic_conn.hpp"

namespace network::client {
template class basic_conn<plain_traits>;
}  // namespace network::client
