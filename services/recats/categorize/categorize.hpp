#pragma once
// The categorization pass of the re-categorizer: rebuilds the work lists of uncategorized domains,
// skips every domain already known, held, ignored or rarely visited, asks the AI detector about the
// rest up to the run's limit and files each answer as accepted (`categorized`) or held (`on_hold`).
// Also the purger that drops stored verdicts the default category database now covers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/cats/csvfolder/csvfolder.hpp"
#include "services/cats/refolder/refolder.hpp"
#include "services/recats/collector/collector.hpp"
#include "services/recats/config/config.hpp"
#include "services/recats/detector/detector.hpp"
#include "services/utility/json_record.hpp"

namespace recats::categorize {

using Clock = std::function<utility::time_point()>;

// The installed category database; parents are tried unless matchExactly.
struct EngineCategories {
    csvfolder::Searcher Searcher;
    bool matchExactly = false;
    // The first name with a nonzero mask: "<id> detected <name> as [<categories>]".
    bool Analyze(const std::string& domain, std::string& text) const;
};
utility::error NewEngineCategories(const std::string& folder, bool matchExactly, EngineCategories& out);

// The accepted verdicts; parents are tried unless matchExactly.
struct EngineRecategorized {
    refolder::Searcher Store;
    bool matchExactly = false;
    bool Analyze(const std::string& domain, std::string& text) const;
};
utility::error NewEngineRecategorized(const std::string& folder, bool matchExactly, EngineRecategorized& out);

// The domains on hold. A record older than its hold period is dropped (in memory) when looked up.
struct Holder {
    refolder::Searcher Store;
    std::int64_t holdDays = 1;
    Clock Now = utility::time_point::now;
    // True while the domain's record is on hold.
    bool Find(const std::string& domain);
};
utility::error NewHolder(const std::string& folder, std::int64_t hold_days, Holder& out);

// The work lists of a folder (`YYYY-MM-DD.json`), as full paths, oldest first.
utility::error ListFiles(const std::string& folder, std::vector<std::string>& out);
utility::error LoadFile(const std::string& path, std::vector<collector::Domain>& out);

// "[a b c]".
std::string BracketList(const std::vector<std::string>& names);

struct Categorizer {
    config::Data Settings;
    EngineCategories Categories;
    EngineRecategorized Recategorized;
    Holder Hold;
    detector::Detector Detector;
    std::int64_t spent = 0;  // answered calls of this run
    Clock Now = utility::time_point::now;

    // The whole pass. Verdicts gathered before a failure are saved before it is returned.
    utility::error Categorize();

private:
    utility::error processFile(const std::string& path);
    utility::error processDomain(const std::string& name, std::uint64_t hits, bool& sent);
    std::optional<std::string> shouldSkip(const std::string& domain, std::uint64_t hits);
    utility::error categorizeDomain(const std::string& domain, const std::string& name);
    utility::error save();
};

// Loads the stores (creating `categorized` and `on_hold` when missing) and sets up the detector: the
// given one, or the OpenAI detector of the settings when none is given.
utility::error NewCategorizer(const config::Data& settings, Categorizer& out,
                              std::unique_ptr<detector::AiDetector> ai = nullptr);

struct Purger {
    config::Data Settings;
    csvfolder::Searcher Searcher;
    std::uint64_t purgedCount = 0;

    // Drops every stored verdict whose exact domain the database knows; failures end only the file
    // or folder they concern.
    void Purge();

private:
    void purgeFile(const std::string& file);
};
utility::error NewPurger(const config::Data& settings, Purger& out);

}  // namespace recats::categorize
