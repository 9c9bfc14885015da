#pragma once
// The request side of a transaction after the origin is connected: request bodies, the request
// forwarders and the fixed-length body pump. The message builders live in message_builders.hpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "libs.core/protocol/chunks.hpp"
#include "libs/network_session/session.hpp"
#include "libs/network_session/states.hpp"

namespace network {

// Ends a stalled operation: when the limit runs out, the browser and the origin connections are
// closed, so whichever read or write is pending completes with an error. One guard per state; a new arm replaces the previous one.
class inactivity_guard {
public:
    explicit inactivity_guard(const std::shared_ptr<network::session>& session);
    ~inactivity_guard() { cancel(); }
    inactivity_guard(const inactivity_guard&) = delete;
    inactivity_guard& operator=(const inactivity_guard&) = delete;
    void arm(std::chrono::steady_clock::duration limit);
    void cancel();

private:
    std::weak_ptr<network::session> session_;
    // The session's request limit; the owner holds the session, which outlives it.
    lazy_limit& limit_;
    std::uint64_t arming_ = 0;
};

// Appends data to the end of the message's body string (which must exist) and empties data.
namespace detail {
template <typename Message>
void append_body_to(Message* message, std::string& data) {
    if (!message) throw OSTRANY_PROXY_ERROR("message is null");
    if (!message->body) throw OSTRANY_PROXY_ERROR("body is null");
    message->body->append(data);
    data.clear();
}
}  // namespace detail
inline void append_body(br::request& message, std::string& data) { detail::append_body_to(&message, data); }
inline void append_body(br::response& message, std::string& data) { detail::append_body_to(&message, data); }
inline void append_body(const std::shared_ptr<br::request>& message, std::string& data) {
    detail::append_body_to(message.get(), data);
}
inline void append_body(const std::shared_ptr<br::response>& message, std::string& data) {
    detail::append_body_to(message.get(), data);
}

// Keeps the browser's bytes that followed a complete request as the start of its next request;
// false (nothing kept) when they would be more than a request head may hold.
bool keep_pending_request_bytes(network::session& session, std::string bytes);

class reading_request_body : public std::enable_shared_from_this<reading_request_body> {
public:
    explicit reading_request_body(std::shared_ptr<network::session> session);
    // `extra`: the bytes that followed the request head.
    void read_body(std::string extra);
    void handle_fixed_body(std::uint64_t content_length);
    void handle_fixed_body_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred,
                                            std::uint64_t content_length);

private:
    void handle_chunked_body();
    void read_error(const boost::system::error_code& error);
    void forward_complete();

    std::shared_ptr<network::session> session_;
    std::string accumulated;
    inactivity_guard guard_;
};

// Writes one request to the origin: strips what is only for the proxy, refuses to pass proxy
// credentials on, has the concrete class build the text, writes it and moves on.
class request_forwarder : boost::noncopyable, public std::enable_shared_from_this<request_forwarder> {
public:
    explicit request_forwarder(std::shared_ptr<network::session> session);
    virtual ~request_forwarder() = default;
    void forward_to_origin();
    void handle_written_to_origin(const boost::system::error_code& error);
    void sanitize_request();

protected:
    virtual std::string build_request() = 0;
    virtual void after_written() = 0;

    std::shared_ptr<network::session> session_;
    std::string contents;

private:
    void write_to_origin();

    inactivity_guard guard_;
};

class complete_request_forwarder final : public request_forwarder {
public:
    explicit complete_request_forwarder(std::shared_ptr<network::session> session);

protected:
    std::string build_request() override;
    void after_written() override;
};

class partial_fixed_request_forwarder final : public request_forwarder {
public:
    partial_fixed_request_forwarder(std::shared_ptr<network::session> session, std::uint64_t missing_size);

protected:
    std::string build_request() override;
    void after_written() override;

private:
    std::uint64_t missing_size;
};

// The head of a chunked request with the data that came with it; the rest of the body follows as it
// arrives (pumping_chunked_body_request), or, when the body ended already, the last chunk goes with the head.
class partial_chunked_request_forwarder final : public request_forwarder {
public:
    partial_chunked_request_forwarder(std::shared_ptr<network::session> session,
                                      std::shared_ptr<http::chunked_decoder> decoder, std::string first_data);

protected:
    std::string build_request() override;
    void after_written() override;

private:
    std::shared_ptr<http::chunked_decoder> decoder_;
    std::string first_data_;
};

// Passes a chunked request body from the browser to the origin as it arrives: each read is decoded
// and its data written as one chunk before the next read, so no more than one read is held; chunk
// extensions and trailer fields are not passed on. The last chunk ends it; bytes behind it start the
// browser's next request. A framing error closes the origin connection before the body is complete,
// so the origin never takes a cut body for whole, and the browser gets the 400 page.
class pumping_chunked_body_request : public std::enable_shared_from_this<pumping_chunked_body_request> {
public:
    pumping_chunked_body_request(std::shared_ptr<network::session> session,
                                 std::shared_ptr<http::chunked_decoder> decoder);
    void start();

private:
    void read();
    void handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred);
    void handle_written_to_origin(const boost::system::error_code& error, bool last);

    std::shared_ptr<network::session> session_;
    std::shared_ptr<http::chunked_decoder> decoder_;
    std::string received_;
    std::string out_;
    inactivity_guard guard_;
};

