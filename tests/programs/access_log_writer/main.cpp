// access_log_writer <log folder>: reads one transaction per line from standard input, as
// "<local time YYYY-MM-DD hh:mm:ss.uuuuuu>\t<url>\t<user name>\t<client address>\t<status code>", and
// appends each through the proxy's access-log line format and writer to the log of its own date.
// A line that starts with "!" is written to the log of the previous transaction's date as it stands.
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "include.core/records/flow.hpp"
#include "libs/history/format.hpp"
#include "libs/history/writer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: access_log_writer <log folder>\n";
        return 2;
    }
    std::deque<history::record> pending;
    history::local_time last;
    std::string text;
    std::int32_t session = 0;
    while (std::getline(std::cin, text)) {
        if (!text.empty() && text[0] == '!') {
            pending.push_back(history::record{last, text.substr(1) + "\r\n", 0});
            continue;
        }
        std::istringstream in(text);
        std::string stamp, url, user, ip, code;
        std::getline(in, stamp, '\t');
        std::getline(in, url, '\t');
        std::getline(in, user, '\t');
        std::getline(in, ip, '\t');
        std::getline(in, code, '\t');
        history::local_time t;
        if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second,
                        &t.microsecond) < 6) {
            std::cerr << "bad time: " << stamp << "\n";
            return 1;
        }
        network::flow f;
        f.id = 1;
        f.style = 1;
        f.meta.user_ip = ip;
        f.meta.user_name = user;
        f.meta.auth_package = "local_users_database";
        f.meta.origin_ip = "93.184.216.34";
        f.meta.proxy_ip = "10.0.0.1";
        f.meta.cread = 120;
        f.meta.cwritten = 4567;
        f.request = std::make_shared<br::request>();
        f.request->style = 1;
        f.request->method = "GET";
        f.request->url = url;
        f.request->version = "HTTP/1.1";
        f.request->categories = 2;
        f.request->policy = "default";
        f.request->reason = "default";
        f.response = std::make_shared<br::response>();
        f.response->version = "HTTP/1.1";
        f.response->code = std::stoi(code.empty() ? "200" : code);
        f.response->code_str = "OK";
        std::string line;
        history::format_line(line, t, 77, "gw", ++session, f);
        pending.push_back(history::record{t, line + "\r\n", 0});
        last = t;
    }
    try {
        history::writer w(argv[1]);
        w.write_lines(pending);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
