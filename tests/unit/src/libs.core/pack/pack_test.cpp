#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "libs.core/pack/pack.hpp"
#include "tests/unit/support/error_of.hpp"
#include "tests/unit/support/temp_dir.hpp"

using ostrany::test::error_of;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t unlimited = UINT64_MAX;

std::string text_sample(std::size_t n) {
    std::mt19937 rng(7);
    const char* words[] = {"<div class=\"a\">", "hello ", "world ", "</div>\n", "<p>", "&amp; ", "text "};
    std::string s;
    while (s.size() < n) s += words[rng() % 7];
    s.resize(n);
    return s;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 rng(11);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::shared_ptr<pack::engine> make(const std::string& name, std::uint64_t max = unlimited, bool partial = false) {
    return pack::factory::create(name, pack::options{max, partial});
}

// A zlib or gzip stream of `chunks` MiB of zeros, built without compressing them all: after a full flush
// every further MiB compresses to the same bytes.
std::string zeros_stream(int window_bits, std::uint64_t chunks) {
    const std::string mib(1 << 20, '\0');
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    auto run = [&](const std::string& in, int flush) {
        std::string out(in.size() + 1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    const std::string first = run(mib, Z_FULL_FLUSH);
    const std::string again = run(mib, Z_FULL_FLUSH);
    EXPECT_EQ(run(mib, Z_FULL_FLUSH), again);
    std::string end = run("", Z_FINISH);
    deflateEnd(&z);
    std::string s = first;
    for (std::uint64_t i = 1; i < chunks; ++i) s += again;
    // The check values of the whole length.
    const uLong mib_crc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), 1 << 20);
    const uLong mib_adler = adler32(1, reinterpret_cast<const Bytef*>(mib.data()), 1 << 20);
    uLong crc = 0, adler = 1;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        crc = crc32_combine(crc, mib_crc, 1 << 20);
        adler = adler32_combine(adler, mib_adler, 1 << 20);
    }
    if (window_bits > 15) {
        end.resize(end.size() - 8);
        const std::uint64_t len = chunks << 20;
        for (int i = 0; i < 4; ++i) end.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
        for (int i = 0; i < 4; ++i) end.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    } else {
        end.resize(end.size() - 4);
        for (int i = 3; i >= 0; --i) end.push_back(static_cast<char>((adler >> (8 * i)) & 0xFF));
    }
    return s + end;
}

std::string brotli_zeros(std::uint64_t chunks) {
    const std::string mib(1 << 20, '\0');
    BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 1);
    std::string out;
    std::uint8_t buf[1 << 16];
    for (std::uint64_t i = 0; i <= chunks; ++i) {
        const bool last = i == chunks;
        std::size_t avail_in = last ? 0 : mib.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(mib.data());
        const auto op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        do {
            std::size_t avail_out = sizeof buf;
            std::uint8_t* next_out = buf;
            BrotliEncoderCompressStream(s, op, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
        } while (avail_in > 0 || BrotliEncoderHasMoreOutput(s) || (last && !BrotliEncoderIsFinished(s)));
    }
    BrotliEncoderDestroyInstance(s);
    return out;
}

struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string t = (fs::temp_directory_path() / "ostrany-pack-XXXXXX").string();
        path = ostrany::test::made_temp_folder(t.data());
    }
    ~temp_dir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::string& command) { return std::system(command.c_str()); }

