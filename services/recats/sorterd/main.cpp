// sorterd: asks an AI model for the categories of frequently visited domains the installed category
// database does not know, keeps the answers as JSON category files and tells the caller by the exit
// code whether the proxy has to reload its categories.
#include <chrono>
#include <string>

#include "include.core/utility/log/log.hpp"
#include "services/recats/categorize/categorize.hpp"
#include "services/recats/config/config.hpp"
#include "services/single/single.hpp"
#include "services/utility/program.hpp"

namespace {

utility::error run_categorize(const recats::config::Data& c, bool& need_reload) {
    const auto start = std::chrono::steady_clock::now();
    utility::log_line("Running categorize action...");
    single::Single lock;
    if (auto e = single::prevent_parallel_run("recats.categorize", c.RecatsDir, lock)) {
        utility::log_line("Another categorize action is probably running, exiting...");
        return e;
    }
    if (!c.Enable) {
        utility::log_line("Categorize is disabled, nothing to do.");
        return {};
    }
    if (auto e = c.Check()) return e;
    std::uint64_t purged = 0;
    {
        // Released before the categorizer loads its own copy of the database.
        recats::categorize::Purger purger;
        if (auto e = recats::categorize::NewPurger(c, purger)) {
            utility::logf("cannot create purger, ignoring error {}", e.text());
        } else {
            purger.Purge();
            purged = purger.purgedCount;
        }
    }
    recats::categorize::Categorizer categorizer;
    if (auto e = recats::categorize::NewCategorizer(c, categorizer)) return e;
    if (auto e = categorizer.Categorize()) return e;
    need_reload = categorizer.spent > 0 || purged > 0;
    utility::logf("Categorize action finished successfully, took {:.2f} seconds, needReload is {}",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  need_reload ? "true" : "false");
    return {};
}

utility::error run(const utility::ActionArgs& args, bool& need_reload) {
    recats::config::Data c;
    if (auto e = recats::config::LoadConfig(args.ConfigFile, c)) return e;
    c.Dump();
    // The lock folder must be named before anything else runs.
    if (c.RecatsDir.empty()) return utility::error("recats_dir cannot be empty");
    if (args.Action == "categorize") return run_categorize(c, need_reload);
    return utility::error("Cannot determine action based on " + args.Action);
}

}  // namespace

int main(int argc, char** argv) {
    bool need_reload = false;
    return utility::run_one_shot(
        argc, argv,
        {"sorterd", "AI Domain Recategorizer", "only categorize for now",
         [&](const utility::ActionArgs& args) { return run(args, need_reload); }, [&] {
             if (need_reload) {
                 utility::log_line("AI Domain Recategorizer is completed successfully, some domains were categorized, "
                                   "need to reload the ICAP services");
                 return 10;
             }
             utility::log_line(
                 "AI Domain Recategorizer is completed successfully, no domains were categorized, doing nothing");
             return 0;
         }});
}
