// bench_av_engine [rounds]: kestreld's scanner beside clamscan over the same generated database
// (100 000 MD5 and 10 000 body signatures plus EICAR, official-only loading from a "clamav-" folder) and
// the same corpus of mixed files. Load: the median scanner construction against the median clamscan run
// over one empty file. Scan: scan_buffer MB/s over the corpus in memory against clamscan's run over the
// corpus folder less its load, both with only the archive parser on. Targets: load within 10 % of
// clamscan's, scan >= 0.95x.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <spdlog/spdlog.h>

#include "libs.core/av/engine.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string eicar_text =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string random_text(std::mt19937_64& rng, std::size_t n) {
    static const char* words[] = {"proxy ", "filter ", "gateway ", "policy ", "the ", "of ", "request ", "page\n",
                                  "<div class=\"a\">", "</div>\n", "function(x) { return x; }\n", "lorem ", "ipsum "};
    std::string s;
    while (s.size() < n) s += words[rng() % std::size(words)];
    s.resize(n);
    return s;
}

// A one-entry zip, deflated.
std::string zip_of(const std::string& name, const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                      static_cast<uInt>(data.size())));
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto header = [&](std::string& out, bool central) {
        le(out, central ? 0x02014b50 : 0x04034b50, 4);
        if (central) le(out, 20, 2);
        le(out, 20, 2);
        le(out, 0, 2);
        le(out, 8, 2);
        le(out, 0, 4);
        le(out, crc, 4);
        le(out, static_cast<std::uint32_t>(packed.size()), 4);
        le(out, static_cast<std::uint32_t>(data.size()), 4);
        le(out, static_cast<std::uint32_t>(name.size()), 2);
        le(out, 0, 2);
        if (central) {
            le(out, 0, 2);
            le(out, 0, 2);
            le(out, 0, 2);
            le(out, 0, 4);
            le(out, 0, 4);
        }
        out += name;
    };
    std::string local, central, end;
    header(local, false);
    local += packed;
    header(central, true);
    le(end, 0x06054b50, 4);
    le(end, 0, 4);
    le(end, 1, 2);
    le(end, 1, 2);
    le(end, static_cast<std::uint32_t>(central.size()), 4);
    le(end, static_cast<std::uint32_t>(local.size()), 4);
    le(end, 0, 2);
    return local + central + end;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes the database; gives the bytes of one body signature, planted at the end of a corpus file.
std::string make_database(const fs::path& db, std::mt19937_64& rng) {
    std::ofstream hdb(db / "bench.hdb");
    for (int i = 0; i < 100000; ++i)
        hdb << hex(random_bytes(rng, 16)) << ':' << (1000 + rng() % 100000) << ":Bench.Md5." << i << '\n';
    hdb << "44d88612fea8a8f36de82e1278abb02f:68:Bench.EICAR.HDB\n";
    std::ofstream ndb(db / "bench.ndb");
    std::string planted;
    for (int i = 0; i < 10000; ++i) {
        const std::string body = random_bytes(rng, 12 + rng() % 20);
        if (i == 0) planted = body;
        ndb << "Bench.Body." << i << ":0:*:" << hex(body) << '\n';
    }
    ndb << "Bench.EICAR.NDB:0:0:" << hex(eicar_text) << '\n';
    return planted;
}

