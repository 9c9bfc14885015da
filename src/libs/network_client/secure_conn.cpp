#include "libs/network_client/basic_conn.hpp"

namespace network::client {
template class basic_conn<secure_traits>;
}  // namespace network::client
