#pragma once
// The host the filters decide by. Inside an intercepted tunnel that is the host of the CONNECT the
// browser opened the tunnel with, whatever Host the inner requests name: otherwise a tunnel to a
// blocked site could pass by sending an allowed name inside.
#include <string>

#include "include.core/records/request.hpp"

namespace flt {

// The tunnel's host (ASCII-lower-cased) when the request came through one, else http::get_host.
std::string request_host(const br::request& request);

}  // namespace flt