// The corpus: binary, text and markup, zips of text, and three that are found: EICAR plain and zipped, and
// a binary file with a body signature at its end (so a scan that stops short shows).
std::vector<std::string> make_corpus(const fs::path& dir, std::mt19937_64& rng, const std::string& planted) {
    std::vector<std::string> files;
    auto add = [&](const std::string& name, const std::string& bytes) {
        write_file(dir / name, bytes);
        files.push_back(bytes);
    };
    for (int i = 0; i < 24; ++i) add("bin" + std::to_string(i), random_bytes(rng, 256 * 1024 + rng() % 65536));
    for (int i = 0; i < 24; ++i) add("text" + std::to_string(i) + ".html", random_text(rng, 128 * 1024 + rng() % 65536));
    for (int i = 0; i < 8; ++i) add("zip" + std::to_string(i) + ".zip", zip_of("page.html", random_text(rng, 512 * 1024)));
    add("eicar.txt", eicar_text);
    add("eicar.zip", zip_of("eicar.txt", eicar_text));
    add("planted", random_bytes(rng, 300 * 1024) + planted);
    return files;
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Wall seconds of one command, or a negative value when it cannot run.
double time_command(const std::string& cmd) {
    const auto t = clock_type::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(clock_type::now() - t).count();
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) return -1;  // 1: something found
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    spdlog::set_level(spdlog::level::warn);
    char tmpl[] = "/tmp/clamav-avbench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path db = root / "db", tmp = root / "tmp", corpus_dir = root / "corpus";
    for (const auto& d : {db, tmp, corpus_dir}) fs::create_directories(d);
    std::mt19937_64 rng(70);
    const auto planted = make_database(db, rng);
    const auto corpus = make_corpus(corpus_dir, rng, planted);
    double corpus_bytes = 0;
    for (const auto& f : corpus) corpus_bytes += static_cast<double>(f.size());
    write_file(root / "empty", "");

    av::library_settings settings;
    settings.ddir = db.string();
    settings.tdir = tmp.string();
    const auto lib = av::library_factory::init(settings);

    std::vector<double> loads;
    std::shared_ptr<av::scanner> scanner;
    unsigned signatures = 0;
    for (int r = 0; r < rounds; ++r) {
        scanner.reset();
        const auto t = clock_type::now();
        auto s = std::make_shared<av::scanner1>(lib);
        loads.push_back(std::chrono::duration<double>(clock_type::now() - t).count());
        signatures = s->signatures();
        scanner = s;
    }
    int found = 0;
    std::vector<double> scans;
    for (int r = 0; r < rounds; ++r) {
        found = 0;
        const auto t = clock_type::now();
        for (const auto& f : corpus)
            if (!scanner->scan_buffer(f.data(), f.size()).safe) ++found;
        scans.push_back(std::chrono::duration<double>(clock_type::now() - t).count());
    }
    const double our_load = median(loads), our_scan = median(scans);
    std::printf("corpus: %zu files, %.1f MB; database: %u signatures; %d of 3 found by ours\n", corpus.size(),
                corpus_bytes / 1e6, signatures, found);
    std::printf("ours      load %.3f s   scan_buffer %.1f MB/s\n", our_load, corpus_bytes / 1e6 / our_scan);

    const std::string clamscan =
        "clamscan --quiet --no-summary --official-db-only=yes --bytecode=yes --phishing-sigs=yes "
        "--phishing-scan-urls=yes --heuristic-alerts=no --scan-archive=yes --scan-pe=no --scan-elf=no "
        "--scan-ole2=no --scan-pdf=no --scan-swf=no --scan-html=no --scan-xmldocs=no --scan-hwp3=no "
        "--scan-onenote=no --scan-image=no --scan-image-fuzzy-hash=no --scan-mail=no -d " + db.string();
    std::vector<double> peer_loads, peer_totals;
    for (int r = 0; r < rounds; ++r) {
        const double l = time_command(clamscan + " " + (root / "empty").string() + " >/dev/null 2>&1");
        const double t = time_command(clamscan + " -r " + corpus_dir.string() + " >/dev/null 2>&1");
        if (l < 0 || t < 0) break;
        peer_loads.push_back(l);
        peer_totals.push_back(t);
    }
    if (peer_loads.empty()) {
        std::printf("clamscan  skipped: it did not run (is the clamav package installed?)\n");
    } else {
        const double peer_load = median(peer_loads);
        const double peer_scan = std::max(1e-6, median(peer_totals) - peer_load);
        std::printf("clamscan  load %.3f s   scan %.1f MB/s (its run over the corpus less its load)\n", peer_load,
                    corpus_bytes / 1e6 / peer_scan);
        std::printf("ours/clamscan  load %.2f (target <= 1.10)   scan speed %.2f (target >= 0.95)\n",
                    our_load / peer_load, peer_scan / our_scan);
    }
    std::printf("load average: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    scanner.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
