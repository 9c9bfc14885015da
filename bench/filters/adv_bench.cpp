// The advanced rules of one policy over the requests of the ad-block matching corpus: a generated
// 300-line rule text (about 60 acls of every type, among them a dstdomain of 1 000 names, src acls of
// 200 subnets and ranges, url_regex and browser acls of 20 patterns each, then 240 rules of both
// keywords that most requests pass undecided) and a ten-line text. Each request is judged in its three
// phases as the advanced-rules filter would: request (no origin yet), endpoints (three resolved
// addresses), response (the origin that answered). Beside the engine runs the plain form of the same
// evaluation: every rule asks its acls afresh (no answer or subject kept between rules).
//
// Prints the median and p99 µs per evaluation per phase for both texts, ours/plain for the 300 lines,
// and the construction time of each text. Targets on one core: 300 lines <= 8 µs median and <= 30 µs
// p99 per phase, ten lines <= 1 µs, construction <= 50 ms. Nothing is asserted.
//
// Usage: bench_adv_rules [requests.json]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bench/support/machine.hpp"
#include "libs.core/adv/engine.hpp"
#include "libs.core/adv/rules.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/target.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// One request of the corpus in its three phases.
struct transaction {
    std::shared_ptr<br::request> request;
    std::shared_ptr<br::response> response;
    adv::context request_phase, endpoints, response_phase;
};

const char* const agents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
};

std::string media_type_of(const std::string& type) {
    if (type == "script") return "application/javascript";
    if (type == "image") return "image/png";
    if (type == "stylesheet") return "text/css";
    if (type == "subdocument") return "text/html; charset=utf-8";
    if (type == "xhr" || type == "fetch") return "application/json";
    return "application/octet-stream";
}

// http URLs come as proxy-style requests, https URLs as requests inside an intercepted tunnel.
std::vector<transaction> corpus(const std::string& path) {
    std::vector<transaction> out;
    const auto doc = boost::json::parse(bench::read_file(path));
    std::size_t n = 0;
    for (const auto& item : doc.as_array()) {
        const auto& o = item.as_object();
        const std::string url(o.at("url").as_string());
        const std::string source(o.at("sourceUrl").as_string());
        const bool tls = url.rfind("https://", 0) == 0;
        if (!tls && url.rfind("http://", 0) != 0) continue;
        const auto start = url.find("//") + 2;
        const auto end = url.find_first_of("/?#", start);
        const auto authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (authority.empty() || authority.find('@') != std::string::npos) continue;
        std::string target = end == std::string::npos ? "/" : url.substr(end);
        if (target[0] != '/') target = "/" + target;
        std::string fields = "Host: " + authority + "\r\nUser-Agent: " + agents[n % 3] + "\r\nAccept: */*\r\n";
        if (source.size() > 8) fields += "Referer: " + source + "\r\n";
        transaction t;
        t.request = std::make_shared<br::request>();
        try {
            if (tls) {
                http::factory::construct_request(br::origin_style, "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n", t.request);
                t.request->tunnel_host = authority.substr(0, authority.find(':'));
            } else {
                http::factory::construct_request(br::proxy_style, "GET " + (end == std::string::npos ? url + "/" : url) +
                                                                      " HTTP/1.1\r\n" + fields + "\r\n", t.request);
            }
        } catch (const std::exception&) {
            continue;
        }
        t.response = std::make_shared<br::response>();
        http::factory::construct_response("HTTP/1.1 200 OK\r\nContent-Type: " + media_type_of(std::string(o.at("type").as_string())) +
                                              "\r\nContent-Length: 10\r\n\r\n", t.response);
        // Clients from a few subnets.
        static const char* const clients[] = {"10.1.%zu.%zu", "10.20.%zu.%zu", "192.168.%zu.%zu", "172.16.%zu.%zu"};
        char client[64];
        if (n % 9 == 8)
            std::snprintf(client, sizeof client, "2001:db8:0:%zx::%zx", n % 4, 1 + n % 250);
        else
            std::snprintf(client, sizeof client, clients[n % 4], n % 7, 1 + n % 250);
        char d1[64], d2[64], d3[64];
        std::snprintf(d1, sizeof d1, "93.184.%zu.%zu", n % 200, 1 + n % 250);
        std::snprintf(d2, sizeof d2, "2606:2800:%zx::%zx", n % 64, 1 + n % 250);
        std::snprintf(d3, sizeof d3, "151.101.%zu.%zu", n % 100, 1 + n % 250);
        for (auto* c : {&t.request_phase, &t.endpoints, &t.response_phase}) {
            c->client = client;
            if (tls) c->connect_port = "443";
        }
        t.request_phase.destinations = {""};
        t.endpoints.destinations = {d1, d2, d3};
        t.response_phase.destinations = {d1};
        out.push_back(std::move(t));
        ++n;
    }
    return out;
}

