// The master's naming rules, multipart parser and log store.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/ostrany/cluster/server/multipart.hpp"
#include "services/ostrany/cluster/server/storage.hpp"
#include "temp_tree.hpp"

namespace {

using namespace cluster::server;

TEST(ArchiveName, NumberRule) {
    struct c {
        const char* name;
        bool archive;
        std::int64_t number;
    } cases[] = {
        {"100-a.zip", true, 100},
        {"0-x.zip", true, 0},
        {"3-x.tar.zip", true, 3},      // only the part before the first dot is split
        {"5-.zip", true, 5},           // two pieces, the second empty
        {"9223372036854775807-a.zip", true, 9223372036854775807},
        {"9223372036854775808-a.zip", false, 0},  // past 64 bits
        {"7.zip", false, 0},
        {"1-2-3.zip", false, 0},
        {"x-1.zip", false, 0},
        {"-1-a.zip", false, 0},
        {"+1-a.zip", false, 0},
        {" 1-a.zip", false, 0},
        {"5-a.ZIP", false, 0},
        {"5-a.zip.bak", false, 0},
        {"5-a", false, 0},
        {".zip", false, 0},
    };
    for (const auto& x : cases) {
        std::int64_t n = -7;
        EXPECT_EQ(archive_number(x.name, n), x.archive) << x.name;
        if (x.archive) {
            EXPECT_EQ(n, x.number) << x.name;
        }
    }
}

TEST(ArchiveName, NormalizeIpAndHost) {
    struct c {
        const char* in;
        const char* ip;
    } cases[] = {
        {"192.0.2.7:5000", "192.0.2.7"},
        {"[::1]:80", "::1"},
        {"[2001:db8::5]:443", "2001:db8::5"},
        {"[::ffff:192.0.2.9]:1", "192.0.2.9"},  // IPv4-mapped: the dotted form
        {"192.0.2.7", "192.0.2.7"},             // no port: unchanged
        {"::1", "::1"},                        // too many colons for a port: unchanged
        {"[::1]", "[::1]"},
        {"[::1]:80:90", "[::1]:80:90"},
        {"host.example:8443", "host.example"},
        {"", ""},
    };
    for (const auto& x : cases) EXPECT_EQ(NormalizeIp(x.in), x.ip) << x.in;
    EXPECT_EQ(NormalizeHost("master.example:8443"), "master.example");
    EXPECT_EQ(NormalizeHost("[::ffff:192.0.2.9]:1"), "::ffff:192.0.2.9");
}

TEST(ArchiveName, LastElementOfUploadedNames) {
    EXPECT_EQ(last_element(R"(..\..\evil.txt)"), "evil.txt");
    EXPECT_EQ(last_element("../a/b.log"), "b.log");
    EXPECT_EQ(last_element(R"(C:\logs/mixed\x.log)"), "x.log");
    EXPECT_EQ(last_element("dir/"), "");
    EXPECT_EQ(last_element(".."), "..");
}

// -- multipart

struct parsed {
    std::vector<std::string> parts;  // "name|filename|content" ("-" for no file name)
    std::string error;
};

parsed parse(const std::string& boundary, const std::string& body, const std::vector<std::size_t>& cuts) {
    parsed out;
    multipart_parser p(boundary);
    std::string current;
    p.on_part = [&](const multipart_parser::part& part) -> utility::error {
        current = part.name + "|" + (part.has_filename ? part.filename : "-") + "|";
        return {};
    };
    p.on_data = [&](std::string_view d) -> utility::error {
        current += d;
        return {};
    };
    p.on_part_end = [&]() -> utility::error {
        out.parts.push_back(current);
        return {};
    };
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (auto e = p.feed(body.substr(at, cut - at))) {
            out.error = e.text();
            return out;
        }
        at = cut;
    }
    if (auto e = p.feed(body.substr(at))) {
        out.error = e.text();
        return out;
    }
    if (auto e = p.finish()) out.error = e.text();
    return out;
}

