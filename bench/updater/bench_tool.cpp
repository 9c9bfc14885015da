// The updater's download and unzip, one operation per run, for bench/updater/run_download.py:
//   updater_bench_tool download <url> <path>   downloads, then prints the file's MD5
//   updater_bench_tool unzip <zip> <folder>
//   updater_bench_tool verify-geoip <kind> <csv>  the geo-IP record check alone
// Log lines go to standard error; exit code 0 on success.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/updates/runners/download.hpp"
#include "services/updates/runners/geoip.hpp"
#include "services/utility/unzip.hpp"

int main(int argc, char** argv) {
    ::umask(022);
    if (argc == 4 && std::string(argv[1]) == "download") {
        if (auto e = runners::Client().Download(argv[2], argv[3])) {
            utility::log_line("error: " + e.text());
            return 1;
        }
        std::string digest;
        if (auto e = utility::md5_of_file(argv[3], digest)) {
            utility::log_line("error: " + e.text());
            return 1;
        }
        std::printf("%s\n", digest.c_str());
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "unzip") {
        if (auto e = utility::Unzip(argv[2], argv[3])) {
            utility::log_line("error: " + e.text());
            return 1;
        }
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "verify-geoip") {
        if (auto e = runners::GeoIpVerifier().Verify(argv[2], argv[3])) {
            utility::log_line("error: " + e.text());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: updater_bench_tool download <url> <path> | unzip <zip> <folder> | "
                         "verify-geoip <kind> <csv>\n");
    return 2;
}
