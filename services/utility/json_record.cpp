#include "services/utility/json_record.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "include.core/utility/json/escape.hpp"
#include "include.core/utility/json/json.hpp"

namespace utility {

namespace {

std::int32_t local_offset(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

}  // namespace

// Days since 1970-01-01 to a civil date (proleptic Gregorian), valid far beyond years 1..9999.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

time_point time_point::from_unix(std::int64_t seconds, std::int32_t nanos) {
    return time_point{seconds, nanos, local_offset(seconds)};
}

time_point time_point::now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return from_unix(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

std::string format_rfc3339(const time_point& t) {
    const std::int64_t local = t.seconds + t.offset;
    std::int64_t days = local / 86400;
    std::int64_t rem = local % 86400;
    if (rem < 0) { rem += 86400; --days; }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    std::string out = buf;
    if (t.nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        const int off = t.offset < 0 ? -t.offset : t.offset;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
        out += buf;
    }
    return out;
}

bool parse_rfc3339(std::string_view s, time_point& out) {
    unsigned y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return false;
        for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    }
    std::int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        unsigned oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return false;
        offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return false;
    }
    if (pos != s.size()) return false;
    const std::int64_t local = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
    out = time_point{local - offset, nanos, offset};
    return true;
}

namespace json_detail {

void write_string(std::string& out, std::string_view s) {
    out += '"';
    json::append_escaped(out, s, json::escapes::script_safe);
    out += '"';
}

namespace {

// Fixed notation, except below 1e-6 and from 1e21 on, where the exponent has at least two digits.
template <class F>
void write_shortest(std::string& out, F d) {
    if (!std::isfinite(d)) { out += "null"; return; }
    char buf[64];
    const F a = std::fabs(d);
    const bool sci = a != 0 && (a < F(1e-6) || a >= F(1e21));
    auto r = sci ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (sci) {
        const auto n = s.size();
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out += s;
}

}  // namespace

void write_double(std::string& out, double d) { write_shortest(out, d); }

void write_float(std::string& out, float f) { write_shortest(out, f); }

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

void writer::raw(const boost::json::value& v, int depth) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; return;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
        case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
        case boost::json::kind::double_: write_double(out, v.get_double()); return;
        case boost::json::kind::string:
            write_string(out, std::string_view(v.get_string().data(), v.get_string().size()));
            return;
        case boost::json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) { out += "[]"; return; }
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ',';
                break_line(depth + 1);
                raw(a[i], depth + 1);
            }
            break_line(depth);
            out += ']';
            return;
        }
        case boost::json::kind::object: {
            const auto& o = v.get_object();
            if (o.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (const auto& m : o) {
                if (!first) out += ',';
                first = false;
                break_line(depth + 1);
                write_string(out, std::string_view(m.key().data(), m.key().size()));
                out += compact ? ":" : ": ";
                raw(m.value(), depth + 1);
            }
            break_line(depth);
            out += '}';
            return;
        }
    }
}

const char* kind_name(const boost::json::value& v) noexcept {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

}  // namespace json_detail

error parse_json(std::string_view text, boost::json::value& out) {
    boost::system::error_code ec;
    out = json::parse_text(text, ec, 64);
    if (ec) return error("json: " + ec.message());
    return {};
}

}  // namespace utility