// Decodes what arrived of a chunked request body: the data goes to `data`, the bytes behind the last
// chunk (once it came) to the session's next request. False, with the browser answered the 400 page
// and the origin connection closed, on a framing error or a next request too large to keep.
bool take_chunked_request_bytes(const std::shared_ptr<network::session>& session, http::chunked_decoder& decoder,
                                std::string& received, std::string& data);

// Pumps the rest of a fixed-length body from T's source to T's target, one read at a time, each read
// written before the next is posted. T (the state deriving from the pumper) supplies, each given the
// session: source, target, on_pumped (after the last byte is written), on_surplus (the bytes of the
// last read beyond the body, which are not written) and inactivity (the limit of each read and write).
template <typename T>
class fixed_pumper : public std::enable_shared_from_this<fixed_pumper<T>> {
public:
    explicit fixed_pumper(std::shared_ptr<network::session> session)
        : session_(std::move(session)), guard_(session_) {
        if (!session_->client) throw OSTRANY_PROXY_ERROR("client is null");
        if (!session_->origin) throw OSTRANY_PROXY_ERROR("origin is null");
        OSTRANY_SESSION_DEBUG(session_, "constructed");
    }

    void start(std::uint64_t missing_size) {
        if (missing_size == 0) throw OSTRANY_PROXY_ERROR("missing size is 0");
        if (!got_from_source.empty()) throw OSTRANY_PROXY_ERROR("accumulated data is not empty");
        read(missing_size);
    }

    void handle_read_from_source(const boost::system::error_code& error, std::size_t bytes_transferred,
                                 std::uint64_t missing_size) {
        guard_.cancel();
        if (error) return fail(error);
        self().source(session_)->take_read(got_from_source, bytes_transferred);
        const std::uint64_t g = got_from_source.size();
        if (g == 0) throw OSTRANY_PROXY_ERROR("empty got_from_source");
        if (g > missing_size) {
            self().on_surplus(session_, got_from_source.substr(missing_size));
            got_from_source.resize(missing_size);
        }
        if (got_from_source.size() < missing_size) {
            guard_.arm(self().inactivity(session_));
            self().target(session_)->async_write(
                got_from_source, [p = this->shared_from_this(), rest = missing_size - got_from_source.size()](
                                     const boost::system::error_code& ec, std::size_t) {
                    p->handle_next_written_to_target(ec, rest);
                });
        } else {
            guard_.arm(self().inactivity(session_));
            self().target(session_)->async_write(
                got_from_source, [p = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                    p->handle_last_written_to_target(ec);
                });
        }
    }

    void handle_next_written_to_target(const boost::system::error_code& error, std::uint64_t missing_size) {
        guard_.cancel();
        if (error) return fail(error);
        got_from_source.clear();
        if (missing_size == 0) throw OSTRANY_PROXY_ERROR("missing_size cannot be 0");
        read(missing_size);
    }

    void handle_last_written_to_target(const boost::system::error_code& error) {
        guard_.cancel();
        if (error) return fail(error);
        got_from_source.clear();
        self().on_pumped(session_);
    }

protected:
    std::shared_ptr<network::session> session_;
    std::string got_from_source;

private:
    T& self() { return static_cast<T&>(*this); }

    void read(std::uint64_t missing_size) {
        guard_.arm(self().inactivity(session_));
        self().source(session_)->async_read(
            [p = this->shared_from_this(), missing_size](const boost::system::error_code& ec, std::size_t n) {
                p->handle_read_from_source(ec, n, missing_size);
            });
    }

    void fail(const boost::system::error_code& error) {
        OSTRANY_SESSION_DEBUG(session_, "network error: " + error.message());
        terminate_session(session_, error);
    }

    inactivity_guard guard_;
};

// The rest of a long request body, from the browser to the origin; then the response is awaited.
class pumping_fixed_body_request final : public fixed_pumper<pumping_fixed_body_request> {
public:
    explicit pumping_fixed_body_request(std::shared_ptr<network::session> session);

    std::shared_ptr<client::conn> source(const std::shared_ptr<network::session>& session);
    std::shared_ptr<origin::conn> target(const std::shared_ptr<network::session>& session);
    void on_pumped(const std::shared_ptr<network::session>& session);
    void on_surplus(const std::shared_ptr<network::session>& session, std::string bytes);
    std::chrono::steady_clock::duration inactivity(const std::shared_ptr<network::session>& session);
};

}  // namespace network
