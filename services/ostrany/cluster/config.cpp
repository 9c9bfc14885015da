#include "services/ostrany/cluster/config.hpp"

#include <fstream>

#include "include.core/utility/cli/flags.hpp"
#include "services/build/build.hpp"
#include "services/utility/json_record.hpp"

namespace cluster {

using common::level;

namespace {

std::string cluster_json(const install::Folders& f) { return f.DataDir + "/etc/cluster.json"; }

template <class R>
struct only {
    const char* name;
    R& member;
    template <class V>
    void visit(V& v) { v(name, member); }
};

}  // namespace

void Config::Dump() const {
    common::log(level::info, common::module_app, ">Constructed configuration");
    Server.Dump();
    Client.Dump();
}

utility::error NewSettings(const std::string& hint, Settings& out) {
    install::Folders folders;
    if (auto e = install::NewFolders(hint, folders)) return e;
    Settings s;
    only<Settings> record{"Settings", s};
    if (auto e = utility::Deserialize(cluster_json(folders), record)) return e;
    out = s;
    return {};
}

utility::error NewConfig(const std::string& hint, Config& out) {
    install::Folders folders;
    if (auto e = install::NewFolders(hint, folders)) return e;
    Settings settings;
    if (auto e = NewSettings(hint, settings)) return e;
    Config c;
    only<server::Config> server{"Server", c.Server};
    if (auto e = utility::Deserialize(cluster_json(folders), server)) return e;
    c.Server.Folders = folders;
    c.Server.SyncMode = settings.SyncMode;
    only<client::Config> client{"Client", c.Client};
    if (auto e = utility::Deserialize(cluster_json(folders), client)) return e;
    c.Client.Folders = folders;
    c.Client.SyncMode = settings.SyncMode;
    out = std::move(c);
    return {};
}

std::string default_level_word(std::istream& text) {
    static constexpr std::size_t max_line = 64 * 1024;
    static constexpr std::string_view key = "\"verbose_log\"";
    std::string line;
    while (std::getline(text, line)) {
        if (line.size() >= max_line) break;
        const auto at = line.find(key);
        if (at == std::string::npos) continue;
        if (line.find("true", at + key.size()) != std::string::npos) return "debug";
    }
    return "info";
}

level level_from_word(const std::string& word) {
    if (word == "warning") return level::warning;
    if (word == "debug") return level::debug;
    if (word == "trace") return level::trace;
    return level::info;
}

std::optional<int> init_logger(const std::string& hint, int argc, const char* const* argv) {
    // The command line before the folders: help, the version and a refused command line read no
    // file. The usage shows the level a file that asks for none gives.
    utility::cli::flag_set flags("mirrord");
    flags.set_version(build::current().Number());
    flags.add("log", "log level (info|warning|debug)", "info");
    if (auto code = flags.parse(argc, argv)) return code;
    install::Folders folders;
    if (auto e = install::NewFolders(hint, folders)) {
        common::log(level::fatal, "", "Ostrany Sync cannot start, error: {}", e.text());
        return 1;
    }
    // Without a readable file the level stays info whatever -log says; start-up fails later, at the
    // configuration.
    std::ifstream file(cluster_json(folders), std::ios::binary);
    if (!file) return std::nullopt;
    common::set_level(level_from_word(flags.given("log") ? flags.get("log") : default_level_word(file)));
    return std::nullopt;
}

}  // namespace cluster
