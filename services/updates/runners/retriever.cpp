#include "services/updates/runners/retriever.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "include.core/utility/log/log.hpp"
#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"
#include "services/updates/runners/download.hpp"
#include "services/updates/runners/state.hpp"
#include "services/utility/process.hpp"
#include "services/utility/unzip.hpp"

namespace runners {

utility::error Retriever::Retrieve(const std::string& source, const std::string& local, const std::string& format,
                                   bool& replaced, bool* checked, bool* refused) const {
    replaced = false;
    if (checked) *checked = false;
    if (refused) *refused = false;
    const auto parent = std::filesystem::path(local).parent_path();
    const std::string folder = parent.empty() ? std::filesystem::path(".").string() : parent.string();
    if (!utility::folder_exists(folder)) {
        utility::logf("folder '{}' does note exist, creating ...", folder);
        if (::mkdir(folder.c_str(), 0755) != 0) return utility::os_error("mkdir", folder, errno);
    }
    const auto state = GetState(local);
    if (!is_due(state, 24)) return {};
    if (checked) *checked = true;

    const std::string temp = local + ".temp";
    if (auto e = Downloader().Download(source, temp)) return e;
    if (auto e = verifier_->Verify(format, temp)) {
        // A refused file is of no use to anyone: it must not lie beside the list as if it were one.
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
            utility::logf("warning: cannot remove the refused file {}: {}", temp, std::strerror(errno));
        if (refused) *refused = true;
        return e;
    }

    return install_if_changed(temp, local, state, replaced);
}

utility::error install_if_changed(const std::string& fresh, const std::string& local, const std::optional<State>& state,
                                  bool& replaced) {
    replaced = false;
    if (state) {
        std::string digest;
        if (!utility::md5_of_file(fresh, digest) && digest == state->Checksum) {
            utility::logf("checksum of the downloaded file is the same as checksum of existing file ({}), no need "
                          "to update.",
                          digest);
            SetState(local);
            return {};
        }
    }
    utility::logf("renaming {} -> {}", fresh, local);
    if (auto e = utility::replace_file(fresh, local)) return e;
    SetState(local);
    replaced = true;
    return {};
}

utility::error run_checker(const std::vector<std::string>& argv, std::string* said) {
    utility::process_options o;
    o.argv = argv;
    o.capture = said != nullptr;
    o.output_cap = 64 * 1024;
    // A checker that hangs must not hold the whole run: it is killed and the file counts as bad.
    o.timeout = std::chrono::minutes(10);
    utility::process_result r;
    if (auto e = utility::run_process(o, r)) return e;
    if (said) {
        const std::string& out = r.output;
        *said = out.substr(0, out.find('\n'));
        if (!said->empty() && said->back() == '\r') said->pop_back();
    }
    if (r.timed_out) return utility::error(argv[0] + " did not finish within 10 minutes and was killed");
    if (r.signal != 0) return utility::error("signal: " + std::string(strsignal(r.signal)));
    if (r.exit_code != 0) return utility::error("exit status " + std::to_string(r.exit_code));
    return {};
}

bool same_digest(std::string_view a, std::string_view b) { return utility::text::iequals(a, b); }

utility::error Unpacker::Unpack(const std::string& folder, const std::string& zip_path) const {
    utility::logf("unpacking {} into {} ...", zip_path, folder);
    return Unzip(zip_path, folder);
}

utility::error Unzip(const std::string& zip_path, const std::string& folder) {
    return utility::Unzip(zip_path, folder, utility::unzip_options{});
}

}  // namespace runners
