#include "services/traffic/generator/generator.hpp"

#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "include.core/utility/log/log.hpp"
#include "include.core/utility/text/text.hpp"
#include "services/cats/utils/utils.hpp"

namespace generator {

namespace {

using ingestor::sqlite::statement;

// Statement texts hold "@SCOPE@" where the narrowing to one user or domain goes; the three forms are
// fixed texts, and the user id or domain is bound as $scope. "FROM records" reads the scope's table.
utility::error prepare(connection& db, std::string_view text, const scope& s, statement& st) {
    static constexpr std::string_view marker = "@SCOPE@", from = "FROM records";
    const char* narrowing = s.by == scope::kind::user     ? " AND user_id = $scope"
                            : s.by == scope::kind::domain ? " AND domain = $scope"
                                                          : "";
    std::string sql(text);
    if (const auto at = sql.find(marker); at != std::string::npos) sql.replace(at, marker.size(), narrowing);
    if (s.table != "records")
        if (const auto at = sql.find(from); at != std::string::npos) sql.replace(at, from.size(), "FROM " + s.table);
    if (auto e = db.prepare(sql.c_str(), st)) return e;
    if (s.by != scope::kind::all) st.bind(st.index("$scope"), std::string_view(s.value));
    return {};
}

void bind_limit(statement& st, std::uint64_t limit) {
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    st.bind(st.index("$limit"), static_cast<std::int64_t>(std::min(limit, top)));
}

// Runs the statement, calling `row` for each row; the first error of either ends it.
template <class F>
utility::error each_row(statement& st, F&& row) {
    for (;;) {
        bool has = false;
        if (auto e = st.step(has)) return e;
        if (!has) return {};
        if (auto e = row()) {
            st.reset();
            return e;
        }
    }
}

// Reads columns from..from+n-1 into the values in order.
template <class... T>
utility::error read_columns(const statement& st, int from, T&... values) {
    utility::error e;
    int i = from;
    ((e ? void() : void(e = st.read(i++, values))), ...);
    return e;
}

// Division first, in double precision, truncated toward zero.
std::uint64_t percent(std::uint64_t value, std::uint64_t total) {
    if (total == 0) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(value) / static_cast<double>(total) * 100.0);
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += sep;
        out += n;
    }
    return out;
}

// The host of a URL, ASCII lower case; "" when the URL does not parse.
std::string url_host(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return {};
    return utility::text::ascii_lower(std::string(u->encoded_host()));
}

template <std::size_t N>
bool listed(const std::string& host, const char* const (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* h) { return host == h; });
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a blank, %XX a byte; false on a malformed escape.
bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= in.size()) return false;
            const int a = hex(in[i + 1]), b = hex(in[i + 2]);
            if (a < 0 || b < 0) return false;
            out += static_cast<char>(a * 16 + b);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

using query_values = std::vector<std::pair<std::string, std::string>>;

// A query string as name/value pairs; false when a pair holds ";" or a malformed escape.
bool parse_query(std::string_view q, query_values& out) {
    out.clear();
    bool ok = true;
    while (!q.empty()) {
        const auto amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (piece.find(';') != std::string_view::npos) { ok = false; continue; }
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        std::string key, value;
        if (!unescape(piece.substr(0, eq), key)) { ok = false; continue; }
        if (eq != std::string_view::npos && !unescape(piece.substr(eq + 1), value)) { ok = false; continue; }
        out.emplace_back(std::move(key), std::move(value));
    }
    return ok;
}

std::string first_value(const query_values& q, std::string_view key) {
    for (const auto& [k, v] : q)
        if (k == key) return v;
    return {};
}

std::string trim_blanks(std::string s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// A URL with its decoded path and its parsed query; false when either does not parse.
bool split_url(const std::string& url, std::string& path, query_values& query) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return false;
    path = u->path();
    return parse_query(std::string_view(u->encoded_query().data(), u->encoded_query().size()), query);
}

