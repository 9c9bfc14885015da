#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs.core/protocol/factory.hpp"
#include "libs/network_session/message_builders.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using ostrany::test::error_of;
using testing::EndsWith;
using testing::HasSubstr;

std::shared_ptr<br::request> request_of(const std::string& head, std::int32_t style = br::proxy_style) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(head, style, r);
    return r;
}

std::shared_ptr<br::response> response_of(const std::string& text) {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response(text, r);
    return r;
}

TEST(RepackRequestLine, OriginFormTargets) {
    struct row {
        const char* url;
        std::int32_t style;
        const char* line;
    } rows[] = {
        {"http://example.org/a/b?x=1", br::proxy_style, "GET /a/b?x=1 HTTP/1.1"},
        {"http://example.org", br::proxy_style, "GET / HTTP/1.1"},
        {"http://example.org:8080", br::proxy_style, "GET / HTTP/1.1"},
        {"http://example.org:8080/p", br::proxy_style, "GET /p HTTP/1.1"},
        {"http://h/x", br::proxy_style, "GET /x HTTP/1.1"},
        {"http://h/x?", br::proxy_style, "GET /x? HTTP/1.1"},
        {"HTTP://h/p#part", br::proxy_style, "GET /p HTTP/1.1"},                // never the fragment
        // Escapes of unreserved characters decoded, others kept in upper case, dot segments gone.
        {"http://h/a%20b?q=%41%2f", br::proxy_style, "GET /a%20b?q=A%2F HTTP/1.1"},
        {"http://h/z/..//%73ecret/./x", br::proxy_style, "GET //secret/x HTTP/1.1"},
        {"/y/../%7Eme", br::origin_style, "GET /~me HTTP/1.1"},
        {"http://user@h/x", br::proxy_style, "GET /x HTTP/1.1"},
        {"http://[2001:db8::1]:81/v6", br::proxy_style, "GET /v6 HTTP/1.1"},
        {"/same?as=sent", br::origin_style, "GET /same?as=sent HTTP/1.1"},
    };
    for (const auto& r : rows) {
        const auto req = request_of(std::string("GET ") + r.url + " HTTP/1.1\r\nHost: h\r\n\r\n", r.style);
        EXPECT_EQ(network::repack_request_line(*req, r.style == br::proxy_style), r.line) << r.url;
    }
}

TEST(RepackRequestLine, Refusals) {
    auto star = request_of("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", br::origin_style);
    EXPECT_EQ(error_of([&] { network::repack_request_line(*star, false); }),
              "repack_request_line - origin request does not start with /: *");
    star->url.clear();
    EXPECT_EQ(error_of([&] { network::repack_request_line(*star, false); }),
              "repack_request_line - origin request does not start with /: ");
    auto bad = request_of("GET http//h/x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(error_of([&] { network::repack_request_line(*bad, true); }),
              "repack_request_line - cannot parse URL: http//h/x");
}

TEST(CompleteClientRequest, ContentLengthMovesLastAndHostFollowsTheUrl) {
    auto req = request_of(
        "POST http://example.org:8080/form HTTP/1.1\r\nContent-Length: 10\r\nHost: elsewhere.example\r\n"
        "Accept: */*\r\n\r\n");
    req->body = std::make_shared<std::string>("0123456789");
    EXPECT_EQ(network::build_from_complete_client_request(req),
              "POST /form HTTP/1.1\r\nHost: example.org:8080\r\nAccept: */*\r\nContent-Length: 10\r\n\r\n0123456789");
    // The edits stay in the flow's record.
    EXPECT_EQ(*req->headers.find("Host"), "example.org:8080");
    EXPECT_EQ(req->headers[req->headers.size() - 1].name, "Content-Length");
}

TEST(CompleteClientRequest, FramingByBodyKind) {
    auto get = request_of("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(network::build_from_complete_client_request(get), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");

    auto empty = request_of("POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(network::build_from_complete_client_request(empty),
              "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");

    // A de-chunked body goes out with its length.
    auto chunked = request_of("PUT http://h/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n");
    *chunked->body = "abc";
    EXPECT_EQ(network::build_from_complete_client_request(chunked),
              "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");

    auto origin = request_of("POST /in HTTP/1.1\r\nHost: tunnel.example\r\nContent-Length: 2\r\n\r\n", br::origin_style);
    *origin->body = "ok";
    EXPECT_EQ(network::build_from_complete_client_request(origin),
              "POST /in HTTP/1.1\r\nHost: tunnel.example\r\nContent-Length: 2\r\n\r\nok");

    auto lost = request_of("POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n");
    lost->body.reset();
    EXPECT_EQ(error_of([&] { network::build_from_complete_client_request(lost); }),
              "build_from_complete_client_request - null body but headers indicate it should be present");
}

