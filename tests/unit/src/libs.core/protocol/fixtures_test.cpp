// Heads captured from real peers on loopback (tests/fixtures/http/capture.py): curl's requests in
// proxy form, origin form and CONNECT, and the answers of nginx and of Python's http.server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs.core/protocol/protocol.hpp"

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(OSTRANY_SOURCE_DIR) + "/tests/fixtures/http/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::shared_ptr<br::request> proxy_request(const std::string& name) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(br::proxy_style, fixture(name), r);
    return r;
}

std::shared_ptr<br::response> response(const std::string& name) {
    auto r = std::make_shared<br::response>();
    http::factory::construct_response(fixture(name), r);
    return r;
}

TEST(CurlRequests, ProxyGet) {
    auto r = proxy_request("curl_proxy_get.http");
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->url, "http://intranet.example/a/b?x=1&y=%41");
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->headers.size(), 4u);
    EXPECT_EQ(*r->extra, "");
    EXPECT_EQ(http::get_host(r), "intranet.example");
    EXPECT_EQ(http::get_full_url(r), r->url);
    EXPECT_EQ(http::get_target_from_request(r), (network::target{"intranet.example", "80"}));
    http::uri u;
    ASSERT_TRUE(http::uri_factory::parse(r->url, u));
    EXPECT_EQ(u.query, "x=1&y=A");
    EXPECT_EQ(u.target, "/a/b?x=1&y=%41");
    std::string v;
    EXPECT_TRUE(r->headers.get("proxy-connection", v));
    EXPECT_EQ(v, "Keep-Alive");
}

TEST(CurlRequests, ProxyPostWithBody) {
    auto r = proxy_request("curl_proxy_post.http");
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(*r->extra, "name=value&x=1");
    EXPECT_EQ(http::get_target_from_request(r), (network::target{"intranet.example", "8080"}));
    EXPECT_EQ(http::get_content_type(r).first, "application/x-www-form-urlencoded");
}

TEST(CurlRequests, ProxyChunkedPost) {
    auto r = proxy_request("curl_proxy_chunked_post.http");
    std::vector<http::chunk> l;
    EXPECT_EQ(http::chunks_factory::unchunk(*r->extra, l), r->extra->size());
    EXPECT_TRUE(http::verify_chunks(l));
    EXPECT_EQ(http::join_chunks(l), "hello chunked world");
}

TEST(CurlRequests, ProxyIpv6) {
    auto r = proxy_request("curl_proxy_ipv6.http");
    EXPECT_EQ(http::get_host(r), "2001:db8::1");
    EXPECT_EQ(http::get_target_from_request(r), (network::target{"2001:db8::1", "8080"}));
}

TEST(CurlRequests, ProxyAuthorization) {
    auto r = proxy_request("curl_proxy_auth.http");
    std::string v;
    ASSERT_TRUE(r->headers.get("Proxy-Authorization", v));
    ASSERT_EQ(v.rfind("Basic ", 0), 0u);
    EXPECT_EQ(base64::decode_to_string(v.substr(6)), "user:secret");
}

TEST(CurlRequests, Connect) {
    auto r = proxy_request("curl_connect.http");
    EXPECT_TRUE(http::is_connect(r));
    EXPECT_EQ(r->url, "secure.example:443");
    EXPECT_EQ(http::get_host(r), "secure.example");
    EXPECT_EQ(http::get_full_url(r), "https://secure.example");
    EXPECT_EQ(http::get_target_from_request(r), (network::target{"secure.example", "443"}));
}

TEST(CurlRequests, ConnectIpv6) {
    auto r = proxy_request("curl_connect_ipv6.http");
    EXPECT_EQ(http::get_host(r), "2001:db8::2");
    EXPECT_EQ(http::get_target_from_request(r), (network::target{"2001:db8::2", "8443"}));
    EXPECT_EQ(http::get_full_url(r), "https://[2001:db8::2]");
}

TEST(CurlRequests, OriginForm) {
    auto r = std::make_shared<br::request>();
    http::factory::construct_request(br::origin_style, fixture("curl_origin_get.http"), r);
    EXPECT_EQ(r->url, "/path/file.zip?download=1");
    EXPECT_EQ(http::get_host(r), "127.0.0.1");
    EXPECT_EQ(http::get_full_url(r), "https://127.0.0.1/path/file.zip?download=1");
    EXPECT_THROW(http::get_target_from_request(r), http::protocol_error);
}

TEST(Responses, Nginx200) {
    auto r = response("nginx_200.http");
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->code_str, "OK");
    std::string v;
    ASSERT_TRUE(r->headers.get("content-length", v));
    EXPECT_EQ(r->extra->size(), std::stoul(v));
    EXPECT_EQ(*r->body, *r->extra);
    EXPECT_EQ(http::get_content_type(r).first, "text/html");
}

TEST(Responses, NginxErrorsAndRedirect) {
    EXPECT_EQ(response("nginx_404.http")->code_str, "Not Found");
    auto r = response("nginx_301.http");
    EXPECT_EQ(r->code, 301);
    EXPECT_EQ(r->code_str, "Moved Permanently");
    EXPECT_TRUE(r->headers.contains("Location"));
}

TEST(Responses, NginxChunkedGzip) {
    auto r = response("nginx_chunked_gzip.http");
    std::string te;
    ASSERT_TRUE(r->headers.get("Transfer-Encoding", te));
    EXPECT_EQ(te, "chunked");
    std::vector<http::chunk> l;
    EXPECT_EQ(http::chunks_factory::unchunk(*r->extra, l), r->extra->size());
    ASSERT_TRUE(http::verify_chunks(l));
    const auto body = http::join_chunks(l);
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1F);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8B);
    // The incremental decoder agrees, fed in small pieces.
    http::chunked_decoder d;
    std::string out;
    for (std::size_t i = 0; i < r->extra->size(); i += 7) d.feed(std::string_view(*r->extra).substr(i, 7), out);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(out, body);
}

TEST(Responses, PythonHttpServer) {
    auto ok = response("python_200.http");
    EXPECT_EQ(ok->version, "HTTP/1.0");
    EXPECT_EQ(ok->code, 200);
    std::string v;
    EXPECT_TRUE(ok->headers.get("Content-Type", v));  // sent as "Content-type"
    EXPECT_EQ(v, "text/html");
    auto missing = response("python_404.http");
    EXPECT_EQ(missing->code, 404);
    EXPECT_EQ(missing->code_str, "File not found");
    EXPECT_EQ(http::get_content_type(missing), (std::pair<std::string, std::string>{"text/html", "utf-8"}));
}

}  // namespace
