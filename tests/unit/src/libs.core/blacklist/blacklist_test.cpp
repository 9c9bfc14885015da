// The blocklist files are written by the .dat writer of tests/tools, and every expected digest is the
// one Python's hashlib gives for the entry, so neither the format nor the hash is checked against our
// own reading of it.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/blacklist/blacklist.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

std::size_t largest_allocation();
void reset_largest_allocation();

namespace {

using ostrany::test::error_of;

const std::string writer = std::string(OSTRANY_SOURCE_DIR) + "/tests/tools/blocklist_dat.py";

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool have_python() {
    static const bool found = std::system("python3 -c 'import hashlib' >/dev/null 2>&1") == 0;
    return found;
}

class Blocklist : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_python()) GTEST_SKIP() << "python3 not found: the .dat writer cannot run";
    }

    // Names a file for the writer to make; the entries go through a file, so any byte but LF can be
    // listed. Every named file is written by one run of the writer, in `write()`.
    std::string dat(const std::string& name, const std::vector<std::string>& entries, const std::string& options = "") {
        const auto list = dir_.write(name + ".entries", join(entries));
        const auto path = (dir_.path() / name).string();
        printed_.push_back((dir_.path() / (name + ".digests")).string());
        jobs_ += shell_quoted(path) + " --entries-from " + shell_quoted(list) + " " + options + " --print-to " +
                 shell_quoted(printed_.back()) + "\n";
        return path;
    }

    // Runs the writer over every named file and gathers hashlib's digest of each entry.
    void write() {
        const auto batch = dir_.write("jobs", jobs_);
        jobs_.clear();
        const auto cmd = "python3 " + shell_quoted(writer) + " --batch " + shell_quoted(batch);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        for (const auto& file : printed_) {
            std::ifstream in(file, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) digests_[line.substr(65)] = line.substr(0, 64);
        }
        printed_.clear();
    }

    const std::string& digest_of(const std::string& entry) const { return digests_.at(entry); }

    static std::string join(const std::vector<std::string>& entries) {
        std::string s;
        for (const auto& e : entries) s += e + "\n";
        return s;
    }

    static std::shared_ptr<blacklist::engine_blacklist> engine(const std::set<std::string>& paths) {
        return blacklist::engine_factory::construct(blacklist::loader_factory::construct(paths));
    }

    static std::string load_error(const std::string& path) {
        return error_of([&] { engine({path}); });
    }

    ostrany::test::temp_dir dir_;
    std::string jobs_;
    std::vector<std::string> printed_;
    std::map<std::string, std::string> digests_;
};

TEST_F(Blocklist, ListedPrefixesAreFoundWithHashlibsDigestInUpperCase) {
    const auto path = dat("list.dat", {"http://a.example/", "http://b.example/path/"});
    write();
    const auto e = engine({path});

    const auto r = e->match("http://a.example/");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.digest, digest_of("http://a.example/"));
    EXPECT_EQ(r.digest.size(), 64u);
    EXPECT_EQ(r.digest.find_first_of("abcdef"), std::string::npos);
    // A listed entry is a prefix: longer texts that start with it match with its digest.
    EXPECT_EQ(e->match("http://b.example/path/page.html?q=1").digest, digest_of("http://b.example/path/"));

    const struct {
        const char* text;
        const char* why;
    } unlisted[] = {
        {"http://b.example/path", "shorter than the entry"},
        {"http://A.example/", "letter case is part of the bytes"},
        {"https://a.example/", "the scheme is not removed"},
        {"http://www.a.example/", "no www label is removed"},
        {"http://a.example:80/", "the port is not removed"},
        {"", "empty"},
    };
    for (const auto& u : unlisted) {
        const auto miss = e->match(u.text);
        EXPECT_FALSE(miss.found) << u.why;
        EXPECT_EQ(miss.digest, "") << u.why;
    }
}

TEST_F(Blocklist, TheShortestListedPrefixWins) {
    const std::string text = "http://x.example/abcdefghij";
    const auto ten = text.substr(0, 10), twenty = text.substr(0, 20);
    const auto path = dat("list.dat", {ten, twenty});
    write();
    const auto e = engine({path});
    EXPECT_EQ(e->match(text).digest, digest_of(ten));
    EXPECT_EQ(e->match(twenty).digest, digest_of(ten));
    EXPECT_FALSE(e->match(text.substr(0, 9)).found);  // below the smallest length
}

TEST_F(Blocklist, MatchingIsOnRawBytes) {
    const std::string binary("http://\x01\xff\x80\0zz/", 14);
    const auto path = dat("list.dat", {binary});
    write();
    const auto e = engine({path});
    EXPECT_EQ(e->match(binary + "tail").digest, digest_of(binary));
    EXPECT_FALSE(e->match(std::string("http://\x01\xff\x80\0zy/", 14)).found);
}

