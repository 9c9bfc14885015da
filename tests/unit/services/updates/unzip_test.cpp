#include "services/utility/unzip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <deque>
#include <filesystem>

#include "services/updates/runners/retriever.hpp"
#include "temp_tree.hpp"

namespace {

using services_test::read_file;
using services_test::temp_tree;

// Writes a zip archive entry by entry, with the names and Unix modes given (hostile ones included).
class zip_builder {
public:
    explicit zip_builder(std::string path) : path_(std::move(path)) {
        int err = 0;
        z_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    }
    zip_builder& file(const std::string& name, std::string content, unsigned mode = S_IFREG | 0644) {
        data_.push_back(std::move(content));
        zip_source_t* s = zip_source_buffer(z_, data_.back().data(), data_.back().size(), 0);
        const auto i = zip_file_add(z_, name.c_str(), s, ZIP_FL_ENC_RAW);
        EXPECT_GE(i, 0) << name << ": " << zip_strerror(z_);
        zip_file_set_external_attributes(z_, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, mode << 16);
        return *this;
    }
    zip_builder& folder(const std::string& name, unsigned mode = S_IFDIR | 0755) {
        const auto i = zip_dir_add(z_, name.c_str(), ZIP_FL_ENC_RAW);
        EXPECT_GE(i, 0) << name << ": " << zip_strerror(z_);
        // Nothing to compress: no compressor is set up for it when the archive is written.
        zip_set_file_compression(z_, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        zip_file_set_external_attributes(z_, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, mode << 16);
        return *this;
    }
    std::string close() {
        EXPECT_EQ(zip_close(z_), 0) << zip_strerror(z_);
        z_ = nullptr;
        return path_;
    }
    ~zip_builder() {
        if (z_) zip_discard(z_);
    }

private:
    std::string path_;
    zip_t* z_ = nullptr;
    std::deque<std::string> data_;
};

unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Unzip, ExtractsFoldersAndFilesWithPlainModes) {
    temp_tree t;
    const auto zip = zip_builder(t.path("a.zip"))
                         .folder("d/")
                         .file("d/a.txt", "alpha", S_IFREG | 0600)
                         .file("run.sh", "#!/bin/sh\n", S_IFREG | 0777)
                         .file("d/suid", "x", S_IFREG | 04755)
                         .folder("e/f/", S_IFDIR | 0700)
                         .file("e/f/./../f/b.txt", "beta")
                         .close();
    t.write("out/d/a.txt", "an older and longer content");
    ASSERT_FALSE(utility::Unzip(zip, t.path("out")));
    EXPECT_EQ(read_file(t.path("out/d/a.txt")), "alpha");
    EXPECT_EQ(read_file(t.path("out/e/f/b.txt")), "beta");
    EXPECT_EQ(mode_of(t.path("out/d/a.txt")), 0644u);
    EXPECT_EQ(mode_of(t.path("out/run.sh")), 0755u);
    EXPECT_EQ(mode_of(t.path("out/d/suid")), 0755u);
    EXPECT_EQ(mode_of(t.path("out/e/f")), 0755u);
    EXPECT_TRUE(std::filesystem::exists(zip));  // the archive stays
}

TEST(Unzip, HostileEntriesAreRefusedAndNothingLandsOutside) {
    const struct {
        const char* name;
        std::string entry;
        unsigned mode;
        std::string error;  // the start of the error text
    } cases[] = {
        {"parent", "../x", S_IFREG | 0644, "zip entry '../x' lies outside the target folder"},
        {"deeper parent", "a/../../x", S_IFREG | 0644, "zip entry 'a/../../x' lies outside the target folder"},
        {"backslash parent", "..\\x", S_IFREG | 0644, "zip entry '..\\x' lies outside the target folder"},
        {"absolute", "/tmp/x", S_IFREG | 0644, "zip entry '/tmp/x' has an absolute name"},
        {"drive", "C:/x", S_IFREG | 0644, "zip entry 'C:/x' names a drive"},
        {"symbolic link", "x", S_IFLNK | 0777, "zip entry 'x' is a symbolic link"},
        {"character device", "x", S_IFCHR | 0644, "zip entry 'x' is a device or special file"},
        {"fifo", "x", S_IFIFO | 0644, "zip entry 'x' is a device or special file"},
        {"file in an unlisted folder", "sub/x", S_IFREG | 0644, "zip entry 'sub/x' cannot be written: open "},
    };
    for (const auto& c : cases) {
        temp_tree t;
        const auto zip = zip_builder(t.path("a.zip")).file("first.txt", "1").file(c.entry, "../../../..", c.mode).close();
        const auto e = utility::Unzip(zip, t.path("out/in"));
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e.text().rfind(c.error, 0), 0u) << c.name << ": " << e.text();
        EXPECT_EQ(read_file(t.path("out/in/first.txt")), "1") << c.name;  // entries before it stay
        EXPECT_FALSE(std::filesystem::exists(t.path("out/x"))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(t.path("x"))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(t.path("out/in/x"))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(t.path("out/in/sub"))) << c.name;
    }
}

