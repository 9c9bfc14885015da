#include "libs.core/flt/engines.hpp"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include "libs.core/adult/adapter.hpp"
#include "libs.core/adult/phrases.hpp"
#include "libs.core/ads/tlds.hpp"
#include "libs.core/blacklist/blacklist.hpp"
#include "libs.core/content/contents.hpp"
#include "libs.core/geoip/geoip.hpp"
#include "libs.core/text_classifier/classifier.hpp"
#include "libs.core/text_classifier/definitions.hpp"

namespace flt {

namespace {

std::string join(const std::string& base, std::initializer_list<const char*> parts) {
    std::filesystem::path p(base);
    for (const char* part : parts) p /= part;
    return p.string();
}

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

std::shared_ptr<blacklist::imatcher> hash_list(const std::set<std::string>& paths) {
    return blacklist::engine_factory::construct(blacklist::loader_factory::construct(paths));
}

// The two country tables: the path naming IPV6 is the IPv6 one.
std::shared_ptr<geoip::engine> geoip_tables(const std::set<std::string>& paths) {
    if (paths.size() != 2) throw std::runtime_error("cannot create geoip engine, database array size is not 2");
    std::string v4, v6;
    for (const auto& path : paths) (path.size() >= 4 && path.find("IPV6") != std::string::npos ? v6 : v4) = path;
    if (v4.empty()) throw std::runtime_error("cannot create geoip engine, database v4 is empty");
    if (v6.empty()) throw std::runtime_error("cannot create geoip engine, database v6 is empty");
    return geoip::factory::get_engine(v4, v6);
}

}  // namespace

// Provisional: the settings files and definition lists are not read yet; the record holds the initial
// values and the locations that follow from the two folders alone, so every list and setting is empty.
cfg::engines_config cfg::factory::load(const std::string& /*etc*/, const std::string& var) {
    engines_config c;
    const auto temp = join(var, {"temp"});
    c.adblock.temp_folder = temp;
    c.privacy.temp_folder = temp;
    c.adapt = join(var, {"spool", "adapt"});
    c.categories.database = join(var, {"spool", "categories"});
    c.categories.ai = join(var, {"spool", "categories_ai"});
    c.categories.manual = join(var, {"spool", "categories_manual"});
    c.categories.temp_folder = temp;
    c.dynamic.folder = join(var, {"spool", "categories_dynamic"});
    c.adult.weighted.insert(join(var, {"spool", "adult", "weighted.json"}));
    c.adult.heuristics.insert(join(var, {"spool", "adult", "heuristics.json"}));
    c.safesearch = join(var, {"spool", "adult", "safesearch.json"});
    c.av.temp_folder = temp;
    return c;
}

std::shared_ptr<engines> engines_factory::construct(const cfg::engines_config&) { return std::make_shared<engines>(); }

std::shared_ptr<engines> engines_factory::construct_all(const cfg::engines_config& config) {
    auto bundle = construct(config);
    bundle->tlds = tlds::tlds();
    if (!config.ctiru.empty()) bundle->ctiru = hash_list(config.ctiru);
    if (!config.files.empty()) bundle->contents = contents::stream_factory(*config.files.begin());
    if (!config.adult.weighted.empty())
        bundle->weighted = adult::phrases::matcher_factory(adult::phrases::loader_factory(config.adult.weighted), false);
    if (!config.adult.heuristics.empty())
        bundle->heuristics =
            adult::phrases::matcher_factory(adult::phrases::loader_factory(config.adult.heuristics), false);
    if (!config.iwf.empty()) bundle->iwf = hash_list(config.iwf);
    if (!config.dynamic.classifiers.empty()) bundle->dynamic = dynamic_classifiers(config.dynamic);
    if (!config.safesearch.empty()) {
        std::vector<adult::adapter::element> elements;
        if (auto loader = adult::adapter::loader_factory({config.safesearch})) loader->take_elements(elements);
        bundle->safe_search = adult::adapter::engine_factory("safe_search", elements);
    }
    if (!config.geoip.empty()) bundle->geoip = geoip_tables(config.geoip);
    return bundle;
}

}  // namespace flt
