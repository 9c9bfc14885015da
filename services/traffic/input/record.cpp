#include "services/traffic/input/record.hpp"

#include <limits>
#include <string_view>

namespace input {

std::string GetRecordScheme(const Record& r) {
    const auto p = r.RequestUrl.find("://");
    return p == std::string::npos ? std::string() : r.RequestUrl.substr(0, p + 3);
}

void clear_record(Record& r) {
    // A field added to the record must be cleared here too.
    static_assert(sizeof(Record) == 9 * sizeof(std::int64_t) + 14 * sizeof(std::string));
    r.Timestamp = r.Milliseconds = r.Session = 0;
    r.RequestSize = r.ResponseSize = r.ResponseCode = r.ResponseTime = r.Categories = r.ScanTime = 0;
    for (std::string* s : {&r.UserID, &r.UserIP, &r.UserName, &r.Policy, &r.Member, &r.ResponseStatus, &r.RequestMethod,
                           &r.Verdict, &r.Module, &r.Param1, &r.Param2, &r.Domain, &r.RequestUrl, &r.Debug})
        s->clear();
}

bool parse_int_base_prefix(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    // The common text: a plain decimal count that cannot overflow.
    if (s.size() <= 18 && s[0] >= '1' && s[0] <= '9') {
        std::int64_t v = 0;
        std::size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
        if (i == s.size()) {
            out = v;
            return true;
        }
    }
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) { base = 16; s.remove_prefix(2); }
    else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) { base = 8; s.remove_prefix(2); }
    else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) { base = 2; s.remove_prefix(2); }
    else if (s.size() >= 2 && s[0] == '0') { base = 8; s.remove_prefix(1); }
    if (s.empty()) return false;
    unsigned __int128 v = 0;
    const unsigned __int128 limit = negative ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
                                             : static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (d >= base) return false;
        v = v * base + d;
        if (v > limit) return false;
    }
    out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
    return true;
}

}  // namespace input
