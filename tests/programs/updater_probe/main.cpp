// Runs one retrieval operation of the updater's modules, for the end-to-end tests against a fake
// download site:
//   updater_probe [-stall <seconds>] download <url> <path>
//   updater_probe [-stall <seconds>] retrieve <source> <local path> <format>
//   updater_probe unzip <zip> <folder> [parents]
// The retriever's verifier refuses the format "reject" and an empty file, and accepts the rest.
// Exit code 0 on success, 1 with "error: <text>" on failure, 2 on a wrong command line.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "include.core/utility/log/log.hpp"
#include "services/updates/runners/download.hpp"
#include "services/updates/runners/retriever.hpp"
#include "services/utility/unzip.hpp"

namespace {

class ProbeVerifier final : public runners::Verifier {
public:
    utility::error Verify(const std::string& format, const std::string& path) const override {
        if (format == "reject") return utility::error("verification of " + path + " refused");
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return utility::error("file " + path + " is empty");
        return {};
    }
};

int finish(const utility::error& e) {
    if (e) {
        utility::log_line("error: " + e.text());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(022);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "-stall") {
        runners::testing::low_speed_time = std::chrono::seconds(std::atoi(args[1].c_str()));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 3 && args[0] == "download") return finish(runners::Client().Download(args[1], args[2]));
    if (args.size() == 4 && args[0] == "retrieve") {
        bool replaced = false;
        const auto e = runners::Retriever(std::make_shared<ProbeVerifier>()).Retrieve(args[1], args[2], args[3],
                                                                                    replaced);
        utility::logf("replaced: {}", replaced ? "true" : "false");
        return finish(e);
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "unzip") {
        if (args.size() == 3) return finish(runners::Unpacker().Unpack(args[2], args[1]));
        utility::unzip_options o;
        o.make_parents = args[3] == "parents";
        return finish(utility::Unzip(args[1], args[2], o));
    }
    utility::log_line("usage: updater_probe [-stall <seconds>] download|retrieve|unzip ...");
    return 2;
}
