// Boost.Asio's TLS layer, compiled once (separate compilation).
#include <boost/asio/ssl/impl/src.hpp>