constexpr std::string_view counts_sql =
    "COUNT(request_url), COALESCE(SUM(request_size), 0), COALESCE(SUM(response_size), 0), "
    "COALESCE(SUM(verdict = 'forward'), 0), COALESCE(SUM(verdict = 'block'), 0), "
    "COALESCE(SUM(verdict = 'adapt'), 0), COALESCE(SUM(verdict = 'bypass'), 0)";

// The seven counts of a graph slot, from column `from` on.
utility::error read_graph_counts(const statement& st, int from, GraphRecord& g) {
    return read_columns(st, from, g.request_url, g.request_size, g.response_size, g.verdict_forward, g.verdict_block,
                        g.verdict_adapt, g.verdict_bypass);
}

std::string with_counts(std::string_view head, std::string_view tail) {
    std::string s(head);
    s += counts_sql;
    s += tail;
    return s;
}

// How many records have a bit of offensive_mask among their categories.
const std::string& offensive_count_sql() {
    static_assert(offensive_mask <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                  "SQLite reads the mask as a signed 64-bit number");
    static const std::string text = "SUM((categories & " + std::to_string(offensive_mask) + ") <> 0)";
    return text;
}

std::string top_value_sql(top_kind k) {
    switch (k) {
        case top_kind::by_request_size: return "COALESCE(SUM(request_size), 0)";
        case top_kind::by_request_url: return "COUNT(request_url)";
        case top_kind::by_response_size: return "COALESCE(SUM(response_size), 0)";
        case top_kind::blocked: return "SUM(verdict = 'block')";
        case top_kind::offensive: return offensive_count_sql();
        case top_kind::excluded: return "SUM(verdict = 'bypass')";
    }
    return "0";
}

bool counts_only_above_zero(top_kind k) {
    return k == top_kind::blocked || k == top_kind::offensive || k == top_kind::excluded;
}

}  // namespace

utility::error open_report_database(const std::string& path, connection& db) {
    if (auto e = db.open(path, SQLITE_OPEN_READONLY)) return e;
    db.busy_timeout(30000);
    return {};
}

const char* top_kind_name(top_kind k) noexcept {
    switch (k) {
        case top_kind::by_request_size: return "by_request_size";
        case top_kind::by_request_url: return "by_request_url";
        case top_kind::by_response_size: return "by_response_size";
        case top_kind::blocked: return "blocked";
        case top_kind::offensive: return "offensive";
        case top_kind::excluded: return "excluded";
    }
    return "";
}

// --- file lists ---

namespace {

template <class R>
utility::error file_list(connection& db, const scope& s, std::uint64_t limit, const char* sql,
                         std::uint64_t R::*size, std::vector<R>& out) {
    out.clear();
    statement st;
    if (auto e = prepare(db, sql, s, st)) return e;
    bind_limit(st, limit);
    std::vector<R> rows;
    auto e = each_row(st, [&]() -> utility::error {
        R r;
        std::string stamp;
        if (auto e = read_columns(st, 0, stamp, r.session, r.user_id, r.*size, r.request_url)) return e;
        utility::time_point t;
        if (auto e = parse_stored_timestamp(stamp, t)) return e;
        r.localtime = local_text(t.seconds);
        rows.push_back(std::move(r));
        return {};
    });
    if (e) return e;
    out = std::move(rows);
    return {};
}

}  // namespace

utility::error FilesGenerator::GenerateDownloads(connection& db, const scope& s, std::vector<DownloadedFile>& out) const {
    return file_list(db, s, limit_,
                     "SELECT timestamp, session, user_id, response_size, request_url FROM records WHERE 1@SCOPE@ "
                     "ORDER BY response_size DESC, id LIMIT $limit",
                     &DownloadedFile::response_size, out);
}

utility::error FilesGenerator::GenerateUploads(connection& db, const scope& s, std::vector<UploadedFile>& out) const {
    return file_list(db, s, limit_,
                     "SELECT timestamp, session, user_id, request_size, request_url FROM records WHERE 1@SCOPE@ "
                     "ORDER BY request_size DESC, id LIMIT $limit",
                     &UploadedFile::request_size, out);
}

