// sbv4_probe -key K -db PATH [-period-ms N] [-lists T,P,E;...]
// Commands on standard input, one a line: "lookup <url>", "status", "close". Each answer is one JSON
// line on standard error. End of input closes the client and ends the program.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "services/build/build.hpp"
#include "services/gsb/v4/client.hpp"

namespace {

void answer(const boost::json::value& v) {
    std::cerr << boost::json::serialize(v) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    gsb::v4::settings s;
    s.client_version = build::current().Version;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "-key") s.api_key = value;
        else if (flag == "-db") s.database_path = value;
        else if (flag == "-period-ms") s.update_period = std::chrono::milliseconds(std::stoll(value));
        else if (flag == "-lists") {
            std::stringstream in(value);
            std::string one;
            while (std::getline(in, one, ';')) {
                gsb::v4::list_descriptor d;
                if (std::sscanf(one.c_str(), "%d,%d,%d", &d.threat_type, &d.platform_type, &d.threat_entry_type) == 3)
                    s.lists.push_back(d);
            }
        }
    }
    std::unique_ptr<gsb::v4::client> c;
    if (auto e = gsb::v4::client::create(s, c)) {
        answer({{"error", e.text()}});
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("lookup ", 0) == 0 || line == "lookup") {
            const std::string url = line.size() > 7 ? line.substr(7) : "";
            std::vector<std::vector<gsb::v4::match>> out;
            const auto e = c->lookup({url}, std::chrono::steady_clock::now() + std::chrono::seconds(60), out);
            boost::json::array matches;
            if (!e)
                for (const auto& m : out.at(0))
                    matches.push_back({{"pattern", m.pattern}, {"threat_type", m.list.threat_type},
                                       {"platform_type", m.list.platform_type},
                                       {"threat_entry_type", m.list.threat_entry_type}});
            answer({{"error", e ? e.text() : ""}, {"matches", matches}});
        } else if (line == "status") {
            const auto st = c->get_status();
            answer({{"Stats", {{"QueriesByDatabase", st.queries_by_database}, {"QueriesByCache", st.queries_by_cache},
                               {"QueriesByAPI", st.queries_by_api}, {"QueriesFail", st.queries_fail},
                               {"DatabaseUpdateLag", st.database_update_lag}}},
                    {"Error", st.error}});
        } else if (line == "close") {
            c->close();
            c->close();
            answer({{"closed", true}});
        }
    }
    c->close();
    return 0;
}
