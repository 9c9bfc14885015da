#include "services/updates/config/config.hpp"

#include <cstdlib>
#include <random>
#include <thread>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/utility/json_record.hpp"

namespace config {

namespace testing {
std::function<void(std::chrono::minutes)>* sleeper = nullptr;
}

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

void Data::Dump() const {
    using utility::log_line;
    using utility::logf;
    log_line("Configuration:");
    logf("    Product      : {}", Product);
    logf("    BinDir       : {}", BinDir);
    logf("    DataDir      : {}", DataDir);
    logf("    TempDir      : {}", TempDir);
    log_line("Module Params:");
    logf("    Debug       : {}", tf(params.Debug));
    logf("    RandomDelay : {}", params.RandomDelay);
    const auto& r = params.runners;
    log_line("    CcaDb:");
    logf("        Enable : {}", tf(r.CcaDb.Enable));
    const std::pair<const char*, const Runner*> rest[] = {
        {"    Privacy:", &r.Privacy},       {"    Apps:", &r.Apps},   {"    Categories:", &r.Categories},
        {"    CustomCategories:", &r.CustomCategories}, {"    AdBlock:", &r.AdBlock}, {"    GeoIp:", &r.GeoIp},
        {"    Iwf:", &r.Iwf},               {"    Ctiru:", &r.Ctiru}};
    for (const auto& [title, runner] : rest) {
        log_line(title);
        logf("        Enable: {}", tf(runner->Enable));
    }
}

utility::error NewConfig(const build::Build& b, const install::Folders& folders, Data& out) {
    out = Data{};
    out.Product = folders.Product;
    out.Build = b;
    out.BinDir = folders.BinDir;
    out.DataDir = folders.DataDir;
    out.TempDir = folders.DataDir + "/var/temp";
    const std::string path = folders.DataDir + "/etc/updater.json";
    if (!utility::file_exists(path)) return utility::error("cannot find config file: " + path);
    if (auto e = utility::Deserialize(path, out.params)) return e;
    out.Dump();
    return {};
}

std::int64_t random_delay(std::int64_t minutes) {
    const char* skip = std::getenv("MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY");
    if ((skip && *skip) || minutes == 0) return -1;
    // Taken as unsigned: negative values are huge and end at the cap as well.
    std::uint64_t n = static_cast<std::uint64_t>(minutes);
    if (n > 10) n = 10;
    std::mt19937_64 generator(std::random_device{}());
    const auto r = static_cast<std::int64_t>(std::uniform_int_distribution<std::uint64_t>(0, n - 1)(generator));
    utility::logf("Updater is sleeping for random {} minutes...", r);
    if (testing::sleeper) {
        (*testing::sleeper)(std::chrono::minutes(r));
    } else if (r > 0) {
        std::this_thread::sleep_for(std::chrono::minutes(r));
    }
    return r;
}

}  // namespace config
