#include "services/gsb/v4/api.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>

#include "include.core/utility/json/json.hpp"
#include "include.core/utility/text/base64.hpp"
#include "services/gsb/v4/rice.hpp"

namespace json = boost::json;

namespace gsb::v4 {
namespace {

constexpr std::array<const char*, 5> threat_names = {"THREAT_TYPE_UNSPECIFIED", "MALWARE", "SOCIAL_ENGINEERING",
                                                     "UNWANTED_SOFTWARE", "POTENTIALLY_HARMFUL_APPLICATION"};
constexpr std::array<const char*, 9> platform_names = {"PLATFORM_TYPE_UNSPECIFIED", "WINDOWS", "LINUX", "ANDROID", "OSX",
                                                       "IOS", "ANY_PLATFORM", "ALL_PLATFORMS", "CHROME"};
constexpr std::array<const char*, 4> entry_names = {"THREAT_ENTRY_TYPE_UNSPECIFIED", "URL", "EXECUTABLE", "IP_RANGE"};

template <std::size_t N>
std::string name_of(const std::array<const char*, N>& names, int v) {
    if (v >= 0 && static_cast<std::size_t>(v) < N) return names[static_cast<std::size_t>(v)];
    return std::to_string(v);
}

// An enum field given by name or by number; -1 when absent or unknown.
template <std::size_t N>
int enum_of(const json::object& o, std::string_view key, const std::array<const char*, N>& names) {
    const auto* v = o.if_contains(key);
    if (!v) return 0;
    if (v->is_int64()) return static_cast<int>(v->get_int64());
    if (!v->is_string()) return -1;
    const std::string_view s(v->get_string().data(), v->get_string().size());
    for (std::size_t i = 0; i < N; ++i)
        if (s == names[i]) return static_cast<int>(i);
    return -1;
}

list_descriptor descriptor_of(const json::object& o) {
    return {enum_of(o, "threatType", threat_names), enum_of(o, "platformType", platform_names),
            enum_of(o, "threatEntryType", entry_names)};
}

json::object client_object(const client_info& c) {
    json::object o;
    o["clientId"] = c.id;
    o["clientVersion"] = c.version;
    return o;
}

const json::object* object_at(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

std::string string_at(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// int64 fields come as JSON texts in the API's JSON form; numbers are taken too.
bool int_at(const json::object& o, std::string_view key, std::int64_t& out) {
    const auto* v = o.if_contains(key);
    out = 0;
    if (!v) return true;
    if (v->is_int64()) { out = v->get_int64(); return true; }
    if (v->is_uint64()) { out = static_cast<std::int64_t>(v->get_uint64()); return v->get_uint64() < (1ull << 62); }
    if (v->is_string()) {
        const auto& s = v->get_string();
        if (s.empty() || s.size() > 18) return false;
        std::int64_t x = 0;
        std::size_t i = 0;
        bool neg = s[0] == '-';
        if (neg) i = 1;
        if (i == s.size()) return false;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            x = x * 10 + (s[i] - '0');
        }
        out = neg ? -x : x;
        return true;
    }
    return false;
}

bool duration_at(const json::object& o, std::string_view key, std::optional<std::chrono::milliseconds>& out) {
    const auto* v = o.if_contains(key);
    if (!v) return true;
    std::chrono::milliseconds d{0};
    if (!v->is_string() || !parse_duration(std::string_view(v->get_string().data(), v->get_string().size()), d))
        return false;
    out = d;
    return true;
}

bool rice_at(const json::object& o, std::vector<std::uint32_t>& values, std::string& why) {
    std::int64_t first = 0, k = 0, n = 0;
    if (!int_at(o, "firstValue", first) || !int_at(o, "riceParameter", k) || !int_at(o, "numEntries", n)) {
        why = "malformed Rice fields";
        return false;
    }
    std::string data;
    if (!base64::decode_any_alphabet(string_at(o, "encodedData"), data)) {
        why = "malformed Rice data";
        return false;
    }
    if (k < 0 || k > 31 || n < 0 || n > (1ll << 32)) {
        why = "Rice parameters out of range";
        return false;
    }
    return rice_decode(first, static_cast<int>(k), n, data, values, why);
}

// Additions and removals of one list; false with the reason on bad data.
bool entries(const json::object& o, list_update& u, std::string& why) {
    if (const auto* adds = o.if_contains("additions")) {
        if (!adds->is_array()) { why = "additions is not an array"; return false; }
        for (const auto& a : adds->get_array()) {
            if (!a.is_object()) { why = "malformed addition"; return false; }
            const auto& set = a.get_object();
            if (const auto* raw = object_at(set, "rawHashes")) {
                std::int64_t size = 0;
                std::string bytes;
                if (!int_at(*raw, "prefixSize", size) || size < 4 || size > 32) { why = "prefix size out of range"; return false; }
                if (!base64::decode_any_alphabet(string_at(*raw, "rawHashes"), bytes) ||
                    bytes.size() % static_cast<std::size_t>(size) != 0) {
                    why = "malformed raw hashes";
                    return false;
                }
                const auto s = static_cast<std::size_t>(size);
                for (std::size_t i = 0; i < bytes.size(); i += s) {
                    if (s == 4) {
                        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
                        u.add_four.push_back((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                             (std::uint32_t(p[2]) << 8) | p[3]);
                    } else {
                        u.add_longer.push_back(bytes.substr(i, s));
                    }
                }
            } else if (const auto* rice = object_at(set, "riceHashes")) {
                std::vector<std::uint32_t> values;
                if (!rice_at(*rice, values, why)) return false;
                // Each value is a little-endian four-byte prefix: as bytes it is the value byte-swapped.
                for (const auto v : values) u.add_four.push_back(__builtin_bswap32(v));
            } else if (string_at(set, "compressionType") == "RICE" || string_at(set, "compressionType") == "RAW") {
                continue;  // an empty set
            } else {
                why = "addition without hashes";
                return false;
            }
        }
    }
    if (const auto* rems = o.if_contains("removals")) {
        if (!rems->is_array()) { why = "removals is not an array"; return false; }
        for (const auto& r : rems->get_array()) {
            if (!r.is_object()) { why = "malformed removal"; return false; }
            const auto& set = r.get_object();
            if (const auto* raw = object_at(set, "rawIndices")) {
                const auto* idx = raw->if_contains("indices");
                if (!idx) continue;
                if (!idx->is_array()) { why = "malformed removal indices"; return false; }
                for (const auto& i : idx->get_array()) {
                    if (!i.is_int64() || i.get_int64() < 0 || i.get_int64() > 0xFFFFFFFFll) {
                        why = "malformed removal index";
                        return false;
                    }
                    u.removals.push_back(static_cast<std::uint32_t>(i.get_int64()));
                }
            } else if (const auto* rice = object_at(set, "riceIndices")) {
                std::vector<std::uint32_t> values;
                if (!rice_at(*rice, values, why)) return false;
                u.removals.insert(u.removals.end(), values.begin(), values.end());
            }
        }
    }
    if (const auto* sum = object_at(o, "checksum")) {
        if (!base64::decode_any_alphabet(string_at(*sum, "sha256"), u.checksum) ||
            (!u.checksum.empty() && u.checksum.size() != 32)) {
            why = "malformed checksum";
            return false;
        }
    }
    return true;
}

bool parse_object(std::string_view body, json::value& v, std::string& why) {
    boost::system::error_code ec;
    v = utility::json::parse_text(body, ec);
    if (ec) {
        why = "the answer is not JSON: " + ec.message();
        return false;
    }
    if (!v.is_object()) {
        why = "the answer is not a JSON object";
        return false;
    }
    return true;
}

}  // namespace

std::string threat_type_name(int v) { return name_of(threat_names, v); }
std::string platform_type_name(int v) { return name_of(platform_names, v); }
std::string threat_entry_type_name(int v) { return name_of(entry_names, v); }

bool parse_duration(std::string_view s, std::chrono::milliseconds& out) {
    if (s.size() < 2 || s.back() != 's') return false;
    s.remove_suffix(1);
    std::int64_t whole = 0, ms = 0;
    std::size_t i = 0;
    if (i == s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        whole = whole * 10 + (s[i] - '0');
        if (whole > 315576000000ll) return false;  // the API's limit, 10 000 years
    }
    if (i < s.size()) {
        if (s[i] != '.') return false;
        ++i;
        int digits = 0;
        if (i == s.size()) return false;
        for (; i < s.size(); ++i, ++digits) {
            if (s[i] < '0' || s[i] > '9' || digits >= 9) return false;
            if (digits < 3) ms = ms * 10 + (s[i] - '0');
        }
        for (int d = digits; d < 3; ++d) ms *= 10;
    }
    out = std::chrono::milliseconds(whole * 1000 + ms);
    return true;
}

std::string fetch_request(const client_info& client, const std::vector<list_request>& lists,
                          const std::vector<std::string>& compressions) {
    json::object root;
    root["client"] = client_object(client);
    json::array requests;
    for (const auto& l : lists) {
        json::object r;
        r["threatType"] = threat_type_name(l.list.threat_type);
        r["platformType"] = platform_type_name(l.list.platform_type);
        r["threatEntryType"] = threat_entry_type_name(l.list.threat_entry_type);
        r["state"] = base64::encode(l.state);
        json::array comp;
        for (const auto& c : compressions) comp.emplace_back(c);
        json::object constraints;
        constraints["supportedCompressions"] = std::move(comp);
        r["constraints"] = std::move(constraints);
        requests.emplace_back(std::move(r));
    }
    root["listUpdateRequests"] = std::move(requests);
    return json::serialize(root);
}

bool parse_fetch_response(std::string_view body, fetch_response& out, std::string& why) {
    out = fetch_response{};
    json::value v;
    if (!parse_object(body, v, why)) return false;
    const auto& root = v.get_object();
    if (!duration_at(root, "minimumWaitDuration", out.minimum_wait)) {
        why = "malformed minimumWaitDuration";
        return false;
    }
    const auto* lists = root.if_contains("listUpdateResponses");
    if (!lists) return true;
    if (!lists->is_array()) {
        why = "listUpdateResponses is not an array";
        return false;
    }
    for (const auto& l : lists->get_array()) {
        if (!l.is_object()) {
            why = "malformed list update";
            return false;
        }
        const auto& o = l.get_object();
        fetched_list f;
        f.update.list = descriptor_of(o);
        const std::string type = string_at(o, "responseType");
        if (type == "FULL_UPDATE") f.update.full = true;
        else if (type != "PARTIAL_UPDATE") f.fault = "unknown response type '" + type.substr(0, 40) + "'";
        if (!base64::decode_any_alphabet(string_at(o, "newClientState"), f.update.new_state))
            f.fault = "malformed client state";
        std::string fault;
        if (f.fault.empty() && !entries(o, f.update, fault)) f.fault = fault;
        out.lists.push_back(std::move(f));
    }
    return true;
}

std::string find_request(const client_info& client, const std::vector<std::string>& states,
                         const std::vector<list_descriptor>& lists, const std::vector<std::string>& prefixes) {
    json::object root;
    root["client"] = client_object(client);
    json::array st;
    for (const auto& s : states) st.emplace_back(base64::encode(s));
    root["clientStates"] = std::move(st);
    json::array threats, platforms, types, entries_;
    auto add_unique = [](json::array& a, const std::string& s) {
        for (const auto& x : a)
            if (x.get_string() == s) return;
        a.emplace_back(s);
    };
    for (const auto& l : lists) {
        add_unique(threats, threat_type_name(l.threat_type));
        add_unique(platforms, platform_type_name(l.platform_type));
        add_unique(types, threat_entry_type_name(l.threat_entry_type));
    }
    for (const auto& p : prefixes) {
        json::object e;
        e["hash"] = base64::encode(p);
        entries_.emplace_back(std::move(e));
    }
    json::object info;
    info["threatTypes"] = std::move(threats);
    info["platformTypes"] = std::move(platforms);
    info["threatEntryTypes"] = std::move(types);
    info["threatEntries"] = std::move(entries_);
    root["threatInfo"] = std::move(info);
    return json::serialize(root);
}

bool parse_find_response(std::string_view body, find_response& out, std::string& why) {
    out = find_response{};
    json::value v;
    if (!parse_object(body, v, why)) return false;
    const auto& root = v.get_object();
    std::optional<std::chrono::milliseconds> negative;
    if (!duration_at(root, "minimumWaitDuration", out.minimum_wait) ||
        !duration_at(root, "negativeCacheDuration", negative)) {
        why = "malformed duration in the full-hash answer";
        return false;
    }
    out.negative_cache = negative.value_or(std::chrono::milliseconds(0));
    const auto* matches = root.if_contains("matches");
    if (!matches) return true;
    if (!matches->is_array()) {
        why = "matches is not an array";
        return false;
    }
    for (const auto& m : matches->get_array()) {
        if (!m.is_object()) {
            why = "malformed match";
            return false;
        }
        const auto& o = m.get_object();
        full_hash_match fm;
        fm.list = descriptor_of(o);
        std::optional<std::chrono::milliseconds> cache;
        const auto* threat = object_at(o, "threat");
        if (!threat || !base64::decode_any_alphabet(string_at(*threat, "hash"), fm.hash) ||
            !duration_at(o, "cacheDuration", cache)) {
            why = "malformed match";
            return false;
        }
        fm.cache_duration = cache.value_or(std::chrono::milliseconds(0));
        if (fm.hash.size() == 32) out.matches.push_back(std::move(fm));
    }
    return true;
}

}  // namespace gsb::v4