bool have_python() { return run("python3 -c 'import zlib, gzip' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(Pack, FactoryByNameAndByCode) {
    const pack::options o{100, false};
    EXPECT_NE(dynamic_cast<pack::engine_zlib<pack::gzipper>*>(pack::factory::create("gzip", o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_zlib<pack::gzipper>*>(pack::factory::create("gzip_partial", o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_br*>(pack::factory::create("br", o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_zlib<pack::deflator>*>(pack::factory::create("deflate", o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_zlib<pack::gzipper>*>(pack::factory::create(1, o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_br*>(pack::factory::create(2, o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_zlib<pack::deflator>*>(pack::factory::create(3, o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_zstd*>(pack::factory::create("zstd", o).get()), nullptr);
    EXPECT_NE(dynamic_cast<pack::engine_zstd*>(pack::factory::create(4, o).get()), nullptr);
    for (const char* name : {"GZIP", "Gzip", "gz", "gzip ", " br", "x-gzip", "identity", "ZSTD", ""}) {
        EXPECT_EQ(error_of([&] { pack::factory::create(name, o); }),
                  std::string("pack::factory::create - no engine for encoding ") + name);
    }
    for (int code : {0, 5, -1}) {
        EXPECT_EQ(error_of([&] { pack::factory::create(code, o); }),
                  "pack::factory::create - unknown engine type " + std::to_string(code));
    }
}

TEST(Pack, UnpackOfPackGivesTheInputBack) {
    const std::string inputs[] = {"", "a", text_sample(100000), random_bytes(70000), std::string(300000, 'z')};
    for (const char* name : {"gzip", "deflate", "br", "zstd"})
        for (const auto& in : inputs) {
            const auto e = make(name, in.size());
            EXPECT_EQ(e->unpack(e->pack(in)), in) << name << " " << in.size();
        }
}

TEST(Pack, PackOfEmptyInputIsACompleteStream) {
    EXPECT_EQ(make("br")->pack(""), "\x06");
    EXPECT_EQ(make("gzip")->pack("").substr(0, 2), "\x1f\x8b");
    std::string inflated(1, 'x');
    uLongf len = 1;
    const std::string z = make("deflate")->pack("");
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &len, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
    EXPECT_EQ(len, 0u);
}

TEST(Pack, DamagedAndTruncatedStreamsFailOrGiveThePrefix) {
    const std::string plain = text_sample(200000);
    const std::string gz = make("gzip")->pack(plain);
    const std::string zl = make("deflate")->pack(plain);
    const std::string br = make("br")->pack(plain);
    const std::string zs = make("zstd")->pack(plain);
    std::string gz_bad = gz;
    gz_bad[gz.size() / 2] ^= 0x55;
    const struct {
        const char* engine;
        std::string input;
        std::string error;  // without partial
    } cases[] = {
        {"gzip", "", "pack::engine_zlib::unpack - cannot pack, error: -5"},
        {"deflate", "", "pack::engine_zlib::unpack - cannot pack, error: -5"},
        {"br", "", "pack::engine_br::unpack - cannot unpack, error: 2"},
        {"gzip", gz.substr(0, gz.size() / 2), "pack::engine_zlib::unpack - cannot pack, error: -5"},
        {"deflate", zl.substr(0, zl.size() / 2), "pack::engine_zlib::unpack - cannot pack, error: -5"},
        {"br", br.substr(0, br.size() / 2), "pack::engine_br::unpack - cannot unpack, error: 2"},
        {"gzip", zl, "pack::engine_zlib::unpack - cannot pack, error: -3"},
        {"deflate", gz, "pack::engine_zlib::unpack - cannot pack, error: -3"},
        {"gzip", gz_bad, "pack::engine_zlib::unpack - cannot pack, error: -3"},
        {"br", "\xFF\xFF\xFF\xFF garbage", "pack::engine_br::unpack - cannot unpack, error: -"},
        {"zstd", "", "pack::engine_zstd::unpack - cannot unpack, error: the stream is truncated"},
        {"zstd", zs.substr(0, zs.size() / 2), "pack::engine_zstd::unpack - cannot unpack, error: the stream is truncated"},
        {"zstd", gz, "pack::engine_zstd::unpack - cannot unpack, error: Unknown frame descriptor"},
    };
    for (const auto& c : cases) {
        const std::string err = error_of([&] { make(c.engine)->unpack(c.input); });
        EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.engine << " " << c.input.size();
        // With partial, the decoded bytes are a correct beginning of the plain text.
        const std::string prefix = make(c.engine, unlimited, true)->unpack(c.input);
        if (c.input.size() > 1000 && c.input.substr(0, 2) == (std::string(c.engine) == "gzip" ? gz : zl).substr(0, 2)) {
            EXPECT_GT(prefix.size(), 0u) << c.engine;
            if (c.input != gz_bad) {
                EXPECT_EQ(plain.compare(0, prefix.size(), prefix), 0) << c.engine;
            }
        }
        if (c.input.empty()) {
            EXPECT_EQ(prefix, "");
        }
    }
    // Zstandard gives nothing of a block before its end: the cut falls past its first block of 128 KiB.
    for (const auto& [name, whole] : {std::pair{"br", br.substr(0, br.size() / 2)}, std::pair{"zstd", zs.substr(0, zs.size() * 7 / 8)}}) {
        const std::string prefix = make(name, unlimited, true)->unpack(whole);
        EXPECT_GT(prefix.size(), 0u) << name;
        EXPECT_EQ(plain.compare(0, prefix.size(), prefix), 0) << name;
    }
}

TEST(Pack, PresetDictionaryStreamIsRefused) {
    z_stream z{};
    deflateInit(&z, 6);
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>("hello"), 5);
    std::string in = "hello hello", out(100, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    EXPECT_EQ(error_of([&] { make("deflate")->unpack(out); }), "pack::engine_zlib::unpack - cannot pack, error: 2");
    EXPECT_EQ(make("deflate", unlimited, true)->unpack(out), "");
}

TEST(Pack, EveryGzipMemberIsDecodedAndTrailingBytesAreReported) {
    const auto gz = make("gzip");
    const std::string two = gz->pack("first ") + gz->pack("second");
    pack::unpack_report report;
    EXPECT_EQ(gz->unpack(two, report), "first second");
    EXPECT_FALSE(report.input_left);
    EXPECT_EQ(gz->unpack(two + "junk", report), "first second");
    EXPECT_TRUE(report.input_left);
    const std::string cut_member = two + gz->pack("third").substr(0, 6);
    EXPECT_EQ(error_of([&] { gz->unpack(cut_member); }), "pack::engine_zlib::unpack - cannot pack, error: -5");
    EXPECT_EQ(make("gzip", unlimited, true)->unpack(cut_member), "first second");

    const auto zl = make("deflate");
    EXPECT_EQ(zl->unpack(zl->pack("one") + zl->pack("two"), report), "one");
    EXPECT_TRUE(report.input_left);
    const auto br = make("br");
    EXPECT_EQ(br->unpack(br->pack("one") + "x", report), "one");
    EXPECT_TRUE(report.input_left);
    EXPECT_EQ(br->unpack(br->pack("one"), report), "one");
    EXPECT_FALSE(report.input_left);
}

TEST(Pack, OutputStopsOneStepPastMaxSize) {
    const std::string plain = text_sample(500000);
    for (const char* name : {"gzip", "deflate", "br", "zstd"}) {
        const std::string packed = make(name)->pack(plain);
        for (std::uint64_t max : {0ull, 1ull, 4095ull, 4096ull, 100000ull, 499999ull}) {
            const auto e = make(name, max);
            pack::unpack_report report;
            const std::string out = e->unpack(packed, report);
            EXPECT_GT(out.size(), max) << name << " " << max;
            EXPECT_LE(out.size(), max + 4096) << name << " " << max;
            EXPECT_EQ(plain.compare(0, out.size(), out), 0) << name << " " << max;
            EXPECT_TRUE(report.cut);
        }
    }
    pack::unpack_report report;
    EXPECT_EQ(make("gzip", plain.size())->unpack(make("gzip")->pack(plain), report), plain);
    EXPECT_FALSE(report.cut);
}

// A gigabyte of zeros stops at the limit, holding no more than the limit and one step.
TEST(Pack, GigabyteOfZerosStopsAtTheLimitInBoundedMemory) {
    const std::uint64_t max = 8 << 20;
    const struct {
        const char* name;
        std::string stream;
    } cases[] = {{"gzip", zeros_stream(31, 1024)}, {"deflate", zeros_stream(15, 1024)}, {"br", brotli_zeros(1024)}};
    for (const auto& c : cases) {
        ASSERT_LT(c.stream.size(), 8u << 20) << c.name;
        pack::unpack_report report;
        const std::string out = make(c.name, max)->unpack(c.stream, report);
        EXPECT_GT(out.size(), max) << c.name;
        EXPECT_LE(out.capacity(), max + 4096) << c.name;
        EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos) << c.name;
        EXPECT_TRUE(report.cut);
    }
    // The same construction, short enough to decode whole, checks out to the last byte.
    for (int bits : {31, 15}) {
        const std::string small = zeros_stream(bits, 5);
        EXPECT_EQ(make(bits == 31 ? "gzip" : "deflate")->unpack(small), std::string(5 << 20, '\0'));
    }
}

TEST(Pack, PythonUnpacksWhatWePackAndTheOtherWay) {
    if (!have_python()) GTEST_SKIP() << "python3 with zlib and gzip not found";
    temp_dir dir;
    const std::string plain = text_sample(300000) + random_bytes(5000);
    write_file(dir.path / "plain", plain);
    write_file(dir.path / "ours.gz", make("gzip")->pack(plain));
    write_file(dir.path / "ours.zlib", make("deflate")->pack(plain));
    const std::string script =
        "import gzip, zlib, sys\n"
        "d = sys.argv[1]\n"
        "p = open(d + '/plain', 'rb').read()\n"
        "assert gzip.decompress(open(d + '/ours.gz', 'rb').read()) == p\n"
        "assert zlib.decompress(open(d + '/ours.zlib', 'rb').read()) == p\n"
        "open(d + '/py.gz', 'wb').write(gzip.compress(p, 9))\n"
        "open(d + '/py.zlib', 'wb').write(zlib.compress(p, 1))\n"
        "open(d + '/py2.gz', 'wb').write(gzip.compress(p[:1000]) + gzip.compress(p[1000:]))\n"
        "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
        "open(d + '/py.raw', 'wb').write(c.compress(p) + c.flush())\n";
    write_file(dir.path / "check.py", script);
    ASSERT_EQ(run("python3 " + (dir.path / "check.py").string() + " " + dir.path.string()), 0);
    EXPECT_EQ(make("gzip")->unpack(read_file(dir.path / "py.gz")), plain);
    EXPECT_EQ(make("deflate")->unpack(read_file(dir.path / "py.zlib")), plain);
    EXPECT_EQ(make("gzip")->unpack(read_file(dir.path / "py2.gz")), plain);
    // Servers send "deflate" without its zlib header too; browsers read both.
    EXPECT_EQ(make("deflate")->unpack(read_file(dir.path / "py.raw")), plain);
}

TEST(Pack, TheZstdToolUnpacksWhatWePackAndTheOtherWay) {
    if (run("zstd --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "the zstd tool is not installed";
    temp_dir dir;
    const std::string plain = text_sample(200000) + random_bytes(3000);
    write_file(dir.path / "plain", plain);
    write_file(dir.path / "ours.zst", make("zstd")->pack(plain));
    ASSERT_EQ(run("zstd -q -d -c " + (dir.path / "ours.zst").string() + " > " + (dir.path / "back").string()), 0);
    EXPECT_EQ(read_file(dir.path / "back"), plain);
    // Two frames, as a server that flushes between writes sends them.
    ASSERT_EQ(run("zstd -q -19 -c " + (dir.path / "plain").string() + " > " + (dir.path / "peer.zst").string()), 0);
    const std::string peer = read_file(dir.path / "peer.zst");
    EXPECT_EQ(make("zstd")->unpack(peer + peer), plain + plain);
}

TEST(Pack, LibbrotliUnpacksWhatWePackAndTheOtherWay) {
    temp_dir dir;
    const std::string plain = text_sample(200000) + random_bytes(3000);
    write_file(dir.path / "plain", plain);
    write_file(dir.path / "ours.br", make("br")->pack(plain));
    const std::string helper = BROTLI_HELPER;
    ASSERT_EQ(run(helper + " d < " + (dir.path / "ours.br").string() + " > " + (dir.path / "back").string()), 0);
    EXPECT_EQ(read_file(dir.path / "back"), plain);
    ASSERT_EQ(run(helper + " c < " + (dir.path / "plain").string() + " > " + (dir.path / "peer.br").string()), 0);
    EXPECT_EQ(make("br")->unpack(read_file(dir.path / "peer.br")), plain);
}
