#include "services/traffic/config/collector.hpp"

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/utility/json_record.hpp"

namespace config {

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

}  // namespace

void History::Dump() const {
    utility::log_line("  History:");
    utility::logf("    Enable: {}", tf(Enable));
    utility::logf("    RetentionDays: {}", RetentionDays);
}

void Realtime::Dump() const {
    utility::log_line("  Realtime:");
    utility::logf("    BufferSize: {} bytes", BufferSize);
    utility::logf("    SecondsCount: {} sec", SecondsCount);
    utility::logf("    RefreshInterval: {} sec", RefreshInterval);
    utility::logf("    ApplyIgnore: {}", tf(ApplyIgnore));
}

void Ignore::Dump() const {
    std::string codes;
    for (auto c : HttpResponseStatusCodes) {
        if (!codes.empty()) codes += ',';
        codes += std::to_string(c);
    }
    utility::log_line("  Ignore:");
    utility::logf("    HttpResponseStatusCodes: {}", codes);
    utility::logf("    HttpSchemes: {}", join(HttpSchemes));
    utility::logf("    Users: {}", join(Users));
    utility::logf("    Policies: {}", join(Policies));
    utility::logf("    IpAddresses: {}", join(IpAddresses));
    utility::logf("    Modules: {}", join(Modules));
    utility::logf("    Domains: {}", join(Domains));
    utility::logf("    Strings: {}", join(Strings));
    utility::logf("    Errors / AbortedTrasactions: {}", tf(Errors.AbortedTrasactions));
    utility::logf("    Errors / InvalidRequests: {}", tf(Errors.InvalidRequests));
}

void Collector::Dump() const {
    utility::log_line("Collector configuration:");
    utility::logf("  StatsDir : {}", StatsDir);
    utility::logf("  Dialect  : {}", Dialect);
    for (const auto& d : LogDirs) utility::logf("  LogDir   : {}", d);
    history.Dump();
    realtime.Dump();
    ignore.Dump();
}

utility::error LoadCollector(const std::string& path, Collector& out) {
    Collector c;
    if (auto e = utility::Deserialize(path, c)) return e;
    c.StatsDir = utility::expand_program_data_folder(c.StatsDir);
    c.LogDirs = utility::expand_program_data_folders(c.LogDirs);
    out = std::move(c);
    return {};
}

}  // namespace config