// About 60 acls of every type, then 240 rules of both keywords whose first condition seldom holds.
std::string large_text() {
    std::mt19937 rng(20261216);
    std::string t;
    // Acls that seldom hold for the corpus, that hold for nearly every request, and the others.
    enum kind { seldom, always, sometimes };
    std::vector<std::string> pools[3];
    auto acl = [&](const std::string& name, const std::string& rest, kind k) {
        t += "acl " + name + " " + rest + "\n";
        pools[k].push_back(name);
    };
    std::string names;
    for (int i = 0; i < 1000; ++i) names += (i % 4 == 0 ? " .blocked" : " host") + std::to_string(i) + ".example";
    acl("blocked_sites", "dstdomain" + names, seldom);
    for (int k = 0; k < 3; ++k) {
        std::string few;
        for (int i = 0; i < 10; ++i) few += " .site" + std::to_string(k * 10 + i) + ".test";
        acl("sites" + std::to_string(k), "dstdomain" + few, seldom);
    }
    for (int k = 0; k < 2; ++k) {
        std::string subnets;
        for (int i = 0; i < 100; ++i) subnets += " 198." + std::to_string(18 + k) + "." + std::to_string(i) + ".0/24";
        for (int i = 0; i < 80; ++i)
            subnets += " 203.0." + std::to_string(i) + ".1-203.0." + std::to_string(i) + ".200";
        for (int i = 0; i < 20; ++i) subnets += " 2001:db8:ff" + std::to_string(k) + std::to_string(i) + "::/48";
        acl("banned_clients" + std::to_string(k), "src" + subnets, seldom);
    }
    acl("lan", "src 10.0.0.0/8 192.168.0.0/16 172.16.0.0-172.31.255.255 2001:db8::/32", always);
    acl("guests", "src 192.168.200.0/24 10.99.0.0/16", seldom);
    acl("office", "src 10.1.0.0/16 10.20.0.0/16", sometimes);
    for (int k = 0; k < 4; ++k)
        acl("bad_dst" + std::to_string(k), "dst 192.0." + std::to_string(k) + ".0/24 100.64." + std::to_string(k) + ".0/24 2001:db8:dead:" +
                                              std::to_string(k) + "::/64 198.51.100." + std::to_string(k * 10) + "-198.51.100." +
                                              std::to_string(k * 10 + 9), seldom);
    acl("any_dst", "dst 0.0.0.0/0 ::/0", sometimes);
    const char* const url_words[] = {"casino", "warez", "torrent", "keygen", "crack", "poker", "betting", "phish"};
    for (int k = 0; k < 4; ++k) {
        std::string patterns;
        for (int i = 0; i < 20; ++i) {
            const std::string w = std::string(url_words[(k * 20 + i) % 8]) + std::to_string(i);
            switch (i % 4) {
                case 0: patterns += " .*" + w + ".*"; break;
                case 1: patterns += " https?://[^/]*\\." + w + "\\.[a-z]+/.*"; break;
                case 2: patterns += " .*/" + w + "/[0-9]+\\.(exe|zip)"; break;
                default: patterns += " .*[?&]" + w + "=.*"; break;
            }
        }
        acl("bad_urls" + std::to_string(k), "url_regex" + patterns, seldom);
    }
    acl("exe_urls", "url_regex .*\\.exe .*\\.msi .*\\.scr", seldom);
    for (int k = 0; k < 2; ++k) {
        std::string patterns;
        for (int i = 0; i < 20; ++i) patterns += " .*(Bot|Spider|Crawler)" + std::to_string(k * 20 + i) + ".*";
        acl("bad_agents" + std::to_string(k), "browser" + patterns, seldom);
    }
    acl("browsers", "browser Mozilla/5\\.0.*", always);
    for (int k = 0; k < 4; ++k)
        acl("bad_host_re" + std::to_string(k), "dstdom_regex .*\\.(xxx|adult" + std::to_string(k) + ")\\.example (.*\\.)?porn[0-9]+\\..*", seldom);
    acl("bad_refs", "referer .*\\.spam[0-9]\\.example/.* .*casino.*", seldom);
    acl("no_ref", "referer_regex .*", sometimes);
    acl("search_refs", "referer_regex https?://(www\\.)?search[0-9]\\.example/.*", seldom);
    acl("posts", "method POST", seldom);
    acl("writes", "method PUT DELETE PATCH", seldom);
    acl("connect", "method CONNECT", seldom);
    acl("safe_ports", "port 80 443 21 70 210 280 488 591 777 1025-65535", always);
    acl("admin_ports", "port 22 23 3389 5900-5910", seldom);
    acl("web_ports", "port 80 443 8080", always);
    acl("low_ports", "port -1023", always);
    acl("errors", "http_status 400-599", seldom);
    acl("redirects", "http_status 300-399", seldom);
    acl("okay", "http_status 200-299", always);
    acl("json_uploads", "req_mime_type application/json multipart/form-data", seldom);
    acl("forms", "req_mime_type application/x-www-form-urlencoded", seldom);
    acl("exe_replies", "rep_mime_type application/x-msdownload application/x-dosexec application/vnd\\.microsoft\\.portable-executable", seldom);
    acl("video", "rep_mime_type video/.* audio/.*", seldom);
    acl("archives", "rep_mime_type application/(zip|x-rar-compressed|x-7z-compressed)", seldom);
    acl("pages", "rep_mime_type text/html", seldom);
    for (int k = 3; k < 6; ++k) acl("sites" + std::to_string(k), "dstdomain .shop" + std::to_string(k) + ".test news" + std::to_string(k) + ".test", seldom);
    acl("ftp_urls", "url_regex ftp://.* gopher://.*", seldom);
    acl("cgi", "url_regex .*/cgi-bin/.* .*\\.cgi(\\?.*)?", seldom);
    acl("old_ie", "browser .*MSIE [1-6]\\..*", seldom);
    acl("tools", "browser (curl|Wget|python-requests)/.*", seldom);
    acl("ref_sites", "referer_regex https?://[^/]*\\.warez[0-9]*\\.example/.*", seldom);
    acl("options", "method OPTIONS TRACE", seldom);
    acl("x11_ports", "port 6000-6063", seldom);
    acl("not_found", "http_status 404 410", seldom);
    acl("server_errors", "http_status 500-", seldom);
    acl("xml_uploads", "req_mime_type .*xml", seldom);
    acl("fonts", "rep_mime_type font/.* application/font-.*", seldom);
    acl("dns_dst", "dst 8.8.8.8 8.8.4.4 1.1.1.1 2001:4860:4860::8888", seldom);
    acl("tracker_hosts", "dstdom_regex (.*\\.)?tracker[0-9]+\\.example", seldom);

    // 240 rules: 180 http_access, 60 http_reply_access, one in seven an allow. The first condition
    // seldom holds, or is the negation of one that nearly always does; later ones are any of them.
    const std::vector<std::string> reply_only = {"errors", "redirects", "okay", "exe_replies", "video", "archives",
                                                 "pages", "not_found", "server_errors", "fonts"};
    auto is_reply = [&](const std::string& a) { return std::find(reply_only.begin(), reply_only.end(), a) != reply_only.end(); };
    auto pick = [&](kind k) { return pools[k][rng() % pools[k].size()]; };
    for (int i = 0; i < 240; ++i) {
        const bool reply = i % 4 == 3;
        std::string line = reply ? "http_reply_access" : "http_access";
        line += (i % 7 == 0) ? " allow" : " deny";
        std::string first;
        do {
            first = (rng() % 4 == 0) ? "!" + pick(always) : pick(seldom);
        } while (!reply && is_reply(first[0] == '!' ? first.substr(1) : first));
        line += " " + first;
        for (unsigned extra = rng() % 3; extra > 0; --extra) {
            const auto r = rng() % 4;
            const std::string a = r == 0 ? "!" + pick(seldom) : pick(r == 1 ? always : r == 2 ? sometimes : seldom);
            if (!reply && is_reply(a[0] == '!' ? a.substr(1) : a)) continue;
            line += " " + a;
        }
        t += line + "\n";
    }
    return t;
}