// --- graphs ---

utility::error GraphDailyGenerator::Generate(connection& db, const scope& s, std::vector<GraphRecord>& out) const {
    out.clear();
    // Local midnight of the date and of the next day; mktime settles the clock changes.
    std::tm start{};
    start.tm_year = year_ - 1900;
    start.tm_mon = month_ - 1;
    start.tm_mday = day_;
    start.tm_isdst = -1;
    std::tm end = start;
    end.tm_mday += 1;
    const std::int64_t from = std::mktime(&start), to = std::mktime(&end);
    if (from == -1 || to == -1 || to <= from) return utility::error("cannot compute the local day of the report date");
    const std::string from_text = utc_text(from), to_text = utc_text(to);

    // Slots are hours counted from local midnight, so zones with half-hour offsets fill them too; the
    // stored text compares with the bounds as text, half-open, so fractions of the last second count.
    statement st;
    const auto sql = with_counts(
        "SELECT (CAST(strftime('%s', timestamp) AS INTEGER) - $from) / 3600 AS slot, ",
        " FROM records WHERE timestamp >= $from_text AND timestamp < $to_text@SCOPE@ GROUP BY slot ORDER BY slot");
    if (auto e = prepare(db, sql, s, st)) return e;
    st.bind(st.index("$from"), from);
    st.bind(st.index("$from_text"), std::string_view(from_text));
    st.bind(st.index("$to_text"), std::string_view(to_text));
    std::map<std::uint64_t, GraphRecord> groups;
    auto e = each_row(st, [&]() -> utility::error {
        std::uint64_t slot = 0;
        if (auto e = st.read(0, slot)) return e;
        GraphRecord g;
        if (auto e = read_graph_counts(st, 1, g)) return e;
        groups[slot] = g;
        return {};
    });
    if (e) return e;
    if (groups.empty()) return {};
    std::vector<GraphRecord> slots;
    std::uint64_t n = 0;
    for (std::int64_t t = from; t < to; t += 3600, ++n) {
        GraphRecord g;
        if (auto it = groups.find(n); it != groups.end()) g = it->second;
        if (auto e = g.SetTimestamp(utc_text(t))) return e;
        slots.push_back(std::move(g));
    }
    out = std::move(slots);
    return {};
}

utility::error GraphRealtimeGenerator::Generate(connection& db, const scope& s, std::vector<GraphRecord>& out) const {
    out.clear();
    statement st;
    if (auto e = prepare(db, "SELECT timestamp FROM records WHERE 1@SCOPE@ ORDER BY timestamp DESC LIMIT 1", s, st))
        return e;
    std::string last;
    bool found = false;
    auto e = each_row(st, [&]() -> utility::error {
        found = true;
        return st.read(0, last);
    });
    if (e) return e;
    if (!found || seconds_ == 0) return {};
    utility::time_point newest;
    if (auto e = parse_stored_timestamp(last, newest)) return e;
    const auto span = static_cast<std::int64_t>(std::min<std::uint64_t>(seconds_, 100LL * 366 * 86400));
    const std::string cut = utc_text(newest.seconds - span);

    const auto sql = with_counts("SELECT strftime('%Y-%m-%d %H:%M:%S', timestamp) AS second, ",
                                 " FROM records WHERE timestamp >= $cut@SCOPE@ GROUP BY second ORDER BY second");
    if (auto e = prepare(db, sql, s, st)) return e;
    st.bind(st.index("$cut"), std::string_view(cut));
    std::map<std::int64_t, GraphRecord> groups;
    e = each_row(st, [&]() -> utility::error {
        std::string second;
        if (auto e = st.read(0, second)) return e;
        GraphRecord g;
        if (auto e = g.SetTimestamp(second)) return e;
        if (auto e = read_graph_counts(st, 1, g)) return e;
        groups[g.time.seconds] = std::move(g);
        return {};
    });
    if (e) return e;
    if (groups.empty()) return {};
    const std::int64_t newest_group = groups.rbegin()->first;
    std::vector<GraphRecord> slots;
    for (std::int64_t t = newest_group - span; t < newest_group; ++t) {
        if (auto it = groups.find(t); it != groups.end()) {
            slots.push_back(it->second);
            continue;
        }
        GraphRecord g;
        if (auto e = g.SetTimestamp(utc_text(t))) return e;
        slots.push_back(std::move(g));
    }
    out = std::move(slots);
    return {};
}

