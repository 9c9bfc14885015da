#include <boost/json/basic_parser_impl.hpp>

#include <ctime>

#include "include.core/utility/text/text.hpp"
#include "services/traffic/input/ofx_scan.hpp"
#include "services/traffic/input/parser.hpp"

namespace input {

namespace {

namespace json = boost::json;

// The complete streaming grammar of the proxy's line, for the lines the scanner declines (and, in
// tests, for every line). The line is read in one pass, keeping only the keys the record needs; keys match
// without regard to ASCII case, a null counts as absent, and a read key of the wrong type fails
// the line. Other keys are skipped whatever they hold.
class line_handler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    enum class ctx : unsigned char { none, top, flow, meta, request, response, verdict, info, headers, header, skip };
    enum class field : unsigned char {
        none, timestamp, session, style, user_ip, user_name, cread, cwritten, method, url, categories, type,
        param1, param2, debug, policy, reason, code, code_str, hname, hvalue, obj_flow, obj_meta, obj_request,
        obj_response, obj_verdict, obj_info, arr_headers
    };

    Record* r = nullptr;
    std::string stamp, style, user_ip, user_name, cread, cwritten, url, categories, host, hname, hvalue;
    bool host_seen = false;
    bool root_object = false;
    std::string error;

    void reset(Record& record) {
        r = &record;
        depth_ = 0;
        stamp.clear(); style.clear(); user_ip.clear(); user_name.clear(); cread.clear(); cwritten.clear();
        url.clear(); categories.clear(); host.clear();
        host_seen = false;
        root_object = false;
        error.clear();
        pending_ = field::none;
        // A line cut inside a key or a string leaves its part here; none of it may reach the next line.
        key_.clear();
        text_.clear();
        bad_ = false;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) {
        ctx next = ctx::skip;
        if (depth_ == 0) {
            next = ctx::top;
            root_object = true;
        } else if (current() == ctx::headers) {
            next = ctx::header;
            hname.clear();
            hvalue.clear();
        } else if (!object_context(take(), next)) {
            return mismatch(ec);
        }
        return push(next, ec);
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (current() == ctx::header && utility::text::iequals(hname, "host")) {
            host = hvalue;
            host_seen = true;
        }
        --depth_;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (depth_ == 0) return mismatch(ec);
        const field f = take();
        if (f == field::arr_headers) return push(ctx::headers, ec);
        if (f != field::none) return mismatch(ec);
        return push(ctx::skip, ec);
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
        const ctx c = current();
        if (c == ctx::skip || c == ctx::none) {
            key_.clear();
            pending_ = field::none;
            return true;
        }
        if (key_.empty()) {
            pending_ = lookup(c, std::string_view(s.data(), s.size()));
        } else {
            key_.append(s.data(), s.size());
            pending_ = lookup(c, key_);
            key_.clear();
        }
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
        text_.append(s.data(), s.size());
        std::string* target = string_target(take_for_value());
        if (bad_) return mismatch(ec);
        if (target) target->swap(text_);
        text_.clear();
        return true;
    }
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, boost::system::error_code& ec) { return integer(v, true, ec); }
    bool on_uint64(std::uint64_t v, json::string_view, boost::system::error_code& ec) {
        const bool fits = v <= static_cast<std::uint64_t>(INT64_MAX);
        // Session ids are unsigned 64-bit; one beyond the column's signed range keeps its line and
        // reads as the nearest value the column holds.
        if (!fits && pending_ == field::session && current() != ctx::headers) return integer(INT64_MAX, true, ec);
        return integer(static_cast<std::int64_t>(v), fits, ec);
    }
    bool on_double(double, json::string_view, boost::system::error_code& ec) { return other(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return other(ec); }
    bool on_null(boost::system::error_code&) {
        take_for_value();
        bad_ = false;
        return true;
    }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

    // The context an object under a key opens: skipped for a key not read; false when the key
    // holds something else than an object.
    static bool object_context(field f, ctx& next) {
        switch (f) {
            case field::none: next = ctx::skip; return true;
            case field::obj_flow: next = ctx::flow; return true;
            case field::obj_meta: next = ctx::meta; return true;
            case field::obj_request: next = ctx::request; return true;
            case field::obj_response: next = ctx::response; return true;
            case field::obj_verdict: next = ctx::verdict; return true;
            case field::obj_info: next = ctx::info; return true;
            default: return false;
        }
    }

    static field lookup(ctx c, std::string_view k) {
        using namespace std::string_view_literals;
        struct entry { std::string_view key; field f; };
        static constexpr entry top[] = {{"timestamp"sv, field::timestamp}, {"session"sv, field::session},
                                        {"flow"sv, field::obj_flow}};
        static constexpr entry flow[] = {{"style"sv, field::style}, {"meta"sv, field::obj_meta},
                                         {"request"sv, field::obj_request}, {"response"sv, field::obj_response}};
        static constexpr entry meta[] = {{"user_ip"sv, field::user_ip}, {"user_name"sv, field::user_name},
                                         {"cread"sv, field::cread}, {"cwritten"sv, field::cwritten}};
        static constexpr entry request[] = {{"method"sv, field::method}, {"url"sv, field::url},
                                            {"headers"sv, field::arr_headers}, {"categories"sv, field::categories},
                                            {"verdict"sv, field::obj_verdict}, {"policy"sv, field::policy},
                                            {"reason"sv, field::reason}};
        static constexpr entry verdict[] = {{"type"sv, field::type}, {"info"sv, field::obj_info}};
        static constexpr entry info[] = {{"param1"sv, field::param1}, {"param2"sv, field::param2},
                                         {"debug"sv, field::debug}};
        static constexpr entry response[] = {{"code"sv, field::code}, {"code_str"sv, field::code_str}};
        static constexpr entry header[] = {{"name"sv, field::hname}, {"value"sv, field::hvalue}};
        // The line's keys match the table's without regard to ASCII letter case.
        const auto same = [k](std::string_view key) { return utility::text::iequals(k, key); };
        const auto find = [&same](const auto& table) {
            for (const auto& e : table)
                if (same(e.key)) return e.f;
            return field::none;
        };
        switch (c) {
            case ctx::top: return find(top);
            case ctx::flow: return find(flow);
            case ctx::meta: return find(meta);
            case ctx::request: return find(request);
            case ctx::verdict: return find(verdict);
            case ctx::info: return find(info);
            case ctx::response: return find(response);
            case ctx::header: return find(header);
            default: return field::none;
        }
    }

    std::string* string_target(field f) {
        switch (f) {
            case field::timestamp: return &stamp;
            case field::style: return &style;
            case field::user_ip: return &user_ip;
            case field::user_name: return &user_name;
            case field::cread: return &cread;
            case field::cwritten: return &cwritten;
            case field::method: return &r->RequestMethod;
            case field::url: return &url;
            case field::categories: return &categories;
            case field::type: return &r->Verdict;
            case field::param1: return &r->Param1;
            case field::param2: return &r->Param2;
            case field::debug: return &r->Debug;
            case field::policy: return &r->Policy;
            case field::reason: return &r->Member;
            case field::code_str: return &r->ResponseStatus;
            case field::hname: return &hname;
            case field::hvalue: return &hvalue;
            default: return nullptr;
        }
    }

private:
    ctx current() const { return depth_ == 0 ? ctx::none : stack_[depth_ - 1]; }

    bool push(ctx c, boost::system::error_code& ec) {
        if (depth_ >= sizeof stack_) {
            ec = boost::json::error::too_deep;
            return false;
        }
        stack_[depth_++] = c;
        return true;
    }

    field take() {
        const field f = pending_;
        pending_ = field::none;
        return f;
    }

    // A value inside an array of headers has no key; it must be an object.
    field take_for_value() {
        bad_ = false;
        if (current() == ctx::headers) {
            bad_ = true;
            return field::none;
        }
        const field f = take();
        bad_ = f >= field::obj_flow || f == field::session || f == field::code;
        return f;
    }

    bool integer(std::int64_t v, bool fits, boost::system::error_code& ec) {
        if (current() == ctx::headers) return mismatch(ec);
        const field f = take();
        if (f == field::none) return true;
        if (!fits || (f != field::session && f != field::code)) return mismatch(ec);
        (f == field::session ? r->Session : r->ResponseCode) = v;
        return true;
    }

    bool other(boost::system::error_code& ec) {
        if (current() == ctx::headers) return mismatch(ec);
        return take() == field::none ? true : mismatch(ec);
    }

    bool mismatch(boost::system::error_code& ec) {
        error = "json: a read key holds a value of the wrong type";
        ec = boost::json::error::syntax;
        return false;
    }

    unsigned char depth_ = 0;
    ctx stack_[32];
    field pending_ = field::none;
    bool bad_ = false;
    std::string key_, text_;
};

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

struct ParserOfx::state {
    static json::parse_options options() {
        json::parse_options o;
        o.max_depth = 32;
        o.allow_invalid_utf8 = true;  // bytes that are not UTF-8 are kept, never a reason to drop a line
        return o;
    }
    json::basic_parser<line_handler> parser{options()};
    ofx::scanner fast;
    bool use_fast = true;
    domain_cache domains;
};

ParserOfx::ParserOfx(bool fast) : state_(std::make_unique<state>()) { state_->use_fast = fast; }
ParserOfx::~ParserOfx() = default;

utility::error ParserOfx::Parse(std::string_view line, Record& r) {
    // Emptied in place: the texts keep their room from line to line.
    clear_record(r);
    ofx::texts t;
    if (!state_->use_fast || !state_->fast.read(line, r, t, &state_->domains)) {
        r = Record{};
        auto& p = state_->parser;
        auto& h = p.handler();
        h.reset(r);
        p.reset();
        boost::system::error_code ec;
        const auto n = p.write_some(false, line.data(), line.size(), ec);
        if (!ec && n != line.size()) ec = json::error::extra_data;
        if (ec) return utility::error(h.error.empty() ? "json: " + ec.message() : h.error);
        if (!p.done()) return utility::error("json: incomplete JSON");
        if (!h.root_object) return utility::error("json: cannot unmarshal value into a record: not an object");
        t = ofx::texts{h.stamp, h.style, h.user_ip, h.user_name, h.cread, h.cwritten, h.url, h.categories, h.host,
                       h.host_seen};
    }
    const std::string_view stamp = t.stamp;

    // YYYY-MM-DDTHH:MM:SS, then "." and a count of microseconds when the fraction is not zero;
    // a local wall-clock time.
    int y, mo, da, hh, mi, se;
    if (stamp.size() < 19 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || stamp[13] != ':' ||
        stamp[16] != ':' || !digits(stamp, 0, 4, y) || !digits(stamp, 5, 2, mo) || !digits(stamp, 8, 2, da) ||
        !digits(stamp, 11, 2, hh) || !digits(stamp, 14, 2, mi) || !digits(stamp, 17, 2, se) || mo < 1 || mo > 12 ||
        da < 1 || da > 31 || hh > 23 || mi > 59 || se > 59 ||
        (stamp.size() > 19 && (stamp[19] != '.' || stamp.find('.', 20) != std::string_view::npos))) {
        return utility::error("cannot parse the time stamp \"" + std::string(stamp.substr(0, 64)) + "\"");
    }
    std::int64_t micros = 0;
    if (stamp.size() > 20) {
        std::int64_t v = 0;
        bool ok = true;
        for (std::size_t i = 20; i < stamp.size(); ++i) {
            if (stamp[i] < '0' || stamp[i] > '9' || v > 100000000000LL) { ok = false; break; }
            v = v * 10 + (stamp[i] - '0');
        }
        micros = ok ? v : 0;
    }
    const std::int64_t key = ((static_cast<std::int64_t>(y) * 100 + mo) * 100 + da) * 100 + hh;
    if (key != hour_key_) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = da;
        tm.tm_hour = hh;
        tm.tm_isdst = -1;
        hour_start_ = static_cast<std::int64_t>(std::mktime(&tm));
        hour_key_ = key;
    }
    r.Timestamp = (hour_start_ + mi * 60 + se) * 1000000 + micros;

    r.UserIP.assign(t.user_ip);
    r.UserName.assign(t.user_name);
    r.UserID.assign(t.user_name.empty() ? t.user_ip : t.user_name);
    if (!parse_int_base_prefix(t.cread, r.RequestSize)) r.RequestSize = 0;
    if (!parse_int_base_prefix(t.cwritten, r.ResponseSize)) r.ResponseSize = 0;
    if (t.style == "origin") {
        r.RequestUrl.assign("https://");
        r.RequestUrl.append((t.host_seen && !t.host.empty()) ? t.host : std::string_view("KOVRIN_HOST_HEADER_EMPTY"));
        r.RequestUrl.append(t.url);
    } else {
        r.RequestUrl.assign(t.url);
    }
    state_->domains.get(r.RequestMethod, r.RequestUrl, r.Domain);
    if (!parse_int_base_prefix(t.categories, r.Categories)) r.Categories = 0;
    return {};
}

}  // namespace input