const char* const small_text =
    "acl lan src 10.0.0.0/8 192.168.0.0/16 172.16.0.0/12 2001:db8::/32\n"
    "acl blocked dstdomain .casino.example .warez.example\n"
    "acl bad_urls url_regex .*\\.exe .*/keygen/.*\n"
    "acl pages rep_mime_type text/html\n"
    "acl errors http_status 400-599\n"
    "http_access deny !lan\n"
    "http_access deny blocked\n"
    "http_access deny bad_urls\n"
    "http_reply_access deny errors\n"
    "http_reply_access deny pages !lan\n";

// The plain form: every rule asks each of its acls afresh.
class plain_engine {
public:
    explicit plain_engine(const std::string& text) {
        std::vector<std::shared_ptr<adv::acl>> acls;
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("acl", 0) == 0)
                acls.push_back(acls::factory::create(line));
            else if (!line.empty())
                lines.push_back(line);
        }
        acls.push_back(std::make_shared<adv::all>());
        for (const auto& l : lines) rules_.push_back(rules::http_access_factory::create(l, acls));
    }
    adv::decision evaluate(const std::shared_ptr<br::request>& rq, const std::shared_ptr<br::response>& rs,
                           const adv::context& ctx) const {
        for (const auto& r : rules_) {
            const auto a = r->check(rq, rs, ctx);
            if (a != adv::action::none) return {a, r->text};
        }
        return {adv::action::allow, {}};
    }