// --- summary ---

utility::error SummaryGenerator::Generate(connection& db, const scope& s, Summary& out) const {
    statement st;
    const std::string sql = "SELECT COUNT(request_url), COALESCE(SUM(response_size), 0), COALESCE(SUM(request_size), 0), "
                            "COUNT(DISTINCT user_id), COUNT(DISTINCT policy), COUNT(DISTINCT domain), "
                            "COALESCE(SUM(verdict = 'forward'), 0), COALESCE(SUM(verdict = 'block'), 0), "
                            "COALESCE(SUM(verdict = 'adapt'), 0), COALESCE(SUM(verdict = 'rescan'), 0), "
                            "COALESCE(SUM(verdict = 'bypass'), 0), COALESCE(SUM(verdict = 'error'), 0), "
                            "COALESCE(" + offensive_count_sql() + ", 0) FROM records WHERE 1@SCOPE@";
    if (auto e = prepare(db, sql, s, st)) return e;
    Summary r;
    auto e = each_row(st, [&]() -> utility::error {
        return read_columns(st, 0, r.request_url, r.response_size, r.request_size, r.user_id, r.policy, r.domain,
                            r.verdict_forward, r.verdict_block, r.verdict_adapt, r.verdict_rescan, r.verdict_bypass,
                            r.verdict_error, r.offensive);
    });
    if (e) return e;
    out = r;
    return {};
}

// --- top tables ---

utility::error TopUsersGenerator::Generate(connection& db, const scope& s, std::vector<TopUser>& table,
                                           TopUser& total) const {
    table.clear();
    std::string sql = "SELECT user_id, ";
    sql += top_value_sql(kind_);
    sql += " AS value FROM records WHERE 1@SCOPE@ GROUP BY user_id";
    if (counts_only_above_zero(kind_)) sql += " HAVING value > 0";
    sql += " ORDER BY value DESC, user_id LIMIT $limit";
    statement st;
    if (auto e = prepare(db, sql, s, st)) return e;
    bind_limit(st, limit_);
    std::vector<TopUser> rows;
    auto e = each_row(st, [&]() -> utility::error {
        TopUser u;
        if (auto e = read_columns(st, 0, u.user_id, u.value)) return e;
        rows.push_back(std::move(u));
        return {};
    });
    if (e) return e;
    std::uint64_t sum = 0;
    for (const auto& r : rows) sum += r.value;
    for (auto& r : rows) r.value_percent = percent(r.value, sum);
    table = std::move(rows);
    total = TopUser{"total", sum, 0};
    return {};
}

