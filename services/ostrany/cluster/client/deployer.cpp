#include "services/ostrany/cluster/client/deployer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/files/files.hpp"
#include "services/ostrany/cluster/client/say.hpp"
#include "services/utility/json_record.hpp"
#include "services/utility/process.hpp"

namespace cluster::client {

using common::level;
namespace fs = std::filesystem;

namespace testing {
long verify_timeout_ms = 120000;
}

namespace {

// Any answer but "does not exist" counts as existing, so nothing is overwritten on a guess.
bool lexists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

utility::error remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // removes links themselves, never what they point to
    if (ec) return utility::error("remove " + path + ": " + ec.message());
    return {};
}

utility::error rename_item(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return utility::os_error("rename", from + " " + to, errno);
    return {};
}

// How a child ended, as the error texts show it.
std::string exit_text(const utility::process_result& r, long timeout_ms) {
    if (r.timed_out) return "killed after " + std::to_string(timeout_ms / 1000) + " s without finishing";
    if (r.signal) return std::string("signal: ") + ::strsignal(r.signal);
    return "exit status " + std::to_string(r.exit_code);
}

}  // namespace

const std::vector<std::string>& deploy_folders() {
    static const std::vector<std::string> list{"templates", "av", "traffic"};
    return list;
}

const std::vector<std::string>& deploy_files() {
    static const std::vector<std::string> list{
        "adblock.json",   "adult.json",    "apps.json",     "auth.json",     "bypass.json",  "categories.json",
        "ccadb.json",     "client_auth_ca.pem", "ctiru.json", "custom.json", "decrypt.json", "dynamic.json",
        "exclusions.json", "geoip.json",   "lookoutd.json", "iwf.json",      "logging.json", "network.json",
        "policies.json",  "privacy.json",  "recats.json",   "scanning.json", "tenants.json", "updater.json",
        "config.json"};
    return list;
}

utility::error Deployer::DeployItem(const std::string& source, const std::string& target) {
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) return utility::os_error("stat", source, errno);
    const std::string bak = target + ".bak";
    const std::string old = bak + ".old";
    done_.push_back(step{source, target});
    step& s = done_.back();
    if (lexists(bak)) {
        // Kept aside, not deleted: a deploy that fails later puts it back.
        if (lexists(old)) {
            if (auto e = remove_tree(old)) return e;
        }
        if (auto e = rename_item(bak, old)) return e;
        s.had_bak = true;
    }
    if (lexists(target)) {
        if (auto e = rename_item(target, bak)) return e;
        s.had_target = true;
    }
    if (::rename(source.c_str(), target.c_str()) == 0) {
        s.renamed = s.placed = true;
        return utility::flush_folder(utility::folder_of(target));
    }
    if (errno != EXDEV) return utility::os_error("rename", source + " " + target, errno);
    // Another file system: copied beside the target first, so the target's name only ever holds a
    // whole item.
    const std::string tmp = target + ".tmp";
    if (lexists(tmp)) {
        if (auto e = remove_tree(tmp)) return e;
    }
    std::error_code ec;
    fs::copy(source, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // A copy left by a failed clean-up is removed by the next deploy; the first failure is the one told.
    if (ec) {
        (void)remove_tree(tmp);
        return utility::error("copy " + source + " " + tmp + ": " + ec.message());
    }
    if (auto e = rename_item(tmp, target)) {
        (void)remove_tree(tmp);
        return e;
    }
    s.placed = true;
    return utility::flush_folder(utility::folder_of(target));
}

void Deployer::rollback() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
        const std::string bak = it->target + ".bak";
        const auto undo = [](utility::error e) {
            if (e) say(level::error, "Cannot move back a deployed item, error {}", e.text());
        };
        if (it->placed) undo(it->renamed ? rename_item(it->target, it->source) : remove_tree(it->target));
        if (it->had_target) undo(rename_item(bak, it->target));
        if (it->had_bak) undo(rename_item(bak + ".old", bak));
    }
    done_.clear();
}

void Deployer::commit() {
    for (const auto& s : done_) {
        if (!s.had_bak) continue;
        if (auto e = remove_tree(s.target + ".bak.old"))
            say(level::warning, "Cannot remove the previous backup, error {}", e.text());
    }
    done_.clear();
}

