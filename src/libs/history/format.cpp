#include "libs/history/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "include.core/utility/text/digit_frame.hpp"
#include "include.core/records/flow.hpp"
#include "include.core/utility/json/escape.hpp"
#include "libs.core/protocol/target.hpp"

namespace history {

namespace {

// Writes a line into space reserved up front, so most pieces are copied without reallocation on
// the I/O threads; `reserve` is an estimate, and a piece that does not fit grows the space. The space
// is a per-thread buffer that keeps its size and is never cleared (the room reserved is several times
// the line, and filling it would cost more than the line), appended to the text at the end.
class sink {
public:
    sink(std::string& out, std::size_t reserve) : out_(out) {
        if (space().in_use) {
            // Not expected (no sink builds another), but then a buffer of its own.
            own_ = std::make_unique<char[]>(reserve);
            begin_ = own_.get();
            end_ = begin_ + reserve;
        } else {
            auto& b = space();
            b.in_use = true;
            if (b.size < reserve) b.replace(reserve, 0);
            begin_ = b.data.get();
            end_ = begin_ + b.size;
        }
        p_ = begin_;
    }
    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;
    ~sink() {
        out_.append(begin_, static_cast<std::size_t>(p_ - begin_));
        if (!own_) space().in_use = false;
    }

    template <std::size_t N>
    void lit(const char (&text)[N]) {
        room_for(N - 1);
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    void raw(std::string_view text) {
        room_for(text.size());
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    // As raw, returning where the text begins in the line, for changes in place.
    char* raw_at(std::string_view text) {
        room_for(text.size());
        char* at = p_;
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
        return at;
    }
    void put(char c) {
        room_for(1);
        *p_++ = c;
    }

    template <typename Int>
    void integer(Int value) {
        room_for(24);
        p_ = std::to_chars(p_, p_ + 24, value).ptr;
    }
    template <typename Int>
    void quoted(Int value) {
        put('"');
        integer(value);
        put('"');
    }
    void digits(int value, int width) {
        room_for(static_cast<std::size_t>(width));
        for (int i = width - 1; i >= 0; --i) {
            p_[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p_ += width;
    }
    void date(const local_time& t) {
        digits(t.year, 4);
        put('-');
        digits(t.month, 2);
        put('-');
        digits(t.day, 2);
    }
    void timestamp(const local_time& t) {
        date(t);
        put('T');
        digits(t.hour, 2);
        put(':');
        digits(t.minute, 2);
        put(':');
        digits(t.second, 2);
        if (t.microsecond != 0) {
            put('.');
            digits(t.microsecond, 6);
        }
    }
    void escaped(std::string_view text);
    void string(std::string_view text) {
        // Most of a line's texts are empty: two quotes without the escaper's call.
        if (text.empty()) {
            lit("\"\"");
            return;
        }
        put('"');
        escaped(text);
        put('"');
    }

private:
    void room_for(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
            grow(n);
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(p_ - begin_);
        const auto size = std::max(2 * static_cast<std::size_t>(end_ - begin_), used + n);
        if (own_) {
            auto bigger = std::make_unique<char[]>(size);
            std::memcpy(bigger.get(), begin_, used);
            own_ = std::move(bigger);
            begin_ = own_.get();
        } else {
            space().replace(size, used);
            begin_ = space().data.get();
        }
        p_ = begin_ + used;
        end_ = begin_ + size;
    }

    struct buffer {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        bool in_use = false;
        // A larger buffer holding the first `used` bytes of this one; the new bytes are not filled.
        void replace(std::size_t bigger, std::size_t used) {
            std::unique_ptr<char[]> next(new char[bigger]);
            if (used) std::memcpy(next.get(), data.get(), used);
            data = std::move(next);
            size = bigger;
        }
    };
    static buffer& space() {
        thread_local buffer b;
        return b;
    }

    std::string& out_;
    std::unique_ptr<char[]> own_;
    char* begin_;
    char* p_;
    char* end_;
};

// Room for a text of n bytes once escaped (\u00xx is the longest form of one byte), with quotes.
constexpr std::size_t room(std::size_t n) { return 6 * n + 2; }
constexpr std::size_t room(std::string_view s) { return room(s.size()); }

void sink::escaped(std::string_view text) {
    room_for(utility::json::max_escaped_bytes * text.size());
    p_ = utility::json::write_escaped(p_, text, utility::json::escapes::log);
}

std::size_t verdict_room(const br::verdict& v) {
    return 96 + room(v.param1) + room(v.param2) + room(v.debug);
}

void format_verdict(sink& out, const br::verdict& v) {
    out.lit("{\"type\":");
    if (v.blocked == 0)
        out.lit("\"forward\"");
    else if (v.blocked == 1)
        out.lit("\"block\"");
    else
        out.lit("\"unknown\"");
    out.lit(",\"info\":{\"param1\":");
    out.string(v.param1);
    out.lit(",\"param2\":");
    out.string(v.param2);
    out.lit(",\"debug\":");
    out.string(v.debug);
    out.lit("}}");
}

std::size_t headers_room(const http::headers& headers, std::string_view name) {
    std::size_t n = 2;
    for (const auto& h : headers)
        if (h.name == name) n += 32 + room(h.name) + room(h.value);
    return n;
}

// The header fields whose name is exactly `name` (byte-wise, case-sensitive).
void format_headers(sink& out, const http::headers& headers, std::string_view name) {
    out.put('[');
    bool first = true;
    for (const auto& h : headers) {
        if (h.name != name) continue;
        if (!first) out.put(',');
        first = false;
        out.lit("{\"name\":");
        out.string(h.name);
        out.lit(",\"value\":");
        out.string(h.value);
        out.put('}');
    }
    out.put(']');
}

std::size_t request_room(const br::request* r) {
    if (!r) return 2;
    return 256 + room(r->method) + room(r->url) + room(r->version) + headers_room(r->headers, "Host") +
           room(r->app) + verdict_room(r->verdict) + room(r->policy) + room(r->reason);
}

void format_request(sink& out, const br::request* r) {
    if (!r) {
        out.lit("{}");
        return;
    }
    out.lit("{\"method\":");
    out.string(r->method);
    out.lit(",\"url\":");
    std::string masked;
    out.string(http::mask_url_passwords(r->url, masked));
    out.lit(",\"version\":");
    out.string(r->version);
    out.lit(",\"headers\":");
    format_headers(out, r->headers, "Host");
    out.lit(",\"categories\":");
    out.quoted(r->categories);
    out.lit(",\"app\":");
    out.string(r->app);
    out.lit(",\"excludes\":");
    out.quoted(r->excludes);
    out.lit(",\"verdict\":");
    format_verdict(out, r->verdict);
    out.lit(",\"policy\":");
    out.string(r->policy);
    out.lit(",\"reason\":");
    out.string(r->reason);
    out.put('}');
}

std::size_t response_room(const br::response* r) {
    if (!r) return 2;
    return 128 + room(r->version) + room(r->code_str) + headers_room(r->headers, "Content-Type");
}

void format_response(sink& out, const br::response* r) {
    if (!r) {
        out.lit("{}");
        return;
    }
    out.lit("{\"version\":");
    out.string(r->version);
    out.lit(",\"code\":");
    out.integer(r->code);
    out.lit(",\"code_str\":");
    out.string(r->code_str);
    out.lit(",\"headers\":");
    format_headers(out, r->headers, "Content-Type");
    out.lit(",\"excludes\":");
    out.quoted(r->excludes);
    out.put('}');
}

std::size_t meta_room(const network::flow_meta& m) {
    return 256 + room(m.user_ip) + room(m.user_name) + room(m.auth_package) + room(m.origin_ip) + room(m.proxy_ip);
}

void format_meta(sink& out, const network::flow_meta& m) {
    out.lit("{\"user_ip\":");
    out.string(m.user_ip);
    out.lit(",\"user_name\":");
    out.string(m.user_name);
    out.lit(",\"auth_package\":");
    out.string(m.auth_package);
    out.lit(",\"origin_ip\":");
    out.string(m.origin_ip);
    out.lit(",\"proxy_ip\":");
    out.string(m.proxy_ip);
    out.lit(",\"cread\":");
    out.quoted(m.cread);
    out.lit(",\"cwritten\":");
    out.quoted(m.cwritten);
    out.lit(",\"oread\":");
    out.quoted(m.oread);
    out.lit(",\"owritten\":");
    out.quoted(m.owritten);
    out.put('}');
}

// 14 keys of at most 11 bytes plus quotes, colon, comma and a 32-bit number each.
constexpr std::size_t timings_room = 2 + 14 * (14 + 12);

// The text before each value, `"key":` with the comma that parts it from the last, made once, so that
// each field costs one copy and its number.
template <std::size_t N>
std::array<std::string, N> key_prefixes(const std::array<std::string_view, N>& keys, std::size_t first) {
    std::array<std::string, N> out;
    for (std::size_t i = first; i < N; ++i)
        out[i] = std::string(i > first ? ",\"" : "\"").append(keys[i]).append("\":");
    return out;
}

const std::array<std::string, network::flow_timings::count>& timing_prefixes() {
    static const auto prefixes = [] {
        constexpr auto fields = network::flow_timings::fields();
        std::array<std::string_view, fields.size()> keys;
        for (std::size_t i = 0; i < fields.size(); ++i) keys[i] = fields[i].first;
        return key_prefixes(keys, 1);  // the whole-flow pair is not written
    }();
    return prefixes;
}

// The object made once with a 0 in each number's place, from the timing keys' prefixes on.
template <std::size_t N>
utility::text::digit_frame<N> object_frame(const std::array<std::string, N>& prefixes, std::size_t first) {
    return utility::text::digit_frame<N>("{", [&](std::size_t i) { return prefixes[i]; }, first, "}");
}

// False, with nothing written, when one of the numbers is not a single digit.
template <std::size_t N>
bool write_frame(sink& out, const utility::text::digit_frame<N>& frame, const std::array<std::int32_t, N>& values) {
    if (!frame.fits(values)) return false;
    frame.set_digits(out.raw_at(frame.text()), values);
    return true;
}

void format_timings(sink& out, const network::flow_timings& t) {
    constexpr auto fields = network::flow_timings::fields();
    const auto& prefixes = timing_prefixes();
    static const auto frame = object_frame(prefixes, 1);
    std::array<std::int32_t, fields.size()> values{};
    for (std::size_t i = 1; i < fields.size(); ++i)
        values[i] = static_cast<std::int32_t>((t.*(fields[i].second)).milliseconds());
    if (write_frame(out, frame, values)) return;
    out.put('{');
    for (std::size_t i = 1; i < fields.size(); ++i) {
        out.raw(prefixes[i]);
        out.integer(values[i]);
    }
    out.put('}');
}

constexpr std::size_t durations_room = 2 + network::filter_durations::count * (10 + 12);

void format_durations(sink& out, const network::filter_durations& d) {
    static const auto prefixes = key_prefixes(network::filter_durations::keys, 0);
    static const auto frame = object_frame(prefixes, 0);
    if (write_frame(out, frame, d.ms)) return;
    out.put('{');
    for (std::size_t i = 0; i < network::filter_durations::count; ++i) {
        out.raw(prefixes[i]);
        out.integer(d.ms[i]);
    }
    out.put('}');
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
    // One conversion per second and thread: the C runtime's conversion takes a process-wide lock.
    thread_local std::time_t cached_secs = -1;
    thread_local std::tm cached{};
    if (secs != cached_secs) {
        std::tm tm{};
        if (!localtime_r(&secs, &tm)) throw std::runtime_error("could not convert calendar time to local time");
        cached = tm;
        cached_secs = secs;
    }
    return local_time{cached.tm_year + 1900, cached.tm_mon + 1, cached.tm_mday, cached.tm_hour, cached.tm_min,
                      cached.tm_sec, static_cast<int>(micro)};
}

void append_timestamp(std::string& out, const local_time& t) {
    sink(out, 32).timestamp(t);
}

std::string access_log_file_name(const local_time& t) {
    std::string name;
    sink(name, 16).date(t);
    name += ".access.log";
    return name;
}

void append_escaped(std::string& out, std::string_view text) {
    sink(out, room(text)).escaped(text);
}

void format_line(std::string& target, const local_time& t, std::int32_t thread, std::string_view hostname,
                 std::uint64_t session, const network::flow& f) {
    const std::size_t reserve = 256 + room(hostname) + meta_room(f.meta) + timings_room + durations_room +
                                request_room(f.request.get()) + response_room(f.response.get());
    sink out(target, reserve);
    out.lit("{\"timestamp\":\"");
    out.timestamp(t);
    out.lit("\",\"thread\":");
    out.integer(thread);
    out.lit(",\"hostname\":");
    out.string(hostname);
    out.lit(",\"session\":");
    out.integer(session);
    out.lit(",\"flow\":{\"id\":");
    out.integer(f.id);
    if (f.style == br::proxy_style)
        out.lit(",\"style\":\"proxy\"");
    else
        out.lit(",\"style\":\"origin\"");
    out.lit(",\"meta\":");
    format_meta(out, f.meta);
    out.lit(",\"timings\":");
    format_timings(out, f.timings);
    out.lit(",\"duration\":");
    format_durations(out, f.durations);
    out.lit(",\"request\":");
    format_request(out, f.request.get());
    out.lit(",\"response\":");
    format_response(out, f.response.get());
    out.lit("}}");
}

}  // namespace history
