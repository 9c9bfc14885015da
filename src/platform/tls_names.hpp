#pragma once
// Asio's TLS stream and context, named without their headers: a declaration that holds or passes one
// needs no more, and only the code that runs a handshake pays for the headers.
namespace boost::asio::ssl {
template <typename Stream>
class stream;
class context;
}  // namespace boost::asio::ssl
