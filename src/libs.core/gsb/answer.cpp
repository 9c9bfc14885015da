// The request body and the reading of the service's answers.
#include <cctype>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "include.core/utility/json/json.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/gsb/checker.hpp"

namespace gsb {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::int32_t read_number(const boost::json::value& v, const char* name) {
    boost::system::error_code ec;
    const auto n = v.to_number<std::int32_t>(ec);
    if (ec) throw std::runtime_error(std::string("answer member ") + name + " is not a 32-bit integer");
    return n;
}

check_url_threat extract_threat(const boost::json::value& v) {
    const auto* o = v.if_object();
    if (!o) throw std::runtime_error("answer threat is not an object");
    check_url_threat t;
    if (const auto* p = o->if_contains("pattern")) {
        if (!p->is_string()) throw std::runtime_error("answer member pattern is not a string");
        t.pattern = p->get_string();
    }
    if (const auto* p = o->if_contains("threat_type")) t.threat_type = read_number(*p, "threat_type");
    if (const auto* p = o->if_contains("platform_type")) t.platform_type = read_number(*p, "platform_type");
    if (const auto* p = o->if_contains("threat_entry_type")) t.threat_entry_type = read_number(*p, "threat_entry_type");
    return t;
}

constexpr const char* threat_words[] = {"threat_unspecified", "threat_malware", "threat_social_engineering",
                                        "threat_unwanted_software", "threat_potentially_harmful_application"};
constexpr const char* platform_words[] = {"platform_unspecified", "platform_windows", "platform_linux",
                                          "platform_android",     "platform_osx",     "platform_ios",
                                          "platform_any",         "platform_all",     "platform_chrome"};
constexpr const char* entry_words[] = {"threat_unspecified", "threat_url", "threat_exe", "threat_ip_range"};

template <std::size_t N>
const char* word(const char* const (&words)[N], std::int32_t n, const char* other) {
    return n >= 0 && static_cast<std::size_t>(n) < N ? words[n] : other;
}

}  // namespace

std::string make_request_body(const std::string& url) {
    boost::json::object request;
    request["url"] = url;
    boost::json::object top;
    top["request"] = std::move(request);
    return boost::json::serialize(top);
}

status_line read_status_line(std::string_view data) {
    // The line without its CR; the CR comes back at the end of the message.
    const auto end = data.find("\r\n");
    const std::string_view line = data.substr(0, end);
    status_line s;
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    const auto version_start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    s.version = line.substr(version_start, i - version_start);
    while (i < line.size() && is_blank(line[i])) ++i;
    bool code_read = false;
    unsigned long code = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
        code_read = true;
        ++i;
        if (code > 999999999UL) {
            code_read = false;
            break;
        }
    }
    if (code_read) s.code = static_cast<unsigned>(code);
    s.message = std::string(line.substr(std::min(i, line.size()))) + (end == std::string_view::npos ? "" : "\r");
    if (s.version.empty() || !code_read || s.version.rfind("HTTP/", 0) != 0)
        throw std::runtime_error("invalid response from remote endpoint; status: " +
                                 std::to_string(code_read ? s.code : 0) + ", message:" + s.message);
    return s;
}

std::vector<std::string> read_header_lines(std::string_view data) {
    std::vector<std::string> lines;
    auto pos = data.find("\r\n");
    if (pos == std::string_view::npos) return lines;
    pos += 2;
    while (pos < data.size()) {
        const auto end = data.find('\n', pos);
        const auto line = data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line == "\r" || line.empty()) break;
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return lines;
}

std::string accept_answer(const status_line& status, const std::vector<std::string>& headers, std::string body) {
    if (status.code != 200)
        throw std::runtime_error("hvlookoutd replied with failure. Status code " + std::to_string(status.code) +
                                 ". Error: " + body);
    for (const auto& line : headers) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view field(line);
        if (utility::text::icontains(field.substr(0, colon), "content-type") &&
            utility::text::icontains(field.substr(colon + 1), "application/json"))
            return body;
    }
    throw std::runtime_error("HTTP response from the server does not seem to be JSON (Content-Type header is missing)");
}

check_response_body read_answer_body(std::string_view json) {
    boost::system::error_code ec;
    const auto value = utility::json::parse_text(json, ec);
    if (ec) throw std::runtime_error("cannot parse the answer as json: " + ec.message());
    const auto* o = value.if_object();
    if (!o) throw std::runtime_error("the answer is not a json object");
    check_response_body b;
    if (const auto* p = o->if_contains("safe")) {
        if (!p->is_bool()) throw std::runtime_error("answer member safe is not a boolean");
        b.safe = p->get_bool();
    }
    if (const auto* p = o->if_contains("url")) {
        if (!p->is_string()) throw std::runtime_error("answer member url is not a string");
        b.url = p->get_string();
    }
    if (const auto* p = o->if_contains("threats")) {
        if (!p->is_array()) throw std::runtime_error("answer member threats is not an array");
        for (const auto& t : p->get_array()) b.threats.push_back(extract_threat(t));
    }
    return b;
}

check_response_body read_answer(std::string_view received) {
    const auto status = read_status_line(received);
    const auto head_end = received.find("\r\n\r\n");
    if (head_end == std::string_view::npos) throw std::runtime_error("read_until: End of file");
    const auto headers = read_header_lines(received.substr(0, head_end + 4));
    return read_answer_body(accept_answer(status, headers, std::string(received.substr(head_end + 4))));
}

std::string describe_threat(const check_url_threat& threat) {
    std::string out = threat.pattern.empty() ? "no_pattern" : threat.pattern;
    out += ':';
    out += word(threat_words, threat.threat_type, "threat_generic");
    out += ':';
    out += word(platform_words, threat.platform_type, "platform_generic");
    out += ':';
    out += word(entry_words, threat.threat_entry_type, "threat_generic");
    return out;
}

std::string describe_threats(const std::vector<check_url_threat>& threats) {
    if (threats.empty()) return "threats_array_empty";
    std::string out;
    for (const auto& t : threats) {
        if (!out.empty()) out += '|';
        out += describe_threat(t);
    }
    return out;
}

}  // namespace gsb
