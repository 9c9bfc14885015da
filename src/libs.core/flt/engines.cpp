#include "libs.core/flt/engines.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <spdlog/spdlog.h>

#include "include.core/utility/text/text.hpp"
#include "libs.core/adult/adapter.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/ads/adapt.hpp"
#include "libs.core/ads/kernel.hpp"
#include "libs.core/ads/tlds.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/app/loader.hpp"
#include "libs.core/av/client/client.hpp"
#include "libs.core/blacklist/blacklist.hpp"
#include "libs.core/br/gray/engine.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/cats/txt.hpp"
#include "libs.core/content/contents.hpp"
#include "libs.core/geoip/geoip.hpp"
#include "libs.core/gsb/checker.hpp"
#include "libs.core/text_classifier/classifier.hpp"
#include "libs.core/text_classifier/definitions.hpp"

namespace flt {

namespace {

// The heuristics text is matched in lower case (the request head's host, URL and Referer): its
// words are lower-cased as they are loaded, so "POKERWIN" in a list and in a URL both count.
class lowered_words final : public adult::phrases::iloader {
public:
    explicit lowered_words(std::shared_ptr<adult::phrases::iloader> source) : source_(std::move(source)) {}
    bool next(adult::phrases::element& out) override {
        if (!source_->next(out)) return false;
        for (auto& word : out.words) utility::text::ascii_lower_in_place(word);
        return true;
    }

private:
    std::shared_ptr<adult::phrases::iloader> source_;
};

bool exists(const std::string& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::filesystem::filesystem_error("exists", path, ec);
    return found;
}

std::shared_ptr<text_classifier::iclassifier> dynamic_classifiers(const cfg::dynamic_engine& dynamic) {
    std::map<std::string, std::shared_ptr<text_classifier::iloader>> loaders;
    for (const auto& name : dynamic.classifiers) {
        const auto path = (std::filesystem::path(dynamic.folder) / (name + ".dat")).string();
        if (!exists(path))
            throw std::runtime_error("dynamic_classifiers - '" + path + "' is not accessible or does not exist");
        // The definition files are stored scrambled.
        if (auto loader = text_classifier::loader_factory({path}, true)) loaders[name] = std::move(loader);
    }
    return text_classifier::classifier_factory(loaders, dynamic.token_proximity, dynamic.check_delimiters ? 1 : 0);
}

std::shared_ptr<::blacklist::imatcher> hash_list(const std::set<std::string>& paths) {
    return ::blacklist::engine_factory::construct(::blacklist::loader_factory::construct(paths));
}

// The two country tables: the path naming IPV6 is the IPv6 one.
std::shared_ptr<::geoip::engine> geoip_tables(const std::set<std::string>& paths) {
    if (paths.size() != 2) throw std::runtime_error("cannot create geoip engine, database array size is not 2");
    std::string v4, v6;
    for (const auto& path : paths) (path.size() >= 4 && path.find("IPV6") != std::string::npos ? v6 : v4) = path;
    if (v4.empty()) throw std::runtime_error("cannot create geoip engine, database v4 is empty");
    if (v6.empty()) throw std::runtime_error("cannot create geoip engine, database v6 is empty");
    return ::geoip::factory::get_engine(v4, v6);
}

// A list whose folder name repeats one already taken is left out; the generation is still built.
void report_duplicates(const char* module, const std::vector<ads::list_entry>& duplicates) {
    for (const auto& d : duplicates)
        spdlog::warn("engines - {} list {} at {} repeats a list id already taken and is skipped", module, d.id, d.path);
}

std::shared_ptr<ads::block::ikernel> url_lists(const cfg::easylist_engine& lists, const char* module,
                                               const std::string& prefix) {
    std::vector<ads::list_entry> duplicates;
    auto kernel = ads::block::easylist_tempdir_wrapper_factory(lists.temp_folder, prefix, lists.lists, &duplicates);
    report_duplicates(module, duplicates);
    return kernel;
}

// One entry per list, named, like the URL lists, by the whole name of the folder holding it.
std::shared_ptr<ads::hide::ikernel> hiding_lists(const cfg::easylist_engine& lists) {
    std::vector<ads::list_entry> entries;
    for (const auto& path : lists.lists) entries.push_back({ads::list_id_of(path), path});
    // Repeats are reported once, by the URL lists over the same paths.
    return ads::hide::kernel_factory(entries);
}

}  // namespace

std::shared_ptr<engines> engines_factory::construct(const cfg::engines_config& config) {
    auto bundle = std::make_shared<engines>();
    const auto& c = config.categories;
    bundle->categories = ::cats::detector_factory::construct(c.temp_folder, {c.database, c.manual, c.ai});
    bundle->gray = ::gray::engine_factory::construct(config.gray);
    bundle->apps = apps::factory(app::multi_loader_factory::construct(config.apps));
    if (!bundle->apps) throw std::runtime_error("cannot create apps engine");
    return bundle;
}

std::shared_ptr<engines> engines_factory::construct_all(const cfg::engines_config& config) {
    auto bundle = construct(config);
    bundle->adblock = url_lists(config.adblock, "adblock", "adblock_");
    bundle->privacy = url_lists(config.privacy, "privacy", "privacy_");
    bundle->adblock_hide = hiding_lists(config.adblock);
    bundle->privacy_hide = hiding_lists(config.privacy);
    if (!config.adapt.empty()) bundle->adapt = adb::adapt::engine_factory(config.adapt);
    bundle->tlds = tlds::tlds();
    if (!config.ctiru.empty()) bundle->ctiru = hash_list(config.ctiru);
    if (!config.files.empty()) bundle->contents = contents::stream_factory(*config.files.begin());
    if (!config.custom.empty()) {
        std::set<::cats::txt::list_file> lists;
        for (const auto& [format, path] : config.custom) lists.insert({format == "hosts" ? 2 : 1, path});
        bundle->custom = ::cats::txt::kernel_factory(lists);
    }
    if (!config.adult.weighted.empty())
        bundle->weighted = adult::phrases::matcher_factory(adult::phrases::loader_factory(config.adult.weighted), false);
    if (!config.adult.heuristics.empty()) {
        lowered_words source(adult::phrases::loader_factory(config.adult.heuristics));
        bundle->heuristics = std::make_shared<adult::phrases::matcher>(source, false);
    }
    if (!config.iwf.empty()) bundle->iwf = hash_list(config.iwf);
    if (!config.dynamic.classifiers.empty()) bundle->dynamic = dynamic_classifiers(config.dynamic);
    if (!config.safesearch.empty()) {
        std::vector<adult::adapter::element> elements;
        if (auto loader = adult::adapter::loader_factory({config.safesearch})) loader->take_elements(elements);
        bundle->safe_search = adult::adapter::engine_factory("safe_search", elements);
    }
    if (!config.geoip.empty()) bundle->geoip = geoip_tables(config.geoip);
    // The key only switches the client on: it is never sent. The lookup service listens on 127.0.0.1
    // when its address is empty, so the client asks there too.
    if (!config.gsb.api_key.empty()) {
        const auto& addr = config.gsb.daemon_addr;
        bundle->gsb =
            ::gsb::factory::create(addr.empty() ? "127.0.0.1" : addr, config.gsb.daemon_port, config.gsb.cache_clean);
        if (!bundle->gsb) throw std::runtime_error("cannot create safe browsing engine");
    }
    if (config.av.mode != 0) {
        bundle->av = ::av::client_factory::construct(config.av);
        if (!bundle->av) throw std::runtime_error("cannot create av engine");
    }
    return bundle;
}

}  // namespace flt
