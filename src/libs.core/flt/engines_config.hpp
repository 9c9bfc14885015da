#pragma once
// The engines configuration: every data file and setting the engines of one generation load. Paths are
// narrow strings; sets are ordered byte-wise. An emptied part means that no engine is built for it.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace flt::cfg {

// One element of a definition list: the folder of its data under var/spool/<module>/, and its kind.
struct definition {
    std::string id;
    std::string format;
};

struct easylist_engine {
    std::set<std::string> lists;  // var/spool/<module>/<id>/easylist, existing files only
    std::string temp_folder;      // var/temp
};

struct categories_engine {
    std::string database;  // var/spool/categories
    std::string ai;        // var/spool/categories_ai
    std::string manual;    // var/spool/categories_manual
    std::string temp_folder;
};

struct dynamic_engine {
    std::set<std::string> classifiers;
    bool check_delimiters = true;
    std::int32_t token_proximity = 4;
    std::string folder;  // var/spool/categories_dynamic
};

struct adult_engine {
    std::set<std::string> weighted;    // var/spool/adult/weighted.json
    std::set<std::string> heuristics;  // var/spool/adult/heuristics.json
};

struct gray_engine {
    std::map<std::string, std::string> tokens;  // token value -> token name
    bool strip_www = true;
    bool include_children = true;
    bool include_referer = false;
    std::int64_t cache_duration = 900;  // seconds
};

struct gsb_engine {
    std::string api_key;  // only whether it is empty matters: it is never sent
    std::string daemon_addr = "127.0.0.1";
    std::int64_t daemon_port = 18890;
    std::int32_t cache_clean = 600;
};

struct av_engine {
    std::string temp_folder;
    std::uint64_t mode = 0;  // 0: no antivirus client
    std::string socket_folder;  // var/run/rpc, the service's endpoint folder
};

struct engines_config {
    easylist_engine adblock;
    easylist_engine privacy;
    std::string adapt;                                     // var/spool/adapt
    std::set<std::string> geoip;                           // the IPv4 and the IPv6 country table
    categories_engine categories;
    std::set<std::pair<std::string, std::string>> custom;  // (format, path of the list file)
    dynamic_engine dynamic;
    std::set<std::string> files;  // var/spool/files/contents.json
    adult_engine adult;
    std::string safesearch;       // var/spool/adult/safesearch.json
    std::set<std::string> iwf;    // var/spool/iwf/iwflist.dat
    std::set<std::string> ctiru;  // var/spool/ctiru/ctiru.dat
    gray_engine gray;
    gsb_engine gsb;
    av_engine av;
    std::set<std::string> apps;  // application definition folders
};

// Reads the engine settings files of etc and resolves the definition lists against the data under
// var/spool, at every build of the engines; the first part that fails ends the load with its error.
struct factory {
    static engines_config load(const std::string& etc, const std::string& var);
};

}  // namespace flt::cfg