private:
    std::vector<std::shared_ptr<adv::http_access>> rules_;
};

struct figures {
    double median = 0, p99 = 0;
};

figures summarize(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Per phase: request, endpoints, response; `rounds` passes over the corpus. `decided` counts the
// evaluations some rule decided.
template <typename Engine>
std::array<figures, 3> measure(const Engine& e, const std::vector<transaction>& ts, int rounds, std::size_t& decided) {
    std::array<std::vector<double>, 3> us;
    for (auto& v : us) v.reserve(ts.size() * rounds);
    for (int r = 0; r < rounds; ++r) {
        for (const auto& t : ts) {
            const std::shared_ptr<br::response> none;
            const std::pair<const std::shared_ptr<br::response>*, const adv::context*> phases[3] = {
                {&none, &t.request_phase}, {&none, &t.endpoints}, {&t.response, &t.response_phase}};
            // In the proxy the earlier filters have just read the request: it is in the cache.
            volatile auto warm = http::get_host(*t.request).size() + t.request->headers.contains("Referer") +
                                t.response->headers.contains("Content-Type") + t.response->code;
            (void)warm;
            for (int p = 0; p < 3; ++p) {
                const auto start = clock_type::now();
                const auto d = e.evaluate(t.request, *phases[p].first, *phases[p].second);
                const auto stop = clock_type::now();
                us[p].push_back(std::chrono::duration<double, std::micro>(stop - start).count());
                decided += !d.rule.empty();
            }
        }
    }
    return {summarize(us[0]), summarize(us[1]), summarize(us[2])};
}

double construction_ms(const std::string& text) {
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
        const auto start = clock_type::now();
        const auto e = adv::engine_factory::construct(text);
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::size_t count_lines(const std::string& text, const char* prefix) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : std::string(OSTRANY_TESTDATA_DIR) + "/adblock/matching-test-requests.json";
    if (!std::ifstream(path)) {
        std::printf("skip: %s is missing (the shared test data)\n", path.c_str());
        return 0;
    }
    const auto ts = corpus(path);
    const std::string large = large_text();
    std::printf("advanced rules: %zu requests, 3 phases each; load average %.2f\n", ts.size(), bench::load_average());
    std::printf("300-line text: %zu acl lines, %zu http_access, %zu http_reply_access\n", count_lines(large, "acl "),
                count_lines(large, "http_access "), count_lines(large, "http_reply_access "));

    const char* const phase_names[3] = {"request", "endpoints", "response"};
    const auto engine = adv::engine_factory::construct(large);
    const plain_engine plain(large);
    std::size_t decided = 0, plain_decided = 0;
    measure(*engine, ts, 1, decided);  // warm the automata
    decided = 0;
    const auto ours = measure(*engine, ts, 5, decided);
    const auto peer = measure(plain, ts, 5, plain_decided);
    std::printf("%-10s %12s %12s %14s %14s %12s\n", "phase", "median us", "p99 us", "plain median", "plain p99", "ours/plain");
    for (int p = 0; p < 3; ++p)
        std::printf("%-10s %12.3f %12.3f %14.3f %14.3f %12.2f\n", phase_names[p], ours[p].median, ours[p].p99, peer[p].median,
                    peer[p].p99, ours[p].median / peer[p].median);
    std::printf("decided by a rule: %zu of %zu evaluations (plain %zu)\n", decided, ts.size() * 15, plain_decided);

    const auto small = adv::engine_factory::construct(small_text);
    std::size_t small_decided = 0;
    measure(*small, ts, 1, small_decided);
    small_decided = 0;
    const auto ten = measure(*small, ts, 5, small_decided);
    std::printf("ten-line text:\n");
    for (int p = 0; p < 3; ++p) std::printf("%-10s %12.3f %12.3f\n", phase_names[p], ten[p].median, ten[p].p99);

    std::printf("construction: 300 lines %.2f ms, ten lines %.3f ms (median of 15)\n", construction_ms(large),
                construction_ms(small_text));
    std::printf("targets: 300 lines <= 8 us median, <= 30 us p99 per phase; ten lines <= 1 us; construction <= 50 ms\n");
    return 0;
}
