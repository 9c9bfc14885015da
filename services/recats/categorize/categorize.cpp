#include "services/recats/categorize/categorize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>

#include "include.core/utility/log/log.hpp"
#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"
#include "services/cats/utils/utils.hpp"
#include "services/utility/suffixes.hpp"

namespace recats::categorize {

namespace {

std::vector<std::string> names_of(const std::string& domain, bool exactly) {
    if (exactly) return {domain};
    return utils::SplitDomainName(domain);
}

// Creates one level when missing.
utility::error ensure_folder(const std::string& path) {
    if (utility::folder_exists(path)) return {};
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return utility::os_error("mkdir", path, errno);
    return {};
}

std::string join(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

// The same local clock time that many calendar days later.
utility::time_point add_days(const utility::time_point& t, std::int64_t days) {
    std::time_t s = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    localtime_r(&s, &tm);
    tm.tm_mday += static_cast<int>(std::clamp<std::int64_t>(days, -1000000, 1000000));
    tm.tm_isdst = -1;
    utility::time_point out = t;
    out.seconds = static_cast<std::int64_t>(std::mktime(&tm));
    return out;
}

bool before(const utility::time_point& a, const utility::time_point& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

}  // namespace

std::string BracketList(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ' ';
        out += names[i];
    }
    return out + "]";
}

bool EngineCategories::Analyze(const std::string& domain, std::string& text) const {
    for (const auto& name : names_of(domain, matchExactly)) {
        const auto v = Searcher.Search(name);
        if (v.Categories == 0) continue;
        text = v.ID + " detected " + name + " as " + BracketList(utils::CategoryToStrings(v.Categories));
        return true;
    }
    return false;
}

utility::error NewEngineCategories(const std::string& folder, bool matchExactly, EngineCategories& out) {
    EngineCategories e;
    if (auto err = csvfolder::NewSearcher(folder, "categories_default", e.Searcher)) return err;
    e.matchExactly = matchExactly;
    out = std::move(e);
    return {};
}

bool EngineRecategorized::Analyze(const std::string& domain, std::string& text) const {
    for (const auto& name : names_of(domain, matchExactly)) {
        const auto r = Store.Find(name);
        if (!r) continue;
        text = r->Name + " detected " + name + ", categories " + BracketList(r->Categories) + ", reason " + r->Comment;
        return true;
    }
    return false;
}

utility::error NewEngineRecategorized(const std::string& folder, bool matchExactly, EngineRecategorized& out) {
    EngineRecategorized e;
    if (auto err = ensure_folder(folder)) return err;
    if (auto err = refolder::LoadSearcher(folder, "categories_ai", e.Store)) return err;
    e.matchExactly = matchExactly;
    out = std::move(e);
    return {};
}

bool Holder::Find(const std::string& domain) {
    const auto r = Store.Find(domain);
    if (!r) return false;
    if (!before(add_days(r->Date, holdDays), Now())) return true;
    Store.Remove(domain);
    return false;
}

utility::error NewHolder(const std::string& folder, std::int64_t hold_days, Holder& out) {
    Holder h;
    if (auto err = ensure_folder(folder)) return err;
    if (auto err = refolder::LoadSearcher(folder, "on_hold", h.Store)) return err;
    h.holdDays = hold_days < 0 ? 1 : hold_days;
    out = std::move(h);
    return {};
}

utility::error ListFiles(const std::string& folder, std::vector<std::string>& out) {
    static const std::regex day(R"(^(\d\d\d\d)-(\d\d)-(\d\d)\.json$)");
    std::error_code ec;
    std::vector<std::string> files;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        std::error_code kind;
        if (!it->is_regular_file(kind) || !std::regex_match(name, day)) continue;
        files.push_back(join(folder, name));
    }
    if (ec) return utility::error("cannot list " + folder + ": " + ec.message());
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    out = std::move(files);
    return {};
}

utility::error LoadFile(const std::string& path, std::vector<collector::Domain>& out) {
    std::string text;
    if (auto e = utility::read_whole_file(path, text)) return e;
    std::vector<collector::Domain> list;
    if (auto e = utility::from_json(text, list)) return utility::error("cannot load " + path + ": " + e.text());
    out = std::move(list);
    return {};
}

utility::error NewCategorizer(const config::Data& settings, Categorizer& out, std::unique_ptr<detector::AiDetector> ai) {
    Categorizer c;
    c.Settings = settings;
    if (auto e = NewEngineCategories(settings.CatsDir, false, c.Categories)) return e;
    if (auto e = NewEngineRecategorized(join(settings.RecatsDir, "categorized"), false, c.Recategorized)) return e;
    if (auto e = NewHolder(join(settings.RecatsDir, "on_hold"), settings.HoldDays, c.Hold)) return e;
    if (!ai) ai = detector::NewOpenAiDetector(settings.OpenAI, settings.Ignore.Categories);
    c.Detector.Detectors.push_back(std::move(ai));
    c.spent = 0;
    out = std::move(c);
    return {};
}

utility::error Categorizer::save() {
    if (auto e = refolder::SaveSearcher(Hold.Store)) return e;
    return refolder::SaveSearcher(Recategorized.Store);
}

utility::error Categorizer::Categorize() {
    Hold.Now = Now;
    const std::string folder = join(Settings.RecatsDir, "non_categorized");
    if (auto e = ensure_folder(folder)) return e;
    if (auto e = utility::recreate_folder(folder)) return e;
    collector::Collector col;
    if (auto e = collector::NewCollector(Settings.StatsDir, Settings.Ignore.MinHits, Settings.Ignore.Domains,
                                         static_cast<std::uint64_t>(Settings.LastDays), col))
        return e;
    if (auto e = col.Collect(folder)) return e;
    std::vector<std::string> files;
    if (auto e = ListFiles(folder, files)) return e;
    for (const auto& f : files) {
        if (auto e = processFile(f)) {
            // What was answered before the failure is kept: those calls were made and paid for.
            if (auto s = save()) return utility::error(e.text() + " (and saving the verdicts failed: " + s.text() + ")");
            return e;
        }
    }
    return save();
}

utility::error Categorizer::processFile(const std::string& path) {
    std::vector<collector::Domain> list;
    if (auto e = LoadFile(path, list)) return e;
    utility::logf("processing collected file {} with {} unknown domains ...", path, list.size());
    for (const auto& d : list) {
        if (static_cast<std::uint64_t>(spent) >= Settings.Limit) {
            utility::logf("OpenAI API limit is reached ({} >= {})", spent, Settings.Limit);
            break;
        }
        bool sent = false;
        if (auto e = processDomain(d.Name, d.Hits, sent)) return e;
        if (sent) {
            ++spent;
            if ((spent + 1) % 10 == 0) utility::logf("called OpenAI API {} times of {}", spent, Settings.Limit);
        }
    }
    return {};
}

utility::error Categorizer::processDomain(const std::string& name, std::uint64_t hits, bool& sent) {
    std::string domain;
    if (!utility::registrable_domain(utility::text::to_lower(name), domain)) {
        utility::logf("  SKIPPED {}: cannot extract the public suffix: {} has no registrable domain", name, name);
        return {};
    }
    // Only names the service can be asked about and the stores can keep a verdict for.
    if (!detector::IsLdhName(domain) || !refolder::ValidLabel(utils::ParseTopLevelDomain(domain))) {
        utility::logf("  SKIPPED {}: not a host name", name);
        return {};
    }
    if (auto reason = shouldSkip(domain, hits)) {
        utility::logf("  {}", *reason);
        return {};
    }
    sent = true;
    return categorizeDomain(domain, name);
}

std::optional<std::string> Categorizer::shouldSkip(const std::string& domain, std::uint64_t hits) {
    std::string text;
    if (Categories.Analyze(domain, text)) return "CATEGORIZED_BY_DEFAULT " + domain + ": " + text;
    if (Recategorized.Analyze(domain, text)) return "ALREADY_AI_CATEGORIZED " + domain + ": " + text;
    if (Hold.Find(domain)) return "STILL_ON_HOLD " + domain;
    for (const auto& entry : Settings.Ignore.Domains) {
        const bool suffix = !entry.empty() && entry[0] == '.' && domain.size() >= entry.size() &&
                            domain.compare(domain.size() - entry.size(), entry.size(), entry) == 0;
        if (entry == domain || suffix) return "IGNORED " + domain;
    }
    if (hits < Settings.Ignore.MinHits)
        return "SKIPPED " + domain + ": too small number of visits " + std::to_string(hits) + " < " +
               std::to_string(Settings.Ignore.MinHits);
    return std::nullopt;
}

utility::error Categorizer::categorizeDomain(const std::string& domain, const std::string& name) {
    detector::Verdict v;
    if (auto e = Detector.Detect(domain, v)) return e;
    refile::Domain record;
    record.Name = domain;
    record.Categories = v.Categories;
    record.Confidence = v.Confidence;
    record.Comment = v.Why;
    record.Date = Now();
    const bool hold = v.Confidence < Settings.Confidence || v.Categories.empty();
    utility::logf("  {} {}: detected {}, confidence {:.2f}, categories: {}, reason {}",
                  hold ? "PUT_ON_HOLD" : "AI_CATEGORIZED", name, domain, v.Confidence, BracketList(v.Categories),
                  v.Why);
    return hold ? Hold.Store.Add(std::move(record)) : Recategorized.Store.Add(std::move(record));
}

utility::error NewPurger(const config::Data& settings, Purger& out) {
    Purger p;
    p.Settings = settings;
    if (auto e = csvfolder::NewSearcher(settings.CatsDir, "default_db_purger", p.Searcher)) return e;
    out = std::move(p);
    return {};
}

void Purger::Purge() {
    for (const char* sub : {"categorized", "on_hold"}) {
        const std::string folder = join(Settings.RecatsDir, sub);
        if (!utility::folder_exists(folder)) continue;
        std::vector<std::string> labels;
        if (refolder::EnumerateFiles(folder, labels)) continue;
        for (const auto& label : labels) {
            if (label == "index") continue;
            const std::string file = join(folder, label + ".json");
            if (utility::file_exists(file)) purgeFile(file);
        }
    }
}

void Purger::purgeFile(const std::string& file) {
    std::vector<refile::Domain> records;
    if (refile::LoadDomains(file, records)) return;
    std::vector<refile::Domain> kept;
    std::uint64_t dropped = 0;
    for (auto& r : records) {
        const auto v = Searcher.Search(r.Name);
        if (v.Categories != 0) {
            ++dropped;
            utility::logf("  purging domain {} as it is now categorized by default db as {} ...", r.Name,
                          BracketList(utils::CategoryToStrings(v.Categories)));
            continue;
        }
        kept.push_back(std::move(r));
    }
    if (dropped == 0) return;
    // Written beside and renamed over the file, so the file is whole at every moment. A file that
    // could not be rewritten still holds its verdicts: they are not counted as purged.
    const std::string next = file + ".new";
    std::remove(next.c_str());
    utility::error e = utility::write_file(next, utility::to_json(kept));
    if (!e) e = utility::replace_file(next, file);
    if (e) {
        utility::logf("  cannot purge {}: {}", file, e.text());
        std::remove(next.c_str());
        return;
    }
    purgedCount += dropped;
}

}  // namespace recats::categorize
