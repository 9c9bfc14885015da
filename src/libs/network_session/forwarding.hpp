#pragma once
// The request side of a transaction after the origin is connected: request bodies, the request
// forwarders and the fixed-length body pump. The message builders live in message_builders.hpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "include.core/records/proxy_error.hpp"
#include "include.core/records/request.hpp"
#include "libs/network_session/browser_side.hpp"
#include "libs/network_session/guards.hpp"
#include "libs/network_session/origin_side.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/network_session/transaction.hpp"

namespace network {

// Appends data to the end of the request's body string (which must exist) and empties data.
inline void append_body(br::request& message, std::string& data) {
    if (!message.body) throw OSTRANY_PROXY_ERROR("body is null");
    message.body->append(data);
    data.clear();
}

class reading_request_body : public std::enable_shared_from_this<reading_request_body> {
public:
    reading_request_body(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx);
    // `extra`: the bytes that followed the request head.
    void read_body(std::string extra);
    void handle_fixed_body(std::uint64_t content_length);
    void handle_fixed_body_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred,
                                            std::uint64_t content_length);

private:
    void handle_chunked_body();
    void read_error(const boost::system::error_code& error);
    void forward_complete();

    // Declared first: the guard's limit lives in the session.
    session_ptr hold_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
    std::string accumulated;
    inactivity_guard guard_;
};

// Writes one request to the origin: strips what is only for the proxy, refuses to pass proxy
// credentials on, has the concrete class build the text, writes it and moves on.
class request_forwarder : boost::noncopyable, public std::enable_shared_from_this<request_forwarder> {
public:
    request_forwarder(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx);
    virtual ~request_forwarder() = default;
    void forward_to_origin();
    void handle_written_to_origin(const boost::system::error_code& error);
    void sanitize_request();

protected:
    virtual std::string build_request() = 0;
    virtual void after_written() = 0;

    session_ptr hold_;
    browser_side& browser_;
    origin_side& origin_;
    transaction& tx_;
    std::string contents;

private:
    void write_to_origin();

    inactivity_guard guard_;
};

class complete_request_forwarder final : public request_forwarder {
public:
    complete_request_forwarder(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx);

protected:
    std::string build_request() override;
    void after_written() override;
};

class partial_fixed_request_forwarder final : public request_forwarder {
public:
    partial_fixed_request_forwarder(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx,
                                    std::uint64_t missing_size);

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
    partial_chunked_request_forwarder(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx,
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
    pumping_chunked_body_request(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx,
                                 std::shared_ptr<http::chunked_decoder> decoder);
    void start();

private:
    void read();
    void handle_read_from_client(const boost::system::error_code& error, std::size_t bytes_transferred);
    void handle_written_to_origin(const boost::system::error_code& error, bool last);

    session_ptr hold_;
    browser_side& browser_;
    origin_side& origin_;
    std::shared_ptr<http::chunked_decoder> decoder_;
    std::string received_;
    std::string out_;
    inactivity_guard guard_;
};

// Decodes what arrived of a chunked request body: the data goes to `data`, the bytes behind the last
// chunk (once it came) to the browser's next request. False, with the browser answered the 400 page
// and the origin connection closed, on a framing error or a next request too large to keep.
bool take_chunked_request_bytes(const session_ptr& hold, browser_side& browser, origin_side& origin,
                                http::chunked_decoder& decoder, std::string& received, std::string& data);

// Pumps the rest of a fixed-length body from T's source to T's target, one read at a time, each read
// written before the next is posted. T (the state deriving from the pumper) supplies: source, target,
// on_pumped (after the last byte is written), on_surplus (the bytes of the last read beyond the body,
// which are not written) and inactivity (the limit of each read and write).
// The members are defined in reading_request_body.cpp, which sees the connections and makes the one
// pumper there is.
template <typename T>
class fixed_pumper : public std::enable_shared_from_this<fixed_pumper<T>> {
public:
    fixed_pumper(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx);

    void start(std::uint64_t missing_size);
    void handle_read_from_source(const boost::system::error_code& error, std::size_t bytes_transferred,
                                 std::uint64_t missing_size);
    void handle_next_written_to_target(const boost::system::error_code& error, std::uint64_t missing_size);
    void handle_last_written_to_target(const boost::system::error_code& error);

protected:
    // Declared first: the guard's limit lives in the session.
    session_ptr hold_;
    browser_side& browser_;
    origin_side& origin_;
    std::string got_from_source;

private:
    T& self() { return static_cast<T&>(*this); }
    void read(std::uint64_t missing_size);
    void fail(const boost::system::error_code& error);

    inactivity_guard guard_;
};

class pumping_fixed_body_request;
extern template class fixed_pumper<pumping_fixed_body_request>;

// The rest of a long request body, from the browser to the origin; then the response is awaited.
class pumping_fixed_body_request final : public fixed_pumper<pumping_fixed_body_request> {
public:
    pumping_fixed_body_request(session_ptr hold, browser_side& browser, origin_side& origin, transaction& tx);

    client::conn& source();
    origin::conn& target();
    void on_pumped();
    void on_surplus(std::string bytes);
    std::chrono::steady_clock::duration inactivity();
};

}  // namespace network