utility::error Deployer::Deploy(const std::string& source, const std::string& target) {
    say(level::info, "Deploying cluster configuration from '{}' to '{}' ...", source, target);
    done_.clear();
    {
        // Nothing is moved unless the stamp that tells later cycles what is deployed can be read.
        const std::string stamp = source + "/config.json";
        const int fd = ::open(stamp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        const bool readable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const int code = errno;
        if (fd >= 0) ::close(fd);
        if (!readable) {
            return utility::error("source file '" + stamp + "' cannot be read, nothing is deployed: " +
                                  (fd < 0 ? utility::errno_text(code) : std::string("not a regular file")));
        }
    }
    for (const auto& name : deploy_folders()) {
        const std::string from = source + "/" + name, to = target + "/" + name;
        if (auto e = DeployItem(from, to)) {
            rollback();
            return utility::error("Cannot deploy folder '" + from + "' into '" + to + "', error " + e.text());
        }
        say(level::debug, "Successfully deployed folder '{}' into '{}' ...", from, to);
    }
    for (const auto& name : deploy_files()) {
        const std::string from = source + "/" + name, to = target + "/" + name;
        if (!lexists(from)) {
            say(level::warning, "source file '{}' does not exist, cannot deploy to '{}', skipping...", from, to);
            continue;
        }
        if (auto e = DeployItem(from, to)) {
            rollback();
            return utility::error("cannot deploy file '" + from + "' into '" + to + "', error " + e.text());
        }
        say(level::debug, "successfully deployed file '{}' into '{}' ...", from, to);
    }
    commit();
    return {};
}

utility::error Verifier::Verify(const std::string& folder) {
    say(level::info, "Verifying unpacked configuration at '{}' ...", folder);
    utility::process_options o;
    o.argv = {config_.Folders.BinDir + "/config", "--path=" + folder};
    o.capture = true;
    o.timeout = std::chrono::milliseconds(testing::verify_timeout_ms);
    utility::process_result r;
    const auto started = utility::run_process(o, r);
    if (started || r.exit_code != 0) {
        return utility::error("Version check failed, cannot run configuration verification command, error: " +
                              (started ? started.text() : exit_text(r, testing::verify_timeout_ms)));
    }
    StatusInfo status;
    if (auto e = utility::from_json(r.output, status)) {
        return utility::error("Version check failed, cannot parse the result of configuration verification "
                              "command, error: " + e.text() + ", output: " + r.output);
    }
    if (status.Success != "true")
        return utility::error("Version check failed, configuration is invalid, error: " + status.Message);
    return {};
}

namespace {

// The program's path from PATH, as a shell would find it.
bool find_on_path(const std::string& name, std::string& out) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            out = candidate;
            return true;
        }
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// systemctl with the arguments; an error when it can't start or ends otherwise than with 0.
utility::error systemctl(const std::string& program, std::vector<std::string> args, std::chrono::seconds timeout,
                         std::string* output = nullptr) {
    utility::process_options o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.capture = true;
    o.output_cap = 64 * 1024;
    o.timeout = timeout;
    utility::process_result r;
    std::string what = "systemctl";
    for (const auto& a : args) what += " " + a;
    if (auto e = utility::run_process(o, r)) return utility::error(what + ": " + e.text());
    if (output) *output = r.output;
    if (r.exit_code != 0) {
        std::string detail = r.output;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        return utility::error(what + ": " + exit_text(r, static_cast<long>(timeout.count()) * 1000) +
                              (detail.empty() ? "" : ": " + detail));
    }
    return {};
}

}  // namespace

utility::error Restarter::Restart() {
    static constexpr int attempts = 30;
    static const std::string service = "ostranyd";
    say(level::debug, "Connecting to Services Control Manager...");
    std::string program;
    if (!find_on_path("systemctl", program)) {
        const utility::error e("exec: \"systemctl\": executable file not found in $PATH");
        say(level::error, "{}", e.text());
        return e;
    }
    say(level::debug, "Telling service to stop...");
    if (auto e = systemctl(program, {"stop", service}, std::chrono::seconds(120))) say(level::error, "{}", e.text());
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        say(level::debug, "Waiting for the service to stop (attempt {} of {}) ...", attempt, attempts);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string state;
        if (auto e = systemctl(program, {"show", "-p", "ActiveState", "--value", service}, std::chrono::seconds(30),
                               &state)) {
            say(level::error, "{}", e.text());
            continue;
        }
        while (!state.empty() && (state.back() == '\n' || state.back() == '\r' || state.back() == ' ')) state.pop_back();
        if (state == "inactive" || state == "failed") {
            say(level::debug, "Service has stopped  (on attempt {} of {}) ...", attempt, attempts);
            break;
        }
    }
    say(level::debug, "Telling service to start...");
    if (auto e = systemctl(program, {"start", service}, std::chrono::seconds(120))) {
        say(level::error, "{}", e.text());
        return e;
    }
    return {};
}

}  // namespace cluster::client