utility::error TopDomainsGenerator::Generate(connection& db, const scope& s, std::vector<TopDomain>& table,
                                             TopDomain& total) const {
    table.clear();
    // Masks are signed in SQLite: the largest negative one (bit 63 set) is the largest unsigned one,
    // and beats every mask without bit 63.
    std::string sql = "SELECT domain, ";
    sql += top_value_sql(kind_);
    sql += " AS value, MAX(CASE WHEN categories < 0 THEN categories END), "
           "MAX(CASE WHEN categories >= 0 THEN categories END), COUNT(DISTINCT user_id) "
           "FROM records WHERE 1@SCOPE@ GROUP BY domain";
    if (counts_only_above_zero(kind_)) sql += " HAVING value > 0";
    sql += " ORDER BY value DESC, domain LIMIT $limit";
    statement st;
    if (auto e = prepare(db, sql, s, st)) return e;
    bind_limit(st, limit_);
    std::vector<TopDomain> rows;
    auto e = each_row(st, [&]() -> utility::error {
        TopDomain d;
        if (auto e = read_columns(st, 0, d.domain, d.value)) return e;
        std::int64_t mask = 0;
        if (auto e = st.read(st.is_null(2) ? 3 : 2, mask)) return e;
        d.categories = static_cast<std::uint64_t>(mask);
        if (auto e = st.read(4, d.user_id)) return e;
        if (d.domain == hosts::excluded_top_domain) return {};
        d.categories_str = join(utils::CategoryToStrings(d.categories), ", ");
        rows.push_back(std::move(d));
        return {};
    });
    if (e) return e;
    std::uint64_t sum = 0;
    for (const auto& r : rows) sum += r.value;
    for (auto& r : rows) r.value_percent = percent(r.value, sum);
    table = std::move(rows);
    total = TopDomain{"total", 0, "", 0, sum, 0};
    return {};
}

// --- time of day ---

utility::error TimeOfDayGenerator::Generate(connection& db, const scope& s, std::vector<TimeOfDayRecord>& out) const {
    out.clear();
    const char* measure = measure_ == time_of_day_measure::request_url    ? "COUNT(domain)"
                          : measure_ == time_of_day_measure::request_size ? "COALESCE(SUM(request_size), 0)"
                                                                          : "COALESCE(SUM(response_size), 0)";
    std::string sql = "SELECT domain, CAST(strftime('%H', timestamp, 'localtime') AS INTEGER) AS hour, ";
    sql += measure;
    sql += " FROM records WHERE 1@SCOPE@ GROUP BY domain, hour ORDER BY domain, hour";
    statement st;
    if (auto e = prepare(db, sql, s, st)) return e;
    std::vector<TimeOfDayRecord> records;
    auto e = each_row(st, [&]() -> utility::error {
        std::string domain;
        std::uint64_t hour = 0, value = 0;
        if (auto e = read_columns(st, 0, domain, hour, value)) return e;
        if (records.empty() || records.back().name != domain) {
            records.emplace_back();
            records.back().name = domain;
        }
        records.back().timeofday.AssignHour(hour, value);
        return {};
    });
    if (e) return e;
    std::uint64_t sum = 0;
    for (auto& r : records) {
        r.total.value = 0;
        for (const auto h : r.timeofday.hours) r.total.value += h;
        sum += r.total.value;
    }
    for (auto& r : records) r.total.value_percent = percent(r.total.value, sum);
    // The domains come in ascending order; the stable sort keeps it among equal totals.
    std::stable_sort(records.begin(), records.end(),
                     [](const TimeOfDayRecord& a, const TimeOfDayRecord& b) { return a.total.value > b.total.value; });
    if (records.size() > limit_) records.resize(static_cast<std::size_t>(limit_));
    out = std::move(records);
    return {};
}

// --- searches ---

