#pragma once
// The request heads of the ad-block matching corpus, as a browser sends them to the proxy: proxy-style
// absolute URLs (a browser tunnels https; the head inside looks the same), Host and two usual fields.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bench/support/machine.hpp"

namespace bench {

inline std::vector<std::string> corpus_heads(const std::string& corpus) {
    std::vector<std::string> heads;
    const auto doc = boost::json::parse(bench::read_file(corpus));
    for (const auto& item : doc.as_array()) {
        std::string url(item.as_object().at("url").as_string());
        if (url.rfind("https://", 0) == 0) url = "http://" + url.substr(8);
        if (url.rfind("http://", 0) != 0) continue;
        const auto start = url.find("//") + 2;
        const auto end = url.find_first_of("/?#", start);
        const auto authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (authority.empty()) continue;
        if (end == std::string::npos) url += "/";
        heads.push_back("GET " + url + " HTTP/1.1\r\nHost: " + authority +
                        "\r\nUser-Agent: Mozilla/5.0 Chrome/120.0\r\nAccept: */*\r\n\r\n");
    }
    return heads;
}

}  // namespace bench