TEST(Unzip, MissingFoldersAreMadeWhenAsked) {
    temp_tree t;
    const auto zip = zip_builder(t.path("a.zip")).file("sub/deeper/x", "x").close();
    utility::unzip_options o;
    o.make_parents = true;
    ASSERT_FALSE(utility::Unzip(zip, t.path("out"), o));
    EXPECT_EQ(read_file(t.path("out/sub/deeper/x")), "x");
    EXPECT_EQ(mode_of(t.path("out/sub/deeper")), 0755u);
}

TEST(Unzip, LinksAlreadyInTheTargetAreNotFollowed) {
    temp_tree t;
    t.mkdir("outside");
    t.mkdir("out");
    ASSERT_EQ(::symlink(t.path("outside").c_str(), t.path("out/link").c_str()), 0);
    ASSERT_EQ(::symlink(t.path("outside/file").c_str(), t.path("out/file").c_str()), 0);
    for (const char* entry : {"link/x", "file"}) {
        const auto zip = zip_builder(t.path("a.zip")).file(entry, "x").close();
        utility::unzip_options o;
        o.make_parents = true;
        EXPECT_TRUE(utility::Unzip(zip, t.path("out"), o)) << entry;
        EXPECT_TRUE(std::filesystem::is_empty(t.path("outside"))) << entry;
    }
}

TEST(Unzip, SizeAndEntryCapsRefuseBeforeWriting) {
    temp_tree t;
    const auto big = zip_builder(t.path("big.zip")).file("a", "1").file("b", std::string(5000, 'z')).close();
    utility::unzip_options o;
    o.max_bytes = 4096;
    auto e = utility::Unzip(big, t.path("out"), o);
    EXPECT_EQ(e.text(), "zip archive " + big + " unpacks to more than 4096 bytes, refused");
    EXPECT_FALSE(std::filesystem::exists(t.path("out/a")));

    zip_builder many(t.path("many.zip"));
    for (int i = 0; i <= 10000; ++i) many.folder("d" + std::to_string(i) + "/");
    const auto path = many.close();
    e = utility::Unzip(path, t.path("out2"));
    EXPECT_EQ(e.text(), "zip archive " + path + " holds 10001 entries, more than the 10000 allowed");
    EXPECT_FALSE(std::filesystem::exists(t.path("out2")));
}

TEST(Unzip, DamagedOrMissingArchiveIsAnError) {
    temp_tree t;
    EXPECT_TRUE(utility::Unzip(t.path("none.zip"), t.path("out")));
    const auto junk = t.write("junk.zip", "PK\x03\x04 not really");
    EXPECT_TRUE(utility::Unzip(junk, t.path("out")));
}

TEST(Unpacker, UnpacksWithoutMakingFolders) {
    temp_tree t;
    const auto zip = zip_builder(t.path("a.zip")).file("sub/x", "x").close();
    EXPECT_TRUE(runners::Unpacker().Unpack(t.path("out"), zip));
    const auto ok = zip_builder(t.path("b.zip")).folder("sub/").file("sub/x", "x").close();
    EXPECT_FALSE(runners::Unpacker().Unpack(t.path("out"), ok));
    EXPECT_EQ(read_file(t.path("out/sub/x")), "x");
}

}  // namespace