TEST(PartialClientRequest, KeepsTheBrowsersLengthAndSendsThePartRead) {
    auto req = request_of("POST http://h/big HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n");
    *req->body = std::string(16384, 'x');
    const auto text = network::build_from_partial_client_request_with_fixed_body(req);
    EXPECT_EQ(text, "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n" + std::string(16384, 'x'));

    auto chunked = request_of("POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    const auto e = error_of([&] { network::build_from_partial_client_request_with_fixed_body(chunked); });
    EXPECT_THAT(e, EndsWith("): unexpected body type"));
    EXPECT_THAT(e, HasSubstr("network_session/"));
    req->body.reset();
    EXPECT_THAT(error_of([&] { network::build_from_partial_client_request_with_fixed_body(req); }),
                EndsWith("): null body but headers indicate it should be present"));
}

TEST(CompleteOriginResponse, LengthOfTheBodyItCarries) {
    auto r = response_of("HTTP/1.1 200 OK\r\nContent-Length: 99\r\nX-A: 1\r\n\r\nhello");
    EXPECT_EQ(network::build_from_complete_origin_response(r),
              "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello");
    auto none = response_of("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");
    none->body.reset();
    EXPECT_EQ(network::build_from_complete_origin_response(none),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(CompleteOriginResponse, ALargeBodyGivesTheSameTextWhetherHeldOnceOrTwice) {
    // A large body held only by the response becomes the text where it lies; one held elsewhere too
    // is copied and stays as it was for its other holders.
    for (const std::size_t size : {std::size_t{64 * 1024 - 1}, std::size_t{64 * 1024}, std::size_t{3u << 20}}) {
        std::string body(size, 'b');
        body.front() = 'F';
        body.back() = 'L';
        const std::string expected =
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
        auto sole = response_of("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-A: 1\r\n\r\n");
        sole->body = std::make_shared<std::string>(body);
        EXPECT_EQ(network::build_from_complete_origin_response(sole), expected) << size;

        auto shared = response_of("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-A: 1\r\n\r\n");
        shared->body = std::make_shared<std::string>(body);
        const auto other = shared->body;
        EXPECT_EQ(network::build_from_complete_origin_response(shared), expected) << size;
        EXPECT_EQ(*other, body) << size;
    }
}

TEST(HeadResponse, LengthKeptAndNoBody) {
    auto r = response_of("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    r->headers.add("Transfer-Encoding", "chunked");
    EXPECT_EQ(network::build_from_complete_origin_response_to_head(r),
              "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    auto with_body = response_of("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_THAT(error_of([&] { network::build_from_complete_origin_response_to_head(with_body); }),
                EndsWith("): origin response for HEAD request has non empty body"));
}

TEST(PartialOriginResponse, ChunkedFirstPartIsOneChunk) {
    auto r = response_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(300, 'b'));
    EXPECT_EQ(network::build_from_partial_origin_response_with_chunked_body(r),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" + std::string(300, 'b') + "\r\n");

    const std::string name = "build_from_partial_origin_response_with_chunked_body - ";
    struct row {
        const char* text;
        bool drop_body;
        std::string error;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, name + "Content-Length header is present"},
        {"HTTP/1.1 200 OK\r\n\r\nabc", false, name + "Transfer-Encoding header is not present"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, name + "body is missing"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, name + "body is empty"},
    };
    for (const auto& row : rows) {
        auto bad = response_of(row.text);
        if (row.drop_body) bad->body.reset();
        EXPECT_EQ(error_of([&] { network::build_from_partial_origin_response_with_chunked_body(bad); }), row.error);
    }
}

TEST(PartialOriginResponse, FixedAndCloseDelimited) {
    auto fixed = response_of("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
    EXPECT_EQ(network::build_from_partial_origin_response_with_fixed_body(fixed),
              "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
    auto no_length = response_of("HTTP/1.1 200 OK\r\n\r\nfirst");
    EXPECT_EQ(error_of([&] { network::build_from_partial_origin_response_with_fixed_body(no_length); }),
              "build_from_partial_origin_response_with_fixed_body - original Content-Length header is missing");

    auto streamed = response_of("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nX-B: 2\r\nConnection: x\r\n\r\npart");
    EXPECT_EQ(network::build_from_partial_origin_response_with_streamed_body(streamed),
              "HTTP/1.1 200 OK\r\nX-B: 2\r\nConnection: close\r\n\r\npart");  // the proxy's own version
    streamed->body.reset();
    EXPECT_EQ(error_of([&] { network::build_from_partial_origin_response_with_streamed_body(streamed); }),
              "build_from_partial_origin_response_with_streamed_body - body is missing");
}

TEST(BuilderHelpers, LinesAndChunks) {
    auto r = response_of("HTTP/1.1 599 Odd Reason Here\r\n\r\n");
    EXPECT_EQ(network::status_line_to_text(*r), "HTTP/1.1 599 Odd Reason Here");
    EXPECT_EQ(network::headers_to_text(http::headers{}), "");
    EXPECT_EQ(network::headers_to_text(http::headers{{"A", "1"}, {"b", ""}}), "A: 1\r\nb: \r\n");
    EXPECT_EQ(network::encode_chunk(""), "0\r\n\r\n");
    EXPECT_EQ(network::encode_chunk("x"), "1\r\nx\r\n");
    EXPECT_EQ(network::encode_chunk(std::string(255, 'y')), "ff\r\n" + std::string(255, 'y') + "\r\n");
    EXPECT_EQ(network::encode_chunk(std::string(4096, 'z')).substr(0, 6), "1000\r\n");
}

}  // namespace
