#include <cstdlib>

#include "include.core/utility/log/log.hpp"
#include "services/gsb/gsb/gsb.hpp"
#include "services/utility/json_record.hpp"

namespace gsb {

namespace {

const char* truth(bool b) { return b ? "true" : "false"; }

// A set, non-empty variable without blanks at its ends; false when it is unset or empty.
bool override_from(const char* name, std::string& target) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    std::string_view s(v);
    const auto blank = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blank);
    if (first == std::string_view::npos) {
        target.clear();
    } else {
        target = std::string(s.substr(first, s.find_last_not_of(blank) - first + 1));
    }
    return true;
}

}  // namespace

void Config::Dump() const {
    utility::logf("Configuration built from file '{}'", ConfigFile);
    // The key never reaches the log, set or not.
    utility::log_line("\tapi_key: *** masked ***");
    utility::logf("\tdaemon_addr: {}", DaemonAddr);
    utility::logf("\tdaemon_port: {}", DaemonPort);
    utility::logf("\thelper_verbose: {}", truth(Verbose));
    utility::logf("\tcheck_malware: {}", truth(CheckMalware));
    utility::logf("\tcheck_social: {}", truth(CheckSocial));
    utility::logf("\tcheck_unwanted_soft: {}", truth(CheckUnwantedSoft));
    utility::logf("\tcache_clean: {}", CacheClean);
    utility::logf("\tBinDir: {}", BinDir);
    utility::logf("\tDataDir: {}", DataDir);
    utility::logf("\tLogDir: {}", LogDir);
    utility::logf("\tVarDir: {}", VarDir);
}

utility::error NewConfig(const std::string& bin_dir, const std::string& data_dir, const std::string&,
                         const std::string&, const std::string& config_file, Config& out) {
    out = Config{};
    const utility::error read = utility::Deserialize(config_file, out);
    out.ConfigFile = config_file;
    out.BinDir = bin_dir;
    out.DataDir = data_dir;
    out.VarDir = data_dir + "/var";
    out.LogDir = out.VarDir + "/log";
    override_from("MERVOSS_TESMARQ_LOOKOUTD_ADDR", out.DaemonAddr);
    override_from("MERVOSS_TESMARQ_LOOKOUTD_APIKEY", out.APIKey);
    out.Dump();
    return read;
}

}  // namespace gsb
