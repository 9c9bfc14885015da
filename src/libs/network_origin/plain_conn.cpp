#include "libs/network_origin/plain_conn.hpp"

namespace network::origin {

template class basic_conn<plain_traits>;

void plain_conn::shutdown() {
    boost::system::error_code ignored;
    stream_->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    shut_down_ = true;
}

bool plain_conn::bytes_waiting() const {
    boost::system::error_code ec;
    return stream_ && stream_->is_open() && stream_->available(ec) > 0 && !ec;
}

boost::asio::ip::tcp::socket* plain_conn::bare_socket() {
    return stream_ && stream_->is_open() && !shut_down_ ? stream_.get() : nullptr;
}

void plain_conn::close() {
    basic_conn::close();
    shut_down_ = true;
}

}  // namespace network::origin