// A few thousand entries of many lengths: every bucket of the search index and every length is used.
TEST_F(Blocklist, EveryEntryOfALargerListIsFoundAndNoNearMiss) {
    std::mt19937 rng(7);
    std::vector<std::string> entries;
    for (int i = 0; i < 3000; ++i) {
        std::string e = "http://h" + std::to_string(i) + ".example/";
        e.append(rng() % 120, char('a' + rng() % 26));
        entries.push_back(e);
    }
    const auto path = dat("big.dat", entries);
    write();
    const auto e = engine({path});
    EXPECT_EQ(e->size(), entries.size());
    for (const auto& entry : entries) {
        ASSERT_EQ(e->match(entry + "#more").digest, digest_of(entry)) << entry;
        std::string near = entry;
        near.back() = near.back() == 'a' ? 'b' : 'a';
        // No entry here is a prefix of another, so the near miss holds no listed prefix.
        ASSERT_FALSE(e->match(near).found) << near;
    }
}

TEST_F(Blocklist, HeaderAndTableDefects) {
    const std::string entry = "http://defect.example/";
    const std::string big(12000, 'u');
    const struct {
        std::vector<std::string> entries;
        std::string options;
        std::string error;  // "" loads
    } cases[] = {
        {{big}, "", ""},
        {{entry}, "--length 22 --length 12000", ""},
        {{entry}, "--length 22 --length 0", "Invalid file format length"},
        {{entry}, "--length 22 --length -1", "Invalid file format length"},
        {{entry}, "--length 22 --length 12001", "Invalid file format length"},
        {{entry}, "--version 2", "Invalid magic file format"},
        {{entry}, "--version 0", "Invalid magic file format"},
        {{entry}, "--bad-magic", "Invalid magic file format"},
        {{entry}, "--bad-trailer", "Invalid magic file format"},
        {{}, "--length 10", "Black list cannot be empty"},
        {{entry}, "--twice", ""},
        {{entry}, "--append 00ff00ff", ""},
        // The reader takes the low 32 bits of the digest count, as a signed count.
        {{entry}, "--digest-count 4294967297", ""},
        {{entry}, "--digest-count 2147483648", "Invalid magic file format"},
        {{entry}, "--digest-count 4294967295", "Invalid magic file format"},
        {{entry}, "--digest-count 2", "Invalid magic file format"},
        {{entry}, "--digest-count 0", "Invalid magic file format"},  // the digest is read as the trailer
        {{entry}, "--length-count 100", "Invalid magic file format"},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(dat("case" + std::to_string(paths.size()) + ".dat", c.entries, c.options));
    write();
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(load_error(paths[i]), cases[i].error) << cases[i].options;
    EXPECT_TRUE(engine({paths[0]})->match(big).found);
}

TEST_F(Blocklist, AnEmptyLengthTableLoadsAndFindsNothing) {
    // A count of 0 or less is an empty table.
    const auto zero = dat("zero.dat", {"http://x.example/"}, "--no-lengths --length-count 0");
    const auto negative = dat("negative.dat", {"http://x.example/"}, "--no-lengths --length-count -5");
    write();
    for (const auto& path : {zero, negative}) {
        const auto e = engine({path});
        EXPECT_EQ(e->size(), 1u);
        EXPECT_FALSE(e->match("http://x.example/").found);
        EXPECT_FALSE(e->match(std::string(20000, 'x')).found);
    }
}

TEST_F(Blocklist, AListedDigestTwiceAnswersAsOnce) {
    const auto once_path = dat("once.dat", {"http://a.example/", "http://b.example/"});
    const auto twice_path = dat("twice.dat", {"http://a.example/", "http://b.example/"}, "--twice");
    write();
    const auto once = engine({once_path});
    const auto twice = engine({twice_path});
    EXPECT_EQ(twice->size(), once->size());
    for (const char* t : {"http://a.example/x", "http://b.example/", "http://c.example/"}) {
        EXPECT_EQ(twice->match(t).found, once->match(t).found) << t;
        EXPECT_EQ(twice->match(t).digest, once->match(t).digest) << t;
    }
}

// The format asks for an ascending table; one out of order is put in order rather than searched
// wrongly.
TEST_F(Blocklist, ATableOutOfOrderStillFindsEveryEntry) {
    std::vector<std::string> entries;
    for (int i = 0; i < 50; ++i) entries.push_back("http://d" + std::to_string(i) + ".example/");
    const auto path = dat("descending.dat", entries, "--descending");
    write();
    const auto e = engine({path});
    for (const auto& entry : entries) EXPECT_EQ(e->match(entry).digest, digest_of(entry)) << entry;
}

TEST_F(Blocklist, SeveralFilesMergeTheirDigestsAndLengths) {
    const auto a = dat("a.dat", {"http://a.example/", "http://same.example/"});
    const auto b = dat("b.dat", {"http://bb.example/long/", "http://same.example/"});
    const auto bad = dat("c.dat", {"http://c.example/"}, "--bad-trailer");
    write();
    const auto e = engine({a, b});
    EXPECT_EQ(e->size(), 3u);
    for (const char* t : {"http://a.example/", "http://bb.example/long/", "http://same.example/"})
        EXPECT_EQ(e->match(t).digest, digest_of(t)) << t;
    // One bad file fails the whole list.
    EXPECT_EQ(error_of([&] { engine({a, bad}); }), "Invalid magic file format");
}

TEST_F(Blocklist, AFileThatCannotBeOpenedFailsTheLoader) {
    const auto missing = (dir_.path() / "missing.dat").string();
    EXPECT_EQ(error_of([&] { blacklist::loader_factory::construct({missing}); }),
              "blacklist loader can not file " + missing);
    const auto folder = (dir_.path() / "folder.dat").string();
    ::mkdir(folder.c_str(), 0755);
    EXPECT_EQ(error_of([&] { blacklist::loader_factory::construct({folder}); }),
              "blacklist loader can not file " + folder);
    const auto fifo = (dir_.path() / "fifo.dat").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { blacklist::loader_factory::construct({fifo}); }),  // and does not hang
              "blacklist loader can not file " + fifo);
}

