#pragma once
// One CSV file of the installed category database, read whole into a table for the re-categorizer:
// a heading, then records of exactly two fields, a domain and its unsigned decimal category mask.
// Stricter than the proxy's own reader, which passes over rows it cannot use: here every such row
// fails the load with a text that names the file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/files/error.hpp"

namespace csvfile {

struct string_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Searcher {
    std::string ID;
    std::unordered_map<std::string, std::uint64_t, string_hash, std::equal_to<>> Entries;

    // The mask of exactly that name, 0 when the table lacks it.
    std::uint64_t Find(std::string_view domain) const;
};

// Loads the file. A later record of one name replaces an earlier one; a name that is empty once
// its comment ("#" on) and white space are cut is left out, but its mask must still parse.
utility::error NewSearcher(const std::string& path, const std::string& id, Searcher& out);

}  // namespace csvfile