TEST(Multipart, PartsWhateverTheBodyIsCutInto) {
    const std::string file_head = "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.log\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
    struct c {
        const char* what;
        std::string body;
        std::vector<std::string> parts;
        bool error;
    } cases[] = {
        {"one file", file_head + "line 1\r\nline 2\r\n\r\n--B0--\r\n", {"file|a.log|line 1\r\nline 2\r\n"}, false},
        {"preamble and epilogue", "ignored\r\n" + file_head + "x\r\n--B0--\r\nafter", {"file|a.log|x"}, false},
        {"delimiter look-alikes in the content",
         file_head + "\r\n--B\r\n--B0x\r\n-B0\r\n--B1\r\n--B0--", {"file|a.log|\r\n--B\r\n--B0x\r\n-B0\r\n--B1"}, false},
        {"empty part, then a value and no headers",
         file_head + "\r\n--B0 \t\r\nContent-Disposition: form-data; name=v\r\n\r\nval\r\n--B0\r\n\r\nnohead\r\n--B0--",
         {"file|a.log|", "v|-|val", "|-|nohead"}, false},
        {"cut off in the content", file_head + "some content", {}, true},
        {"cut off before the end mark", file_head + "x\r\n--B0", {}, true},
        {"garbage after a delimiter is content", file_head + "x\r\n--B0 junk\r\n--B0--", {"file|a.log|x\r\n--B0 junk"}, false},
        {"cut off after a delimiter look-alike", file_head + "x\r\n--B0 junk", {}, true},
        {"a header line without a colon", "--B0\r\nno colon here\r\n\r\nx\r\n--B0--", {}, true},
        {"no delimiter at all", "just text", {}, true},
        {"an overlong part head", "--B0\r\nX: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--B0--", {}, true},
    };
    for (const auto& x : cases) {
        const parsed whole = parse("B0", x.body, {});
        EXPECT_EQ(whole.parts, x.parts) << x.what;
        EXPECT_EQ(!whole.error.empty(), x.error) << x.what << ": " << whole.error;
        // Every way of cutting the body in two, and byte by byte, gives the same parts.
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < x.body.size(); ++i) {
            const parsed two = parse("B0", x.body, {i});
            ASSERT_EQ(two.parts, whole.parts) << x.what << " cut at " << i;
            ASSERT_EQ(two.error.empty(), whole.error.empty()) << x.what << " cut at " << i;
            bytes.push_back(i);
        }
        const parsed one_by_one = parse("B0", x.body, bytes);
        EXPECT_EQ(one_by_one.parts, whole.parts) << x.what;
    }
}

TEST(Multipart, BoundaryAndDisposition) {
    std::string b;
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=------abc", b));
    EXPECT_EQ(b, "------abc");
    EXPECT_FALSE(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b;c\"", b));
    EXPECT_EQ(b, "a b;c");
    EXPECT_TRUE(multipart_boundary("multipart/form-data", b));
    EXPECT_TRUE(multipart_boundary("multipart/mixed; boundary=x", b));
    EXPECT_TRUE(multipart_boundary("text/plain; boundary=x", b));
    EXPECT_TRUE(multipart_boundary("multipart/form-data; boundary=\"\"", b));

    struct c {
        const char* value;
        const char* name;
        const char* filename;  // nullptr: none
    } cases[] = {
        {R"(form-data; name="file"; filename="x.log")", "file", "x.log"},
        {R"(form-data; name=file; filename=x.log)", "file", "x.log"},
        {R"(form-data; NAME="file"; FileName="a\"b.log")", "file", "a\"b.log"},
        // Unescaped Windows paths keep their separators; an escaped backslash is one.
        {R"(form-data; name="file"; filename="..\..\evil.txt")", "file", R"(..\..\evil.txt)"},
        {R"(form-data; name="file"; filename="C:\\dir\\x.log")", "file", R"(C:\dir\x.log)"},
        {R"(form-data; name="file"; filename="semi;colon.log")", "file", "semi;colon.log"},
        {R"(form-data; name="file")", "file", nullptr},
        {R"(form-data; name="file"; filename="")", "file", ""},
    };
    for (const auto& x : cases) {
        const auto d = parse_disposition(x.value);
        EXPECT_EQ(d.type, "form-data") << x.value;
        EXPECT_EQ(d.name, x.name) << x.value;
        EXPECT_EQ(d.has_filename, x.filename != nullptr) << x.value;
        if (x.filename) {
            EXPECT_EQ(d.filename, x.filename) << x.value;
        }
    }
}

// -- stores

class Stores : public ::testing::Test {
protected:
    void SetUp() override {
        tree.mkdir("cluster/logs");
        ASSERT_FALSE(NewStorageLogs(tree.path("cluster/logs"), logs));
    }
    void upload(const std::string& name, const std::string& content, const std::string& node = "192.0.2.1") {
        std::unique_ptr<upload_file> f;
        ASSERT_FALSE(logs->begin_upload(node, f));
        ASSERT_FALSE(f->write(content));
        ASSERT_FALSE(logs->SaveUploadedLog(node, name, *f));
    }
    std::string node_file(const std::string& name) const {
        return services_test::read_file(tree.path("cluster/logs/192.0.2.1/" + name));
    }
    services_test::temp_tree tree;
    std::unique_ptr<StorageLogs> logs;
};

