// siftcheck as the updater runs it, once per downloaded hash list: a file of 2 000 000 digests of entries
// of four lengths, and a must-not list of 10 000 entries (none listed, every one long enough to be hashed
// at all four lengths). The peer, in the same run and over the same files, is the plain form of the
// check: the whole file read into one buffer, each entry hashed from its start at each length and looked
// up with std::binary_search where the digests lie in that buffer. Figures: median wall time of five runs of each and the highest peak RSS.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs.core/blacklist/format.hpp"

namespace {

using digest = std::array<unsigned char, 32>;
constexpr std::array<std::size_t, 4> lengths = {24, 40, 64, 100};

digest sha256(const char* p, std::size_t n) {
    digest d;
    SHA256(reinterpret_cast<const unsigned char*>(p), n, d.data());
    return d;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An entry of exactly n bytes, different for every i.
std::string entry(const char* host, std::size_t i, std::size_t n) {
    std::string s = "http://" + std::string(host) + std::to_string(i) + ".example/";
    while (s.size() < n) s += static_cast<char>('a' + (s.size() * 7 + i) % 26);
    s.resize(n);
    return s;
}

void write_files(const std::string& dat, const std::string& list, std::size_t count, std::size_t entries) {
    std::vector<digest> digests;
    digests.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string e = entry("listed", i, lengths[i % lengths.size()]);
        digests.push_back(sha256(e.data(), e.size()));
    }
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());

    std::string head(blacklist::format::magic.begin(), blacklist::format::magic.end());
    put_le(head, 0, 8);
    put_le(head, 1, 8);
    put_le(head, digests.size(), 8);
    put_le(head, lengths.size(), 8);
    for (const auto l : lengths) put_le(head, l, 4);
    std::ofstream out(dat, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(digests.data()), static_cast<std::streamsize>(digests.size() * 32));
    out.write(reinterpret_cast<const char*>(blacklist::format::magic.data()), 32);

    std::ofstream names(list, std::ios::trunc);
    for (std::size_t i = 0; i < entries; ++i) names << entry("clean", i, 100 + i % 60) << "\n";
}

// The plain form: read everything, then search. Exit code 0 when no entry of the list is listed.
int peer(const char* dat, const char* list) {
    std::ifstream in(dat, std::ios::binary);
    std::vector<unsigned char> file(std::filesystem::file_size(dat));
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!in || file.size() < 96 || std::memcmp(file.data(), blacklist::format::magic.data(), 32) != 0) return 2;
    const auto count = blacklist::format::read_u64(file.data() + 48);
    const auto nlengths = blacklist::format::read_u64(file.data() + 56);
    if (file.size() != 64 + 4 * nlengths + 32 * count + 32) return 2;
    std::vector<std::size_t> ls;
    for (std::uint64_t i = 0; i < nlengths; ++i) ls.push_back(blacklist::format::read_u32(file.data() + 64 + 4 * i));
    std::sort(ls.begin(), ls.end());
    // The digests searched where they lie in the buffer.
    const auto* first = reinterpret_cast<const digest*>(file.data() + 64 + 4 * nlengths);
    const auto* last = first + count;
    if (std::memcmp(last, blacklist::format::magic.data(), 32) != 0) return 2;
    std::ifstream names(list);
    std::string line;
    while (std::getline(names, line)) {
        for (const auto l : ls) {
            if (l > line.size()) break;
            if (std::binary_search(first, last, sha256(line.data(), l))) return 1;
        }
    }
    return 0;
}

struct run_result {
    double seconds;
    long rss_kib;
    int status;
};

run_result run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Median wall time and highest peak RSS over five runs; -1 as the status when any run failed.
run_result measure(const std::vector<std::string>& args) {
    std::vector<double> times;
    run_result out{0, 0, 0};
    for (int r = 0; r < 5; ++r) {
        const auto one = run(args);
        times.push_back(one.seconds);
        out.rss_kib = std::max(out.rss_kib, one.rss_kib);
        if (one.status != 0) out.status = one.status;
    }
    std::sort(times.begin(), times.end());
    out.seconds = times[2];
    return out;
}

double load_avg() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--peer") == 0) return peer(argv[2], argv[3]);

    constexpr std::size_t count = 2000000;
    constexpr std::size_t entries = 10000;
    const auto dir = std::filesystem::temp_directory_path() / ("siftcheck_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string dat = (dir / "list.dat").string();
    const std::string list = (dir / "categories_yes.txt").string();
    write_files(dat, list, count, entries);
    const auto size = std::filesystem::file_size(dat);

    const std::vector<std::string> ours_args = {OSTRANY_SIFTCHECK, "--definitions-sha256=" + dat,
                                                "--urls-not-found=" + list};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    run(ours_args);  // the file into the page cache for both
    const auto ours = measure(ours_args);
    const auto plain = measure({self, "--peer", dat, list});
    std::filesystem::remove_all(dir);

    std::printf("hash file: %zu digests of %zu lengths, %.1f MB; must-not list: %zu entries; load average %.1f\n",
                count, lengths.size(), size / 1e6, entries, load_avg());
    std::printf("wall time (median of 5): siftcheck %.3f s, plain form %.3f s, ours/plain %.2f (target at most 1.5 s)\n",
                ours.seconds, plain.seconds, ours.seconds / plain.seconds);
    const double file_kib = static_cast<double>(size) / 1024;
    std::printf("peak RSS: siftcheck %.1f MB (%.2f x the file), plain form %.1f MB (%.2f x), ours/plain %.2f "
                "(target at most 1.3 x the file)\n",
                ours.rss_kib / 1024.0, ours.rss_kib / file_kib, plain.rss_kib / 1024.0, plain.rss_kib / file_kib,
                static_cast<double>(ours.rss_kib) / plain.rss_kib);
    std::printf("exit codes: siftcheck %d, plain form %d (both must be 0)\n", ours.status, plain.status);
    return ours.status == 0 && plain.status == 0 ? 0 : 1;
}
