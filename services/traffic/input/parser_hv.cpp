#include <chrono>
#include <ctime>
#include <limits>

#include "services/traffic/input/parser.hpp"

namespace input {

namespace {

constexpr std::string_view marker = "\"hv-iid=";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal with an optional sign; false for anything else or beyond 64 bits.
bool atoi64(std::string_view s, std::int64_t& out, bool saturate = false) {
    if (s.empty()) return false;
    bool neg = false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return false;
    unsigned __int128 v = 0;
    bool over = false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        if (!over) {
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
            if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) over = true;
        }
    }
    if (!neg && v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) over = true;
    if (over) {
        if (!saturate) return false;
        out = neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return true;
    }
    out = neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
    return true;
}

std::string annotation_text(std::string_view part, std::string_view key) {
    std::string needle = "\"";
    needle.append(key);
    needle += '=';
    const auto at = part.find(needle);
    if (at == std::string_view::npos) return {};
    const auto start = at + needle.size();
    const auto end = part.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(part.substr(start, end - start));
}

std::int64_t annotation_int(std::string_view part, std::string_view key) {
    const std::string text = annotation_text(part, key);
    const auto t = trim(text);
    if (t.empty() || t == "-") return 0;
    std::int64_t v = 0;
    return atoi64(t, v, true) ? v : 0;
}

std::string_view next_field(std::string_view& rest) {
    rest = trim(rest);
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos || blank == 0) {
        const auto field = rest;
        rest = {};
        return field;
    }
    const auto field = rest.substr(0, blank);
    rest.remove_prefix(blank);
    return field;
}

std::int64_t field_int(std::string_view f) {
    std::int64_t v = 0;
    return atoi64(f, v) ? v : 0;
}

}  // namespace

std::string parse_verdict(std::int64_t v) {
    switch (v) {
        case 0: return "forward";
        case 1: return "adapt";
        case 2: return "block";
        case 3: return "rescan";
        case 4: return "bypass";
        default: return "error";
    }
}

std::string parse_module(std::int64_t v) {
    static const char* const names[] = {
        "clean", "adblock", "privacy", "adult_heuristics", "adult_iwf", "adult_safesearch", "adult_youtube",
        "adult_phrases", "adult_image", "categories", "custom", "http_sanitation", "content_content_type",
        "content_charset", "content_transfer_encoding", "content_file_name", "content_file_type",
        "content_file_size", "apps", "sslbump", "categories_dynamic", "ctiru", "clipwarden", "categories_ai", "max"};
    if (v == 0) return "none";
    for (int bit = 1; bit <= 25; ++bit) {
        if (v == (std::int64_t{1} << bit)) return names[bit - 1];
    }
    return "error";
}

utility::error ParserHv::Parse(std::string_view line, Record& r) {
    r = Record{};
    const auto at = line.find(marker);
    const std::string_view squid = at == std::string_view::npos ? line : line.substr(0, at);
    const std::string_view notes = at == std::string_view::npos ? std::string_view() : line.substr(at);

    r.Session = annotation_int(notes, "hv-iid");
    r.Policy = annotation_text(notes, "hv-policy");
    r.Member = annotation_text(notes, "hv-member");
    r.RequestSize = annotation_int(notes, "squid-gt-st");
    r.Categories = annotation_int(notes, "hv-categories");
    const std::int64_t scan_flags = annotation_int(notes, "hv-scanflags");
    r.Verdict = parse_verdict(annotation_int(notes, "hv-verdict"));
    r.Module = parse_module(annotation_int(notes, "hv-module"));
    r.Param1 = annotation_text(notes, "hv-param1");
    r.Param2 = annotation_text(notes, "hv-param2");
    r.Debug = annotation_text(notes, "hv-debug");
    r.ScanTime = annotation_int(notes, "hv-timing");

    std::string_view rest = squid;
    const auto time = next_field(rest);
    const std::string where(squid);
    if (time.size() > 64) return utility::error("squid time value is too long in line: " + where);
    const auto dot = time.find('.');
    if (dot == std::string_view::npos || time.find('.', dot + 1) != std::string_view::npos) {
        return utility::error("squid time value cannot be parsed into sec.msec in line: " + where);
    }
    std::int64_t sec = 0, msec = 0;
    if (!atoi64(time.substr(0, dot), sec) || !atoi64(time.substr(dot + 1), msec)) {
        return utility::error("squid time value cannot be parsed into sec.msec as ints in line: " + where);
    }
    const __int128 micros = static_cast<__int128>(sec) * 1000000 + static_cast<__int128>(msec) * 1000;
    // Tomorrow at this moment, by the calendar of the local zone.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    const __int128 tomorrow = static_cast<__int128>(std::mktime(&tm)) * 1000000;
    if (micros > tomorrow) {
        return utility::error("squid time value is from the future comparing to tomorrow in line: " + where);
    }
    r.Timestamp = static_cast<std::int64_t>(micros);

    r.ResponseTime = field_int(next_field(rest));
    r.UserIP = std::string(next_field(rest));
    const auto status = next_field(rest);
    const auto slash = status.find('/');
    if (slash != std::string_view::npos && status.find('/', slash + 1) == std::string_view::npos) {
        r.ResponseStatus = std::string(trim(status.substr(0, slash)));
        r.ResponseCode = field_int(status.substr(slash + 1));
    }
    r.ResponseSize = field_int(next_field(rest));
    r.RequestMethod = std::string(next_field(rest));
    r.RequestUrl = std::string(next_field(rest));
    r.Domain = domains_.get(r.RequestMethod, r.RequestUrl);
    r.UserName = std::string(next_field(rest));

    if (!r.UserName.empty() && r.UserName != "-") r.UserID = r.UserName;
    else if (!r.UserIP.empty() && r.UserIP != "-") r.UserID = r.UserIP;
    else r.UserID = "-";

    if (r.Verdict == "forward" && r.Session != 0 && scan_flags == 0 && r.ResponseCode == 200) r.Verdict = "bypass";
    return {};
}

utility::error ConstructParser(const std::string& dialect, std::unique_ptr<Parser>& out) {
    if (dialect == "ofx" || dialect == "ostrany") {
        out = std::make_unique<ParserOfx>();
    } else if (dialect == "hv" || dialect == "bq" || dialect == "halvane" || dialect == "brisel") {
        out = std::make_unique<ParserHv>();
    } else {
        return utility::error("cannot create parser for unknown dialect '" + dialect + "'");
    }
    return {};
}

}  // namespace input
