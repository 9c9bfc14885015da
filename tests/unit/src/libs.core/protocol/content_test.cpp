// content type, charset and file names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs.core/protocol/content.hpp"

namespace {

struct ct_case {
    const char* value;
    const char* type;
    const char* charset;
};

class ContentType : public ::testing::TestWithParam<ct_case> {};

TEST_P(ContentType, GetContentType) {
    const auto& c = GetParam();
    auto r = std::make_shared<br::response>();
    r->headers.add("Content-Type", c.value);
    const auto [type, charset] = http::get_content_type(r);
    EXPECT_EQ(type, c.type) << c.value;
    EXPECT_EQ(charset, c.charset) << c.value;
    // The detectors' reading of the type alone, short or longer than its own room, gives the same.
    EXPECT_EQ(http::media_type(r->headers).text(), type) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentType,
    ::testing::Values(ct_case{"text/HTML; Charset=\"UTF-8\"", "text/html", "utf-8"},
                      ct_case{"text/html; charset=utf-8=x", "text/html", ""},
                      ct_case{"text/html; charset=a; charset=b", "text/html", "a"},
                      ct_case{"text/html; charset='utf-8\"", "text/html", "utf-8"},
                      ct_case{"text/html;;charset=x", "text/html", "x"},
                      ct_case{"text/html; foo; charset = latin1 ", "text/html", "latin1"},
                      ct_case{"  Text/Plain  ", "text/plain", ""},
                      ct_case{"text/html; charset=\"", "text/html", ""},
                      ct_case{"text/html; charset=\"\"", "text/html", ""},
                      ct_case{"", "", ""},
                      ct_case{"Application/Vnd.A-Type-Of-Exactly-Sixty-Four-Characters-Xxxxxxxx ;x=1",
                              "application/vnd.a-type-of-exactly-sixty-four-characters-xxxxxxxx", ""},
                      ct_case{"Application/Vnd.A-Type-Of-Sixty-Five-Characters-Or-More-Xxxxxxxxx; Charset=A",
                              "application/vnd.a-type-of-sixty-five-characters-or-more-xxxxxxxxx", "a"}));

TEST(ContentType, ParseKeepsCaseAndLeavesCharsetUntouched) {
    std::string type, charset = "keep";
    http::parse_content_type("Text/HTML; q=1", type, charset);
    EXPECT_EQ(type, "Text/HTML");
    EXPECT_EQ(charset, "keep");
    http::parse_content_type("Text/HTML; Charset=UTF-8", type, charset);
    EXPECT_EQ(charset, "UTF-8");
    const auto p = http::parse_content_type("a/b;charset=\"X\"");
    EXPECT_EQ(p, (std::pair<std::string, std::string>{"a/b", "X"}));
}

TEST(ContentType, NullAndMissing) {
    EXPECT_EQ(http::get_content_type(std::shared_ptr<br::request>()), (std::pair<std::string, std::string>{}));
    EXPECT_EQ(http::get_content_type(std::shared_ptr<br::response>()), (std::pair<std::string, std::string>{}));
    auto r = std::make_shared<br::request>();
    r->headers.add("content-type", "Application/JSON");
    EXPECT_EQ(http::get_content_type(r).first, "application/json");
    EXPECT_EQ(http::get_content_type(http::headers{}).first, "");
    EXPECT_EQ(http::media_type(http::headers{}).text(), "");
}

struct cd_case {
    const char* value;
    const char* name;
};

class Disposition : public ::testing::TestWithParam<cd_case> {};

TEST_P(Disposition, Case) {
    const auto& c = GetParam();
    auto r = std::make_shared<br::response>();
    r->headers.add("Content-Disposition", c.value);
    EXPECT_EQ(http::get_disposition_file_name(r), c.name) << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, Disposition,
                         ::testing::Values(cd_case{"attachment; filename=\"report.pdf\"", "report.pdf"},
                                           cd_case{"attachment; filename=report.pdf; size=10", "report.pdf"},
                                           cd_case{"attachment; FileName=x", ""},
                                           cd_case{"attachment;; filename= \"a b.txt\" ", "a b.txt"},
                                           cd_case{"attachment; filename=\"\"; filename=second", "second"},
                                           cd_case{"attachment; filename*=UTF-8''x.txt", ""},
                                           cd_case{"filename=\"", ""},
                                           cd_case{"inline", ""}));

struct fn_case {
    bool use_url;
    const char* url;
    const char* content_type;  // nullptr: no field
    const char* name;
};

class FileName : public ::testing::TestWithParam<fn_case> {};

TEST_P(FileName, Case) {
    const auto& c = GetParam();
    auto req = std::make_shared<br::request>();
    req->url = c.url;
    auto res = std::make_shared<br::response>();
    if (c.content_type) res->headers.add("Content-Type", c.content_type);
    EXPECT_EQ(http::get_file_name(c.use_url, req, res), c.name) << c.url << " " << (c.content_type ? c.content_type : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileName,
    ::testing::Values(fn_case{true, "http://h/dir/file.zip?x=1", "application/octet-stream", "file.zip"},
                      fn_case{true, "http://h/dir/file.zip?x=1", "application/json", ""},
                      fn_case{true, "http://h/dir/file.js", "application/JavaScript", ""},
                      fn_case{true, "http://h/f.woff", "application/font-woff", ""},
                      fn_case{true, "http://h/dir/file.zip", "text/html", ""},
                      fn_case{true, "ftp://h/dir/file.zip", "text/html", "file.zip"},
                      fn_case{true, "FTP://h/dir/file.zip", nullptr, "file.zip"},
                      fn_case{true, "ftp://h", nullptr, "h"},
                      fn_case{true, "http://h/file.zip", "Application/octet-stream", ""},  // exact prefix
                      fn_case{true, "nopath", "application/zip", ""},
                      fn_case{false, "http://h/dir/file.zip", "application/octet-stream", ""}));

TEST(FileName, DispositionWinsAndNullsAreFine) {
    auto req = std::make_shared<br::request>();
    req->url = "http://h/url.zip";
    auto res = std::make_shared<br::response>();
    res->headers.add("Content-Disposition", "attachment; filename=cd.zip");
    res->headers.add("Content-Type", "application/zip");
    EXPECT_EQ(http::get_file_name(false, req, res), "cd.zip");
    EXPECT_EQ(http::get_file_name(true, nullptr, res), "cd.zip");
    EXPECT_EQ(http::get_file_name(true, nullptr, nullptr), "");
    EXPECT_EQ(http::get_file_name(true, req, nullptr), "");  // no Content-Type, not ftp
    req->url = "ftp://h/f.bin";
    EXPECT_EQ(http::get_file_name(true, req, nullptr), "f.bin");
    EXPECT_EQ(http::get_disposition_file_name(nullptr), "");
}

}  // namespace
