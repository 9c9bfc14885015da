// Access-log costs: formatting one line on the I/O thread, and lines per second appended by the
// writer. Peers in the same run: Boost.JSON building and serialising the same object, and stdio
// appends flushed after every line.
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <unistd.h>

#include "include.core/records/flow.hpp"
#include "libs/history/collector.hpp"
#include "libs/history/format.hpp"
#include "libs/history/writer.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

network::flow typical_flow() {
    network::flow f;
    f.id = 2;
    f.style = br::proxy_style;
    f.meta = {"192.168.10.24", "CORP\\jdoe", "Negotiate", "142.250.74.110", "192.168.10.1", 1843, 48211, 48012, 1790};
    f.timings.ttfbc = {0, 1200000};
    f.timings.connect = {0, 18000000};
    f.timings.download = {0, 95000000};
    f.durations[network::filter_durations::cats] = 1;
    f.request = std::make_shared<br::request>();
    f.request->method = "GET";
    f.request->url = "http://www.example.com/search?q=ostrany+proxy&hl=en&source=hp&ei=abcdefghijklmnop";
    f.request->version = "HTTP/1.1";
    f.request->headers = {{"Host", "www.example.com"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                          {"Accept", "text/html,application/xhtml+xml"}, {"Accept-Language", "en-US,en;q=0.5"}};
    f.request->categories = 0x400020;
    f.request->app = "search";
    f.request->policy = "default";
    f.request->reason = "default policy";
    f.response = std::make_shared<br::response>();
    f.response->version = "HTTP/1.1";
    f.response->code = 200;
    f.response->code_str = "OK";
    f.response->headers = {{"Content-Type", "text/html; charset=UTF-8"}, {"Content-Length", "48012"}};
    return f;
}

// The same object through Boost.JSON (keys in the same order).
std::string peer_format(const history::local_time& t, std::string_view host, const network::flow& f) {
    namespace json = boost::json;
    std::string ts;
    history::append_timestamp(ts, t);
    json::object meta{{"user_ip", f.meta.user_ip},     {"user_name", f.meta.user_name},
                      {"auth_package", f.meta.auth_package}, {"origin_ip", f.meta.origin_ip},
                      {"proxy_ip", f.meta.proxy_ip},   {"cread", std::to_string(f.meta.cread)},
                      {"cwritten", std::to_string(f.meta.cwritten)}, {"oread", std::to_string(f.meta.oread)},
                      {"owritten", std::to_string(f.meta.owritten)}};
    json::object timings;
    constexpr auto fields = network::flow_timings::fields();
    for (std::size_t i = 1; i < fields.size(); ++i)
        timings[fields[i].first] = static_cast<std::int32_t>((f.timings.*(fields[i].second)).milliseconds());
    json::object durations;
    for (std::size_t i = 0; i < network::filter_durations::count; ++i)
        durations[network::filter_durations::keys[i]] = f.durations.ms[i];
    json::array rh;
    for (const auto& h : f.request->headers)
        if (h.name == "Host") rh.push_back(json::object{{"name", h.name}, {"value", h.value}});
    const auto& v = f.request->verdict;
    json::object request{{"method", f.request->method},
                         {"url", f.request->url},
                         {"version", f.request->version},
                         {"headers", std::move(rh)},
                         {"categories", std::to_string(f.request->categories)},
                         {"app", f.request->app},
                         {"excludes", std::to_string(f.request->excludes)},
                         {"verdict", json::object{{"type", v.blocked == 0 ? "forward" : "block"},
                                                  {"info", json::object{{"param1", v.param1},
                                                                        {"param2", v.param2},
                                                                        {"debug", v.debug}}}}},
                         {"policy", f.request->policy},
                         {"reason", f.request->reason}};
    json::array sh;
    for (const auto& h : f.response->headers)
        if (h.name == "Content-Type") sh.push_back(json::object{{"name", h.name}, {"value", h.value}});
    json::object response{{"version", f.response->version}, {"code", f.response->code},
                          {"code_str", f.response->code_str}, {"headers", std::move(sh)},
                          {"excludes", std::to_string(f.response->excludes)}};
    json::object flow{{"id", f.id},
                      {"style", "proxy"},
                      {"meta", std::move(meta)},
                      {"timings", std::move(timings)},
                      {"duration", std::move(durations)},
                      {"request", std::move(request)},
                      {"response", std::move(response)}};
    json::object line{{"timestamp", ts}, {"thread", 1234}, {"hostname", host}, {"session", 7}, {"flow", std::move(flow)}};
    return json::serialize(line);
}

struct scratch {
    std::filesystem::path path;
    scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ostrany-bench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

int main() {
    const auto flow = typical_flow();
    const auto t = history::now_local();
    constexpr int format_n = 300000;

    // Formatting on the caller's thread.
    std::size_t bytes = 0;
    auto t0 = clock_type::now();
    for (int i = 0; i < format_n; ++i) {
        std::string line;
        line.reserve(1536);
        history::format_line(line, t, 1234, "gw01.corp.example", 7, flow);
        bytes += line.size();
    }
    const double ours_format_us = seconds_since(t0) * 1e6 / format_n;
    t0 = clock_type::now();
    for (int i = 0; i < format_n; ++i) bytes += peer_format(t, "gw01.corp.example", flow).size();
    const double peer_format_us = seconds_since(t0) * 1e6 / format_n;

    std::string sample;
    history::format_line(sample, t, 1234, "gw01.corp.example", 7, flow);
    sample += "\r\n";

    // Whole collector: add on the caller's thread, drain at stop.
    constexpr int collector_n = 90000;  // below the queue cap, so no line is dropped
    double add_us = 0;
    double drain_rate = 0;
    {
        scratch dir;
        auto c = history::collector_factory::construct(dir.path.string());
        t0 = clock_type::now();
        for (int i = 0; i < collector_n; ++i) c->add(7, flow);
        add_us = seconds_since(t0) * 1e6 / collector_n;
        c.reset();
        drain_rate = collector_n / seconds_since(t0);
    }

    // Writer thread: lines appended per second; the median of five rounds, since the page cache
    // and other writers on the machine make single rounds noisy.
    constexpr std::size_t write_n = 100000;
    constexpr int rounds = 5;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> ours_rates, peer_rates;
    for (int round = 0; round < rounds; ++round) {
        {
            scratch dir;
            std::deque<history::record> pending;
            for (std::size_t i = 0; i < write_n; ++i) pending.push_back({t, sample, 0});
            history::writer w(dir.path);
            t0 = clock_type::now();
            w.write_lines(pending);
            ours_rates.push_back(write_n / seconds_since(t0));
        }
        {
            scratch dir;
            const auto file = (dir.path / history::access_log_file_name(t)).string();
            std::FILE* out = std::fopen(file.c_str(), "ab");
            t0 = clock_type::now();
            for (std::size_t i = 0; i < write_n; ++i) {
                std::fputs(sample.c_str(), out);
                std::fflush(out);
            }
            peer_rates.push_back(write_n / seconds_since(t0));
            std::fclose(out);
        }
    }
    const double ours_write_rate = median(ours_rates);
    const double peer_write_rate = median(peer_rates);

    std::printf("access log line: %zu bytes\n", sample.size());
    std::printf("format per line (I/O thread): ours %.3f us, peer Boost.JSON %.3f us, ours/peer %.2f; target <= 2 us: %.2fx of target\n",
                ours_format_us, peer_format_us, ours_format_us / peer_format_us, ours_format_us / 2.0);
    std::printf("collector add per line (format + queue): %.3f us\n", add_us);
    std::printf("lines written per second (writer, median of 5): ours %.0f, peer stdio flush-per-line %.0f, ours/peer %.2f; target >= 500000: %.2fx of target\n",
                ours_write_rate, peer_write_rate, ours_write_rate / peer_write_rate, ours_write_rate / 500000.0);
    std::printf("collector end to end (add, then drain at stop): %.0f lines per second\n", drain_rate);
    return bytes == 0;
}
