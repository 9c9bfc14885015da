#pragma once
#include <boost/asio/any_io_executor.hpp>

namespace network {

// What runs a connection's handlers one at a time: a strand of the I/O context, or the context's own
// executor when a single thread runs it (the handlers are serial then, and a strand adds only its locks).
using strand_type = boost::asio::any_io_executor;

}  // namespace network
