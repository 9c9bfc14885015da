#include "services/traffic/generator/records.hpp"

#include <cstdio>
#include <ctime>

namespace generator {

namespace {

using utility::civil_from_days;
using utility::days_from_civil;

std::string format_fields(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(y), mo, d, h, mi, s);
    return buf;
}

bool digits(std::string_view t, std::size_t at, std::size_t n, unsigned& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return true;
}

unsigned days_in_month(unsigned y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

std::string utc_text(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rem = seconds % 86400;
    if (rem < 0) { rem += 86400; --days; }
    std::int64_t y; unsigned m, d;
    civil_from_days(days, y, m, d);
    return format_fields(y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                         static_cast<unsigned>(rem % 60));
}

std::string local_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return utc_text(seconds);
    return format_fields(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                         static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                         static_cast<unsigned>(tm.tm_sec));
}

bool parse_utc_text(std::string_view t, std::int64_t& seconds) {
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
    unsigned y, mo, d, h, mi, s;
    if (!digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
        !digits(t, 14, 2, mi) || !digits(t, 17, 2, s))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59) return false;
    seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

std::string rfc3339_utc(std::int64_t seconds, std::int32_t nanos) {
    return utility::format_rfc3339(utility::time_point{seconds, nanos, 0});
}

utility::error parse_stored_timestamp(std::string_view text, utility::time_point& out) {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    bool ok = text.size() >= 19 && parse_utc_text(text.substr(0, 19), seconds);
    if (ok && text.size() > 19) {
        const auto fraction = text.substr(20);
        ok = text[19] == '.' && !fraction.empty() && fraction.size() <= 9;
        std::int32_t scale = 100000000;
        for (std::size_t i = 0; ok && i < fraction.size(); ++i, scale /= 10) {
            if (fraction[i] < '0' || fraction[i] > '9') ok = false;
            else nanos += (fraction[i] - '0') * scale;
        }
    }
    if (!ok) return utility::error("cannot parse \"" + std::string(text.substr(0, 64)) + "\" as a time stamp");
    out = utility::time_point{seconds, nanos, 0};
    return {};
}

utility::error GraphRecord::SetTimestamp(std::string_view utc) {
    std::int64_t seconds = 0;
    if (!parse_utc_text(utc, seconds))
        return utility::error("cannot parse \"" + std::string(utc.substr(0, 64)) + "\" as a UTC time");
    timestamp.assign(utc);
    localtime = local_text(seconds);
    time = utility::time_point{seconds, 0, 0};
    epoch = static_cast<std::uint64_t>(seconds) * 1000;
    return {};
}

}  // namespace generator
