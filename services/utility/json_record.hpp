#pragma once
// Settings and state records of the background programs, read from and written to JSON files.
//
// A record declares its keys once, in the order they are written:
//
//     struct state {
//         std::string Last;
//         std::int64_t Offset = 0;
//         template <class V> void visit(V& v) { v("Last", Last); v("Offset", Offset); }
//     };
//
// Reading matches keys without regard to ASCII letter case (an exact match wins), ignores keys the
// record does not declare, and leaves missing keys at their initial values. Writing uses four blanks
// of indentation, escapes "<", ">" and "&" as \u escapes, writes times as RFC 3339 and a list that was
// never filled (an empty std::optional) as null, with no line break after the last bracket. A float
// member is written in its shortest 32-bit form. The
// compact form has the same escapes and no white space at all. A boost::json::value member is written
// as it stands.
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "include.core/utility/text/text.hpp"
#include "platform/files/error.hpp"
#include "platform/files/files.hpp"
#include "services/utility/text.hpp"

namespace utility {

// A point in time with the zone offset it was taken in (seconds east of UTC). The zero value is
// 0001-01-01T00:00:00Z.
struct time_point {
    static constexpr std::int64_t zero_seconds = -62135596800;  // 0001-01-01T00:00:00Z
    std::int64_t seconds = zero_seconds;  // since 1970-01-01T00:00:00Z
    std::int32_t nanos = 0;
    std::int32_t offset = 0;

    static time_point now();  // local time
    static time_point from_unix(std::int64_t seconds, std::int32_t nanos = 0);  // in the local zone
    bool is_zero() const noexcept { return seconds == zero_seconds && nanos == 0; }
    // The same instant compares equal whatever the zone it was written in.
    friend bool operator==(const time_point& a, const time_point& b) noexcept {
        return a.seconds == b.seconds && a.nanos == b.nanos;
    }
};

// RFC 3339 with the zone offset ("Z" for 0) and up to nine fraction digits, trailing zeros dropped.
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

std::string format_rfc3339(const time_point& t);
// Reads the form above (fraction optional); false when the text is not such a time.
bool parse_rfc3339(std::string_view text, time_point& out);

namespace json_detail {

template <class T, class = void>
struct is_record : std::false_type {};
struct probe_visitor {
    template <class M>
    void operator()(const char*, M&) {}
};
template <class T>
struct is_record<T, std::void_t<decltype(std::declval<T&>().visit(std::declval<probe_visitor&>()))>>
    : std::true_type {};

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class T, class C, class A> struct is_map<std::map<std::string, T, C, A>> : std::true_type {};

void write_string(std::string& out, std::string_view s);
void write_double(std::string& out, double d);
// A 32-bit float in the shortest form that reads back as the same float ("0.9", not 0.8999999761581421).
void write_float(std::string& out, float f);
void newline(std::string& out, int depth);
const char* kind_name(const boost::json::value& v) noexcept;

class writer {
public:
    std::string out;
    bool compact = false;

    // A parsed JSON value, in the writer's form.
    void raw(const boost::json::value& v, int depth);

    template <class T>
    void value(const T& v, int depth) {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<U, bool>) {
            out += v ? "true" : "false";
        } else if constexpr (std::is_integral_v<U>) {
            out += std::to_string(v);
        } else if constexpr (std::is_same_v<U, float>) {
            write_float(out, v);
        } else if constexpr (std::is_floating_point_v<U>) {
            write_double(out, static_cast<double>(v));
        } else if constexpr (std::is_same_v<U, std::string>) {
            write_string(out, v);
        } else if constexpr (std::is_same_v<U, time_point>) {
            write_string(out, format_rfc3339(v));
        } else if constexpr (std::is_same_v<U, boost::json::value>) {
            raw(v, depth);
        } else if constexpr (is_optional<U>::value) {
            if (v) value(*v, depth); else out += "null";
        } else if constexpr (is_vector<U>::value) {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                break_line(depth + 1);
                value(e, depth + 1);
            }
            break_line(depth);
            out += ']';
        } else if constexpr (is_map<U>::value) {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v) {
                if (!first) out += ',';
                first = false;
                break_line(depth + 1);
                write_string(out, k);
                out += compact ? ":" : ": ";
                value(e, depth + 1);
            }
            break_line(depth);
            out += '}';
        } else {
            static_assert(is_record<U>::value, "type cannot be written as JSON");
            bool empty = true;
            auto probe = [&](const char*, auto&) { empty = false; };
            const_cast<U&>(v).visit(probe);
            if (empty) { out += "{}"; return; }
            out += '{';
            bool first = true;
            auto field = [&](const char* key, auto& member) {
                if (!first) out += ',';
                first = false;
                break_line(depth + 1);
                write_string(out, key);
                out += compact ? ":" : ": ";
                value(member, depth + 1);
            };
            const_cast<U&>(v).visit(field);
            break_line(depth);
            out += '}';
        }
    }

private:
    void break_line(int depth) {
        if (!compact) newline(out, depth);
    }
};

class reader {
public:
    // The first type error; decoding goes on after it, as far as the values allow.
    std::string first_error;