TEST_F(Stores, UploadsRotateThroughBakAndNeverFollowLinks) {
    upload("x.log", "one");
    upload("x.log", "two");
    EXPECT_EQ(node_file("x.log"), "two");
    EXPECT_EQ(node_file("x.log.bak"), "one");
    // A link where the .bak goes is removed, not what it points to.
    const std::string outside = tree.write("outside.txt", "keep me");
    ::unlink(tree.path("cluster/logs/192.0.2.1/x.log.bak").c_str());
    ASSERT_EQ(::symlink(outside.c_str(), tree.path("cluster/logs/192.0.2.1/x.log.bak").c_str()), 0);
    upload("x.log", "three");
    EXPECT_EQ(node_file("x.log"), "three");
    EXPECT_EQ(node_file("x.log.bak"), "two");
    EXPECT_EQ(services_test::read_file(outside), "keep me");
    // A .tmp left by an interrupted upload is replaced; nothing of the upload is visible before.
    tree.write("cluster/logs/192.0.2.1/y.log.tmp", "stale");
    std::unique_ptr<upload_file> f;
    ASSERT_FALSE(logs->begin_upload("192.0.2.1", f));
    ASSERT_FALSE(f->write("fresh"));
    std::vector<cluster::common::LogFile> list;
    ASSERT_FALSE(logs->GetLogsList("192.0.2.1", list));
    EXPECT_EQ(list.size(), 3u);
    ASSERT_FALSE(logs->SaveUploadedLog("192.0.2.1", "y.log", *f));
    EXPECT_EQ(node_file("y.log"), "fresh");
    EXPECT_FALSE(std::filesystem::exists(tree.path("cluster/logs/192.0.2.1/y.log.tmp")));
    struct stat st;
    ASSERT_EQ(::stat(tree.path("cluster/logs/192.0.2.1/y.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
}

TEST_F(Stores, InvalidNamesAreRefused) {
    for (const char* name : {"", ".", ".."}) {
        std::unique_ptr<upload_file> f;
        ASSERT_FALSE(logs->begin_upload("192.0.2.1", f));
        const auto e = logs->SaveUploadedLog("192.0.2.1", name, *f);
        EXPECT_EQ(e.text(), std::string("the file name '") + name + "' is invalid");
    }
    EXPECT_TRUE(std::filesystem::is_empty(tree.path("cluster/logs/192.0.2.1")));
}

TEST_F(Stores, ListInNameOrderWithSizesAndFreshDigests) {
    std::vector<cluster::common::LogFile> list;
    ASSERT_FALSE(logs->GetLogsList("192.0.2.1", list));
    EXPECT_EQ(cluster::common::encode_logs_list(list), "[\n {\n  \"Name\": \".\",\n  \"Checksum\": \"0\"\n }\n]");
    upload("b.log", "abc");
    upload("a.log", "");
    tree.mkdir("cluster/logs/192.0.2.1/sub");
    ASSERT_FALSE(logs->GetLogsList("192.0.2.1", list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "a.log");
    EXPECT_EQ(list[0].Digest, "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(list[1].Name, "b.log");
    EXPECT_EQ(list[1].Checksum, "3");
    EXPECT_EQ(list[1].Digest, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(list[2].Name, "sub");
    EXPECT_EQ(list[2].Digest, "");
    // Same size, new content: the cached digest must not be served.
    upload("b.log", "xyz");
    ASSERT_FALSE(logs->GetLogsList("192.0.2.1", list));
    EXPECT_EQ(list[1].Name, "b.log");
    EXPECT_EQ(list[1].Digest, "D16FB36F0911F878998C136191AF705E");
    EXPECT_EQ(cluster::common::encode_logs_list({list[0]}),
              "[\n {\n  \"Name\": \"a.log\",\n  \"Checksum\": \"0\",\n  \"Digest\": \"D41D8CD98F00B204E9800998ECF8427E\"\n }\n]");
}

TEST_F(Stores, TheNewestArchiveAndItsTies) {
    tree.write("cluster/9-a.zip", "a");
    tree.write("cluster/10-a.zip", "ten a");
    tree.write("cluster/10-b.zip", "ten b");
    tree.write("cluster/11.zip", "no archive");
    std::unique_ptr<StorageConf> conf;
    ASSERT_FALSE(NewStorageConf(tree.path("cluster"), conf));
    std::string bytes, path;
    ASSERT_FALSE(conf->GetLatestConfigZip(bytes, path));
    EXPECT_EQ(path, tree.path("cluster/10-b.zip"));
    EXPECT_EQ(bytes, "ten b");
    EXPECT_EQ(NewStorageConf(tree.path("missing"), conf).text(),
              "Path to cluster configuration StorageConf '" + tree.path("missing") + "' does not exist or is not accessible");
}

}  // namespace