// Every cut of a valid file, from nothing to one byte short of its trailer's end.
TEST_F(Blocklist, AValidFileCutAtEveryLengthIsInvalid) {
    const auto valid = dat("valid.dat", {"http://a.example/", "http://bb.example/", "http://ccc.example/path"});
    write();
    std::ifstream in(valid, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 64u + 3 * 4 + 3 * 32 + 32);
    EXPECT_EQ(load_error(valid), "");
    const auto cut = (dir_.path() / "cut.dat").string();
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::ofstream(cut, std::ios::binary | std::ios::trunc) << bytes.substr(0, n);
        ASSERT_EQ(load_error(cut), "Invalid magic file format") << "cut at " << n;
    }
}

// Counts no file of this size can hold are refused before anything is reserved for them.
TEST_F(Blocklist, HugeHeaderCountsAreRefusedWithoutALargeAllocation) {
    const char* cases[] = {
        "--digest-count 2147483647",
        "--length-count 1099511627776",
        "--length-count 9223372036854775807",
        "--digest-count 2147483647 --length-count 1099511627776",
    };
    std::vector<std::string> paths;
    for (const char* options : cases)
        paths.push_back(dat("huge" + std::to_string(paths.size()) + ".dat", {"http://huge.example/"}, options));
    write();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        reset_largest_allocation();
        EXPECT_EQ(load_error(paths[i]), "Invalid magic file format") << cases[i];
        EXPECT_LT(largest_allocation(), 64u * 1024) << cases[i];
    }
}

// An engine searches whatever table its loader gives; digests that share their leading bytes crowd one
// bucket of the search index, which must still find exactly the listed ones.
class crowded_loader final : public blacklist::iloader {
public:
    crowded_loader(const blacklist::digest& listed, std::int32_t length) : listed_(listed), length_(length) {}
    void load_digests(blacklist::digest_table& out) override {
        out.clear();
        for (int i = 0; i < 200; ++i) {
            auto d = listed_;
            d[31] = static_cast<unsigned char>(i);
            d[30] ^= 0x55;
            out.push_back(d);
        }
        out.push_back(listed_);
        std::sort(out.begin(), out.end());
    }
    void copy_lengths(std::set<std::int32_t>& out) const override { out = {length_}; }

private:
    blacklist::digest listed_;
    std::int32_t length_;
};

blacklist::digest from_hex(const std::string& hex) {
    blacklist::digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return d;
}

TEST_F(Blocklist, ACrowdedBucketFindsOnlyTheListedDigest) {
    const std::string text = "http://crowd.example/";
    dat("crowd.dat", {text});
    write();
    const auto e = blacklist::engine_factory::construct(
        std::make_shared<crowded_loader>(from_hex(digest_of(text)), static_cast<std::int32_t>(text.size())));
    EXPECT_EQ(e->match(text).digest, digest_of(text));
    EXPECT_FALSE(e->match("http://crowd.example!").found);
}

}  // namespace
