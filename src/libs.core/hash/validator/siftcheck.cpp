#include "libs.core/hash/validator/siftcheck.hpp"

#include <exception>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "include.core/utility/cli/flags.hpp"
#include "libs.core/blacklist/blacklist.hpp"

namespace hash::validator {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed(const std::string& s) {
    std::size_t first = 0, last = s.size();
    while (first < last && is_space(s[first])) ++first;
    while (last > first && is_space(s[last - 1])) --last;
    return s.substr(first, last - first);
}

std::string info_of(const std::string& entry, const blacklist::result& r) {
    return "domain: " + entry + ", result: matched:   " + (r.found ? "true" : "false") + ", entry_id:  " + r.digest;
}

}  // namespace

namespace {

utility::cli::flag_set siftcheck_flags() {
    utility::cli::flag_set flags("siftcheck");
    flags.add("definitions-sha256", "path");
    flags.add("urls-found", "path to file with entries to be found");
    flags.add("urls-not-found", "path to file with entries NOT to be found");
    return flags;
}

validate_args args_of(const utility::cli::flag_set& flags) {
    if (!flags.given("definitions-sha256")) throw std::invalid_argument("required option is missing");
    return validate_args{flags.get("definitions-sha256"), flags.get("urls-found"), flags.get("urls-not-found")};
}

}  // namespace

validate_args parse_options(int argc, const char* const* argv) {
    auto flags = siftcheck_flags();
    flags.parse_long(argc, argv);
    return args_of(flags);
}

std::vector<std::string> load_entries(const std::string& path) {
    // A list that was asked for and cannot be read must not pass as an empty one: the file would then
    // be installed unchecked.
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open list file " + path);
    std::vector<std::string> entries;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        entries.push_back(trimmed(line));
    }
    // A folder opens but cannot be read; so does a file on a failing disk.
    if (in.bad()) throw std::runtime_error("cannot open list file " + path);
    return entries;
}

void check_entries(const blacklist::imatcher& matcher, const std::vector<std::string>& entries, bool expected) {
    for (const auto& entry : entries) {
        const blacklist::result r = matcher.match(entry);
        if (r.found == expected) continue;
        if (expected) throw std::runtime_error("unexpected verdict - should_detect but could not; info: " + info_of(entry, r));
        throw std::runtime_error("unexpected verdict - should_NOT_detect but did; info: " + info_of(entry, r));
    }
}

void validate(const validate_args& args) {
    const auto matcher =
        blacklist::engine_factory::construct(blacklist::loader_factory::construct({args.definitions_sha256}));
    if (!args.urls_found.empty()) check_entries(*matcher, load_entries(args.urls_found), true);
    check_entries(*matcher, std::vector<std::string>(builtin_names.begin(), builtin_names.end()), false);
    if (!args.urls_not_found.empty()) check_entries(*matcher, load_entries(args.urls_not_found), false);
}

int run(int argc, const char* const* argv, std::ostream& err) {
    try {
        auto flags = siftcheck_flags();
        // Help and the version first; an unreadable command line with the usage after its reason.
        err.flush();
        if (auto code = flags.parse_tool(argc, argv, 1)) return *code;
        validate(args_of(flags));
        return 0;
    } catch (const std::exception& e) {
        err << e.what() << '\n' << std::flush;
    } catch (...) {
        err << "unknown failure\n" << std::flush;
    }
    return 1;
}

}  // namespace hash::validator