namespace detail {

const char* detect_provider(const std::string& domain) {
    if (domain.find("google") != std::string::npos) return "google";
    if (domain.find("bing") != std::string::npos) return "bing";
    return "unknown";
}

std::string search_term(const std::string& request_url) {
    std::string path;
    query_values query;
    if (!split_url(request_url, path, query)) return {};
    if (path.find("search") == std::string::npos) return {};
    std::string term = trim_blanks(first_value(query, "q"));
    if (const auto pq = trim_blanks(first_value(query, "pq")); !pq.empty()) {
        term += ' ';
        term += pq;
    }
    return trim_blanks(std::move(term));
}

std::vector<Search> make_unique(const std::vector<Search>& searches) {
    // Per user and provider, the terms sorted: every term that begins with t sorts right after t, so
    // t was typed on exactly when the next greater term begins with it.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> terms;
    for (const auto& s : searches) terms[{s.UserID, s.Provider}].insert(s.SearchTerm);
    std::set<std::tuple<std::string, std::string, std::string>> emitted;
    std::vector<Search> out;
    for (const auto& s : searches) {
        const auto& set = terms[{s.UserID, s.Provider}];
        auto next = set.upper_bound(s.SearchTerm);
        if (next != set.end() && next->compare(0, s.SearchTerm.size(), s.SearchTerm) == 0) continue;
        if (emitted.emplace(s.UserID, s.Provider, s.SearchTerm).second) out.push_back(s);
    }
    return out;
}

std::string video_id(const std::string& request_url) {
    static const re2::RE2 embed(R"(\/embed\/([a-zA-Z0-9_]+)$)");
    std::string path;
    query_values query;
    if (!split_url(request_url, path, query)) return {};
    if (path.find("/watch") != std::string::npos || path.find("/ptracking") != std::string::npos) {
        if (auto v = first_value(query, "v"); !v.empty()) return v;
        if (auto v = first_value(query, "video_id"); !v.empty()) return v;
    }
    if (path.find("/embed") != std::string::npos) {
        std::string id;
        if (re2::RE2::PartialMatch(path, embed, &id) && !id.empty()) return id;
    }
    return {};
}

}  // namespace detail

utility::error SearchesGenerator::Generate(connection& db, const scope& s, std::vector<Search>& out) const {
    out.clear();
    statement st;
    if (auto e = prepare(db,
                         "SELECT domain, user_id, request_url FROM records WHERE (domain LIKE '%google%' OR "
                         "domain LIKE '%bing%') AND request_method <> 'CONNECT'@SCOPE@",
                         s, st))
        return e;
    std::vector<Search> found;
    auto e = each_row(st, [&]() -> utility::error {
        std::string domain, user, url;
        if (auto e = read_columns(st, 0, domain, user, url)) return e;
        // The domain column holds registrable domains; the service hosts are told by the URL's host.
        const auto host = url_host(url);
        if (listed(host, hosts::ignored_google) || listed(host, hosts::ignored_bing)) return {};
        auto term = detail::search_term(url);
        if (term.empty()) return {};
        found.push_back(Search{std::move(user), std::move(term), detail::detect_provider(domain)});
        return {};
    });
    if (e) return e;
    out = detail::make_unique(found);
    return {};
}

// --- videos ---

utility::error VideosGenerator::Generate(connection& db, const scope& s, std::vector<Video>& out) const {
    out.clear();
    statement st;
    if (auto e = prepare(db,
                         "SELECT timestamp, session, domain, request_url, user_id FROM records WHERE domain LIKE "
                         "'%' || $site AND request_method <> 'CONNECT'@SCOPE@",
                         s, st))
        return e;
    st.bind(st.index("$site"), std::string_view(hosts::video_site));
    std::vector<Video> videos;
    std::set<std::string> seen;
    auto e = each_row(st, [&]() -> utility::error {
        Video v;
        std::string stamp;
        if (auto e = read_columns(st, 0, stamp, v.session, v.domain, v.request_url, v.user_id)) return e;
        utility::time_point t;
        if (auto e = parse_stored_timestamp(stamp, t)) return e;
        if (listed(url_host(v.request_url), hosts::ignored_video)) return {};
        v.video_id = detail::video_id(v.request_url);
        if (v.video_id.empty() || !seen.insert(v.video_id).second) return {};
        v.localtime = rfc3339_utc(t.seconds, t.nanos);
        videos.push_back(std::move(v));
        return {};
    });
    if (e) return e;
    for (auto& v : videos) {
        video_details d;
        if (auto e = lookup_.Lookup(v.video_id, d)) {
            utility::logf("warning, skipping error: {}", e.text());
            continue;
        }
        if (d.VideoID != v.video_id) continue;
        v.video_title = d.Title;
        v.video_desc = d.Description;
        v.video_categoryid = d.CategoryID;
        v.video_category = d.Category;
    }
    out = std::move(videos);
    return {};
}

}  // namespace generator
