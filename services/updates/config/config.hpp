#pragma once
// The updater's run configuration: the installation it serves and etc/updater.json, read once and
// shared read-only by every module of the run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/files/error.hpp"
#include "services/build/build.hpp"
#include "services/install/folders.hpp"

namespace config {

struct Runner {
    bool Enable = false;
    template <class V> void visit(V& v) { v("enable", Enable); }
};

// One record per module, in the order of the settings file.
struct Runners {
    Runner CcaDb, Privacy, Apps, Categories, CustomCategories, AdBlock, GeoIp, Iwf, Ctiru;
    template <class V> void visit(V& v) {
        v("ccadb", CcaDb);
        v("privacy", Privacy);
        v("apps", Apps);
        v("categories", Categories);
        v("custom_categories", CustomCategories);
        v("adblock", AdBlock);
        v("geoip", GeoIp);
        v("iwf", Iwf);
        v("ctiru", Ctiru);
    }
};

struct Params {
    bool Debug = false;
    std::int64_t RandomDelay = 0;  // minutes
    Runners runners;
    template <class V> void visit(V& v) {
        v("debug", Debug);
        v("random_delay", RandomDelay);
        v("runners", runners);
    }
};

struct Data {
    std::string Product;
    build::Build Build;
    std::string BinDir;
    std::string DataDir;
    std::string TempDir;
    Params params;

    // The configuration as log lines.
    void Dump() const;
};

// Reads <DataDir>/etc/updater.json; a missing file is "cannot find config file: <path>".
utility::error NewConfig(const build::Build& b, const install::Folders& folders, Data& out);

// The random start delay: none when `minutes` is 0 or MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY is set,
// else a whole number of minutes drawn from [0, min(minutes, 10)) (negative values count as 10),
// logged and slept. Gives the minutes drawn, or -1 when there was no delay.
std::int64_t random_delay(std::int64_t minutes);

namespace testing {
// Replaces the sleep of random_delay (nullptr restores it).
extern std::function<void(std::chrono::minutes)>* sleeper;
}

}  // namespace config
