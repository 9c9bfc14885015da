#pragma once
// The settings of the re-categorizer, read from the top level of its JSON configuration file.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/recats/detector/detector.hpp"

namespace recats::config {

struct Ignored {
    std::uint64_t MinHits = 0;            // fewest visits a day for a domain to be considered
    std::vector<std::string> Categories;  // withheld from the model's choices
    std::vector<std::string> Domains;     // never asked about; ".x.org" stands for every name ending so

    template <class V> void visit(V& v) {
        v("min_hits", MinHits);
        v("categories", Categories);
        v("domains", Domains);
    }
    void Dump() const;
};

struct Data {
    bool Enable = false;
    std::string CatsDir;
    std::string StatsDir;
    std::string RecatsDir;
    std::uint64_t Limit = 0;     // most calls to the AI service in one run
    std::int64_t LastDays = 0;   // recent days collected
    std::int64_t HoldDays = 0;   // days a domain stays on hold; negative counts as 1
    float Confidence = 0;        // lowest accepted confidence
    detector::OpenAiConfig OpenAI;
    Ignored Ignore;

    template <class V> void visit(V& v) {
        v("enable", Enable);
        v("cats_dir", CatsDir);
        v("stats_dir", StatsDir);
        v("recats_dir", RecatsDir);
        v("limit", Limit);
        v("last_days", LastDays);
        v("hold_days", HoldDays);
        v("confidence", Confidence);
        v("openai", OpenAI);
        v("ignore", Ignore);
    }
    // The settings as read, the key masked.
    void Dump() const;
    // An empty `recats_dir` (the lock folder) fails always; an empty `cats_dir` or `stats_dir` when
    // the action is enabled, since either would name the working folder.
    utility::error Check() const;
};

// Reads the file and expands "%ProgramData%" in the three folders.
utility::error LoadConfig(const std::string& path, Data& out);

}  // namespace recats::config
