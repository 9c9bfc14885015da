#include "libs/history/format.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "include.core/records/flow.hpp"

namespace history {

namespace {

template <typename Int>
void append_int(std::string& out, Int value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_digits(std::string& out, int value, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

void append_date(std::string& out, const local_time& t) {
    append_digits(out, t.year, 4);
    out += '-';
    append_digits(out, t.month, 2);
    out += '-';
    append_digits(out, t.day, 2);
}

// "key": prefix, with the separating comma unless it is the object's first key.
void key(std::string& out, std::string_view name, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
}

void string_value(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
}

template <typename Int>
void quoted_int(std::string& out, Int value) {
    out += '"';
    append_int(out, value);
    out += '"';
}

// Length of the valid UTF-8 sequence that starts at p (at least one byte is there), 0 when invalid.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;   // overlong
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;   // surrogates
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;   // overlong
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;   // above U+10FFFF
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

void format_verdict(std::string& out, const br::verdict& v) {
    out += '{';
    key(out, "type", true);
    out += v.blocked == 0 ? "\"forward\"" : v.blocked == 1 ? "\"block\"" : "\"unknown\"";
    key(out, "info");
    out += '{';
    key(out, "param1", true);
    string_value(out, v.param1);
    key(out, "param2");
    string_value(out, v.param2);
    key(out, "debug");
    string_value(out, v.debug);
    out += "}}";
}

// The header fields whose name is exactly `name` (byte-wise, case-sensitive).
void format_headers(std::string& out, const http::headers& headers, std::string_view name) {
    out += '[';
    bool first = true;
    for (const auto& h : headers) {
        if (h.name != name) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        string_value(out, h.name);
        out += ",\"value\":";
        string_value(out, h.value);
        out += '}';
    }
    out += ']';
}

void format_request(std::string& out, const br::request* r) {
    out += '{';
    if (r) {
        key(out, "method", true);
        string_value(out, r->method);
        key(out, "url");
        string_value(out, r->url);
        key(out, "version");
        string_value(out, r->version);
        key(out, "headers");
        format_headers(out, r->headers, "Host");
        key(out, "categories");
        quoted_int(out, r->categories);
        key(out, "app");
        string_value(out, r->app);
        key(out, "excludes");
        quoted_int(out, r->excludes);
        key(out, "verdict");
        format_verdict(out, r->verdict);
        key(out, "policy");
        string_value(out, r->policy);
        key(out, "reason");
        string_value(out, r->reason);
    }
    out += '}';
}

void format_response(std::string& out, const br::response* r) {
    out += '{';
    if (r) {
        key(out, "version", true);
        string_value(out, r->version);
        key(out, "code");
        append_int(out, r->code);
        key(out, "code_str");
        string_value(out, r->code_str);
        key(out, "headers");
        format_headers(out, r->headers, "Content-Type");
        key(out, "excludes");
        quoted_int(out, r->excludes);
    }
    out += '}';
}

void format_meta(std::string& out, const network::flow_meta& m) {
    out += '{';
    key(out, "user_ip", true);
    string_value(out, m.user_ip);
    key(out, "user_name");
    string_value(out, m.user_name);
    key(out, "auth_package");
    string_value(out, m.auth_package);
    key(out, "origin_ip");
    string_value(out, m.origin_ip);
    key(out, "proxy_ip");
    string_value(out, m.proxy_ip);
    key(out, "cread");
    quoted_int(out, m.cread);
    key(out, "cwritten");
    quoted_int(out, m.cwritten);
    key(out, "oread");
    quoted_int(out, m.oread);
    key(out, "owritten");
    quoted_int(out, m.owritten);
    out += '}';
}

void format_timings(std::string& out, const network::flow_timings& t) {
    out += '{';
    constexpr auto fields = network::flow_timings::fields();
    for (std::size_t i = 1; i < fields.size(); ++i) {  // the whole-flow pair is not written
        key(out, fields[i].first, i == 1);
        append_int(out, static_cast<std::int32_t>((t.*(fields[i].second)).milliseconds()));
    }
    out += '}';
}

void format_durations(std::string& out, const network::filter_durations& d) {
    out += '{';
    for (std::size_t i = 0; i < network::filter_durations::count; ++i) {
        key(out, network::filter_durations::keys[i], i == 0);
        append_int(out, d.ms[i]);
    }
    out += '}';
}

void format_flow(std::string& out, const network::flow& f) {
    out += '{';
    key(out, "id", true);
    append_int(out, f.id);
    key(out, "style");
    out += f.style == br::proxy_style ? "\"proxy\"" : "\"origin\"";
    key(out, "meta");
    format_meta(out, f.meta);
    key(out, "timings");
    format_timings(out, f.timings);
    key(out, "duration");
    format_durations(out, f.durations);
    key(out, "request");
    format_request(out, f.request.get());
    key(out, "response");
    format_response(out, f.response.get());
    out += '}';
}

}  // namespace

local_time now_local() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long micro = static_cast<long>(us % 1000000);
    if (micro < 0) {
        micro += 1000000;
        --secs;
    }
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) throw std::runtime_error("could not convert calendar time to local time");
    return local_time{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(micro)};
}

void append_timestamp(std::string& out, const local_time& t) {
    append_date(out, t);
    out += 'T';
    append_digits(out, t.hour, 2);
    out += ':';
    append_digits(out, t.minute, 2);
    out += ':';
    append_digits(out, t.second, 2);
    if (t.microsecond != 0) {
        out += '.';
        append_digits(out, t.microsecond, 6);
    }
}

std::string access_log_file_name(const local_time& t) {
    std::string name;
    append_date(name, t);
    name += ".access.log";
    return name;
}

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the bytes copied unchanged
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence(p + i, n - i);
            if (len != 0) {
                i += len;
                continue;
            }
        }
        out.append(text.data() + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(esc, 6);
            } else {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte outside valid UTF-8
            }
        }
        ++i;
        run = i;
    }
    out.append(text.data() + run, n - run);
}

void format_line(std::string& out, const local_time& t, std::int32_t thread, std::string_view hostname,
                 std::int32_t session, const network::flow& flow) {
    out += '{';
    key(out, "timestamp", true);
    out += '"';
    append_timestamp(out, t);
    out += '"';
    key(out, "thread");
    append_int(out, thread);
    key(out, "hostname");
    string_value(out, hostname);
    key(out, "session");
    append_int(out, session);
    key(out, "flow");
    format_flow(out, flow);
    out += '}';
}

}  // namespace history
