#include "libs/network_origin/plain_conn.hpp"

#include <cstring>

#include <boost/asio/write.hpp>

#include "include.core/records/proxy_error.hpp"
#include "libs/network_origin/counters.hpp"

namespace network::origin {

namespace detail {
namespace {
// Bytes lent for one use, given back (zeroed) however the use ends.
struct lent_for_now {
    read_buffers& buffers;
    std::string_view bytes;
    ~lent_for_now() { buffers.give_back(); }
};
}  // namespace

void read_buffers::take(std::string& out, std::size_t n, const char* source) {
    const lent_for_now lent{*this, lend(n, source)};
    out.append(lent.bytes);
}

void read_buffers::take_with(std::size_t n, const std::function<void(std::string_view)>& use, const char* source) {
    const lent_for_now lent{*this, lend(n, source)};
    use(lent.bytes);
}

void read_buffers::throw_lent() {
    throw proxy_error("src/libs/network_origin/read_buffers", __LINE__, "a read started while the last one's bytes are lent");
}

std::string_view read_buffers::lend(std::size_t n, const char* source) {
    char* from = last_ != nullptr ? last_ : head_.get();
    const std::size_t capacity = from == head_.get() ? head_size : pump_read_size;
    if (n == 0) throw proxy_error(source, __LINE__, "bytes_transferred is zero");
    if (n > capacity) throw proxy_error(source, __LINE__, "bytes_transferred is larger than the read buffer");
    if (lent_ != nullptr) throw proxy_error(source, __LINE__, "the last read's bytes are lent already");
    lent_ = from;
    lent_size_ = n;
    return {from, n};
}

void read_buffers::give_back() {
    if (lent_ == nullptr) return;
    std::memset(std::exchange(lent_, nullptr), 0, std::exchange(lent_size_, 0));
    if (!pump_) drop_pump_buffer();
}
}  // namespace detail

plain_conn::plain_conn(socket_ptr socket) : socket_(std::move(socket)) {
    if (!socket_) throw OSTRANY_PROXY_ERROR("socket is null");
    // What the proxy forwards leaves in the pieces one read took: without this, each write smaller than
    // a segment would wait for the origin to acknowledge the one before, which it may delay while it
    // waits for the rest (a TLS record split over two writes).
    boost::system::error_code ignored;
    socket_->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    count::plain_connection_opened();
}

plain_conn::~plain_conn() {
    socket_.reset();
    buffers_.clear();
    bytes_read_ = bytes_written_ = 0;
    shut_down_ = true;
    count::plain_connection_closed();
}

std::pair<std::uint64_t, std::uint64_t> plain_conn::counters() const { return {bytes_read_, bytes_written_}; }

void plain_conn::reset_counters() { bytes_read_ = bytes_written_ = 0; }

void plain_conn::async_write(std::string_view data, io_handler handler) {
    if (shut_down_) throw OSTRANY_PROXY_ERROR("socket is shutdown");
    bytes_written_ += data.size();
    count::bytes_written(data.size());
    boost::asio::async_write(*socket_, boost::asio::buffer(data),
                             [self = shared_from_this(), handler = std::move(handler)](
                                 const boost::system::error_code& ec, std::size_t n) { detail::run_handler(handler, ec, n); });
}

void plain_conn::async_read(io_handler handler) {
    socket_->async_read_some(buffers_.start_read(),
                             [self = shared_from_this(), handler = std::move(handler)](
                                 const boost::system::error_code& ec, std::size_t n) {
                                 self->bytes_read_ += n;
                                 count::bytes_read(n);
                                 self->buffers_.read_ended(ec, n);
                                 detail::run_handler(handler, ec, n);
                                 self->buffers_.settle();
                             });
}

void plain_conn::take_read(std::string& out, std::size_t n) {
    buffers_.take(out, n, "src/libs/network_origin/plain_conn");
}

void plain_conn::take_read_with(std::size_t n, const std::function<void(std::string_view)>& use) {
    buffers_.take_with(n, use, "src/libs/network_origin/plain_conn");
}

std::string_view plain_conn::lend_read(std::size_t n) { return buffers_.lend(n, "src/libs/network_origin/plain_conn"); }

void plain_conn::return_read() { buffers_.give_back(); }

void plain_conn::pump_reads(bool on) { buffers_.pump(on); }

void plain_conn::shutdown() {
    boost::system::error_code ignored;
    socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    shut_down_ = true;
}

void plain_conn::cancel() {
    boost::system::error_code ignored;
    if (socket_) socket_->cancel(ignored);
}

bool plain_conn::bytes_waiting() const {
    boost::system::error_code ec;
    return socket_ && socket_->is_open() && socket_->available(ec) > 0 && !ec;
}

boost::asio::ip::tcp::socket* plain_conn::bare_socket() {
    return socket_ && socket_->is_open() && !shut_down_ ? socket_.get() : nullptr;
}

void plain_conn::close() {
    boost::system::error_code ignored;
    if (socket_) socket_->close(ignored);
    shut_down_ = true;
}

}  // namespace network::origin
