#include "services/recats/config/config.hpp"

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/utility/json_record.hpp"

namespace recats::config {

void Ignored::Dump() const {
    utility::logf("Ignore domains visited less than: {} times", MinHits);
    utility::log_line("Ignored Categories:");
    for (const auto& c : Categories) utility::logf("  {}", c);
    utility::log_line("Ignored Domains:");
    for (const auto& d : Domains) utility::logf("  {}", d);
}

void Data::Dump() const {
    utility::log_line("Telemetry configuration:");
    utility::logf("  Enable            : {}", Enable ? "true" : "false");
    utility::logf("  CategoriesDir     : {}", CatsDir);
    utility::logf("  StatsDir          : {}", StatsDir);
    utility::logf("  RecatsDir         : {}", RecatsDir);
    utility::logf("  Categorize Limit  : {} unknown domains", Limit);
    utility::logf("  Categorize Unknowns of Last : {} days", LastDays);
    utility::logf("  Recategorize Unknowns After : {} days", HoldDays);
    utility::logf("  Confidence        : {:.6f}", Confidence);
    Ignore.Dump();
    OpenAI.Dump();
}

utility::error Data::Check() const {
    if (RecatsDir.empty()) return utility::error("recats_dir cannot be empty");
    if (Enable && CatsDir.empty()) return utility::error("cats_dir cannot be empty");
    if (Enable && StatsDir.empty()) return utility::error("stats_dir cannot be empty");
    return {};
}

utility::error LoadConfig(const std::string& path, Data& out) {
    Data d;
    if (auto e = utility::Deserialize(path, d)) return e;
    d.StatsDir = utility::expand_program_data_folder(d.StatsDir);
    d.RecatsDir = utility::expand_program_data_folder(d.RecatsDir);
    d.CatsDir = utility::expand_program_data_folder(d.CatsDir);
    out = std::move(d);
    return {};
}

}  // namespace recats::config
