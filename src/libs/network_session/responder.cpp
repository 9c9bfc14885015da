#include "libs/network_session/responder.hpp"
#include "libs/network_session/debugger.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace network {

namespace {

constexpr const char* template_names[] = {"default.html", "400.html", "403.html", "405.html", "407.html",
                                          "500.html",     "502.html", "503.html", "504.html"};

int template_index(std::int32_t code) {
    switch (code) {
        case 400: return 1;
        case 403: return 2;
        case 405: return 3;
        case 407: return 4;
        case 500: return 5;
        case 502: return 6;
        case 503: return 7;
        case 504: return 8;
        default: return -1;
    }
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

responder1::responder1(const std::string& etc_dir) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < templates_.size(); ++i) templates_[i] = load_template(etc_dir, template_names[i]);
}

std::string responder1::load_template(const std::string& folder, const std::string& name) {
    const auto path = std::filesystem::path(folder) / "templates" / name;
    if (!std::filesystem::exists(path)) return builtin_page;  // throws for failures other than "absent"
    std::ifstream in(path, std::ios::binary);
    if (!in) return builtin_page;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string responder1::status_text(std::int32_t code) {
    switch (code) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

void responder1::set_escaped(std::map<std::string, std::string>& variables, const std::string& name,
                             const std::string& value) {
    variables[name] = html_escape(value);
}

std::string responder1::substitute(const std::map<std::string, std::string>& variables, const std::string& page) {
    std::string out;
    out.reserve(page.size());
    std::size_t pos = 0;
    while (pos < page.size()) {
        const auto open = page.find("{{", pos);
        if (open == std::string::npos) break;
        const auto close = page.find("}}", open + 2);
        if (close == std::string::npos) break;
        const auto it = variables.find(page.substr(open + 2, close - open - 2));
        if (it == variables.end()) {
            // Not a variable: keep the first brace and look again right after it.
            out.append(page, pos, open + 1 - pos);
            pos = open + 1;
            continue;
        }
        out.append(page, pos, open - pos);
        out += it->second;
        pos = close + 2;
    }
    out.append(page, pos, std::string::npos);
    return out;
}

std::string responder1::render(const std::string& page, const std::string& message,
                               const std::map<std::string, std::string>& reply_variables) {
    std::map<std::string, std::string> variables;
    set_escaped(variables, "SERVERNAME", host_name());
    set_escaped(variables, "TIMESTAMP", debugger::time_text());
    set_escaped(variables, "VERSION", version);
    set_escaped(variables, "TEXT", message);
    for (const auto& [name, value] : reply_variables) {
        if (name == "BYPASS")
            variables[name] = value;
        else
            set_escaped(variables, name, value);
    }
    return substitute(variables, page);
}

std::string responder1::build_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& body) {
    std::string out = "X-Ostrany-Version: " + std::string(version) + "\r\n";
    if (!body.empty()) {
        out += "Content-Type: text/html; charset=utf-8\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : headers)
        if (!name.empty() && !value.empty()) out += name + ": " + value + "\r\n";
    return out;
}

std::string responder1::select_template(const error_reply& reply) {
    std::string body;
    if (reply.code != 200) {
        const int index = template_index(reply.code);
        if (index < 0) throw std::runtime_error("responder1::select_template - unknown code");
        std::string page;
        {
            std::lock_guard lock(mutex_);
            page = templates_[static_cast<std::size_t>(index)];
        }
        body = render(page, reply.message, reply.variables);
    }
    const std::string phrase = reply.reason_phrase.empty() ? status_text(reply.code) : reply.reason_phrase;
    std::string out = "HTTP/1.1 " + std::to_string(reply.code) + " " + phrase + "\r\n";
    out += build_headers(reply.headers, body);
    out += "\r\n";
    out += body;
    return out;
}

std::shared_ptr<responder> responder_factory::construct(const std::string& etc_dir) {
    if (etc_dir.empty())
        throw std::runtime_error("responder_factory::construct - etc_dir is empty or does not exist: " + etc_dir);
    return std::make_shared<responder1>(etc_dir);
}

}  // namespace network