    template <class T>
    void value(const boost::json::value& j, T& v, const std::string& where) {
        using U = std::remove_cv_t<T>;
        if (j.is_null()) {
            if constexpr (is_optional<U>::value) v.reset();
            return;  // null leaves any other value as it was
        }
        if constexpr (std::is_same_v<U, bool>) {
            if (j.is_bool()) v = j.get_bool(); else mismatch(j, "bool", where);
        } else if constexpr (std::is_integral_v<U>) {
            integral(j, v, where);
        } else if constexpr (std::is_floating_point_v<U>) {
            if (j.is_double()) v = static_cast<U>(j.get_double());
            else if (j.is_int64()) v = static_cast<U>(j.get_int64());
            else if (j.is_uint64()) v = static_cast<U>(j.get_uint64());
            else mismatch(j, "float64", where);
        } else if constexpr (std::is_same_v<U, std::string>) {
            if (j.is_string()) v.assign(j.get_string().data(), j.get_string().size());
            else mismatch(j, "string", where);
        } else if constexpr (std::is_same_v<U, boost::json::value>) {
            v = j;
        } else if constexpr (std::is_same_v<U, time_point>) {
            time_point t;
            if (!j.is_string()) mismatch(j, "time", where);
            else if (!parse_rfc3339(std::string_view(j.get_string().data(), j.get_string().size()), t))
                note("cannot parse " + std::string(j.get_string().c_str()).substr(0, 64) + " as a time at " + where);
            else v = t;
        } else if constexpr (is_optional<U>::value) {
            if (!v) v.emplace();
            value(j, *v, where);
        } else if constexpr (is_vector<U>::value) {
            if (!j.is_array()) { mismatch(j, "array", where); return; }
            const auto& a = j.get_array();
            v.clear();
            v.resize(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) value(a[i], v[i], where + "[" + std::to_string(i) + "]");
        } else if constexpr (is_map<U>::value) {
            if (!j.is_object()) { mismatch(j, "object", where); return; }
            for (const auto& m : j.get_object()) {
                std::string key(m.key());
                value(m.value(), v[key], where + "." + key);
            }
        } else {
            static_assert(is_record<U>::value, "type cannot be read from JSON");
            if (!j.is_object()) { mismatch(j, "object", where); return; }
            for (const auto& m : j.get_object()) {
                const std::string_view key(m.key().data(), m.key().size());
                bool exact = false;
                auto find_exact = [&](const char* name, auto&) { if (key == name) exact = true; };
                v.visit(find_exact);
                bool done = false;
                auto assign = [&](const char* name, auto& member) {
                    if (done) return;
                    if (exact ? key == name : text::iequals(key, name)) {
                        done = true;
                        value(m.value(), member, where.empty() ? std::string(name) : where + "." + name);
                    }
                };
                v.visit(assign);
            }
        }
    }

private:
    void note(std::string text) {
        if (first_error.empty()) first_error = std::move(text);
    }
    void mismatch(const boost::json::value& j, const char* type, const std::string& where) {
        note(std::string("json: cannot unmarshal ") + kind_name(j) + " into field " +
             (where.empty() ? std::string("(root)") : where) + " of type " + type);
    }
    template <class I>
    void integral(const boost::json::value& j, I& v, const std::string& where) {
        const std::string type = std::string(std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
        if (j.is_int64()) {
            const auto x = j.get_int64();
            if constexpr (std::is_signed_v<I>) {
                if (x >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
                    x <= static_cast<std::int64_t>(std::numeric_limits<I>::max())) { v = static_cast<I>(x); return; }
            } else {
                if (x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<I>::max()) { v = static_cast<I>(x); return; }
            }
        } else if (j.is_uint64()) {
            const auto x = j.get_uint64();
            if (x <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) { v = static_cast<I>(x); return; }
        }
        if (j.is_number()) {
            note("json: cannot unmarshal number into field " + (where.empty() ? std::string("(root)") : where) +
                 " of type " + type);
        } else {
            mismatch(j, type.c_str(), where);
        }
    }
};

}  // namespace json_detail

// The record as its JSON text (the form Serialize writes).
template <class R>
std::string to_json(const R& record) {
    json_detail::writer w;
    w.value(record, 0);
    return std::move(w.out);
}

// The same without any white space, for files and answers read only by programs.
template <class R>
std::string to_json_compact(const R& record) {
    json_detail::writer w;
    w.compact = true;
    w.value(record, 0);
    return std::move(w.out);
}

// Decodes JSON text into the record; the error is the parser's or the first type mismatch.
error parse_json(std::string_view text, boost::json::value& out);
template <class R>
error from_json(std::string_view text, R& record) {
    boost::json::value v;
    if (auto e = parse_json(text, v)) return e;
    json_detail::reader r;
    r.value(v, record, "");
    if (!r.first_error.empty()) return error(r.first_error);
    return {};
}

// Reads the whole file and decodes it into the record.
template <class R>
error Deserialize(const std::string& path, R& record) {
    std::string text;
    if (auto e = read_whole_file(path, text)) return e;
    return from_json(text, record);
}

// Writes the record to the file whole, mode 0644, replacing it atomically.
template <class R>
error Serialize(const std::string& path, const R& record) {
    return write_file_atomic(path, to_json(record));
}

// The same form into a file of a folder that is built under a temporary name and flushed and put in
// place whole: no flush and no rename per file.
template <class R>
error SerializeInTree(const std::string& path, const R& record) {
    return write_file(path, to_json(record));
}

}  // namespace utility
