#pragma once
// The JSON messages of the v4 Update API: threatListUpdates:fetch and fullHashes:find, with enums by
// name, durations as texts ("300.5s") and bytes as base64, as the API's JSON form has them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/gsb/v4/database.hpp"

namespace gsb::v4 {

struct client_info {
    std::string id;
    std::string version;
};

std::string threat_type_name(int v);
std::string platform_type_name(int v);
std::string threat_entry_type_name(int v);

// "300.5s" (seconds with up to nine fraction digits); false when the text is not such a duration.
[[nodiscard]] bool parse_duration(std::string_view text, std::chrono::milliseconds& out);

struct list_request {
    list_descriptor list;
    std::string state;
};
std::string fetch_request(const client_info& client, const std::vector<list_request>& lists,
                          const std::vector<std::string>& compressions);

struct fetched_list {
    list_update update;
    std::string fault;  // why the update cannot be applied (bad data): the list is fetched whole
};
struct fetch_response {
    std::vector<fetched_list> lists;
    std::optional<std::chrono::milliseconds> minimum_wait;
};
// False (with the reason) when the answer as a whole is unreadable; a list whose data is bad is kept
// with its fault.
[[nodiscard]] bool parse_fetch_response(std::string_view body, fetch_response& out, std::string& why);

std::string find_request(const client_info& client, const std::vector<std::string>& states,
                         const std::vector<list_descriptor>& lists, const std::vector<std::string>& prefixes);

struct full_hash_match {
    list_descriptor list;
    std::string hash;  // the full 32-byte hash
    std::chrono::milliseconds cache_duration{0};
};
struct find_response {
    std::vector<full_hash_match> matches;
    std::chrono::milliseconds negative_cache{0};
    std::optional<std::chrono::milliseconds> minimum_wait;
};
[[nodiscard]] bool parse_find_response(std::string_view body, find_response& out, std::string& why);

}  // namespace gsb::v4
