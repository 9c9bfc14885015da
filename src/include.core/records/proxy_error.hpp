#pragma once
// The network layer's exception: it names the throwing source place so a logged failure can be traced.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace network {

class proxy_error : public std::runtime_error {
public:
    proxy_error(std::string file, std::int32_t line, const std::string& text)
        : std::runtime_error(text), file_(std::move(file)), line_(line),
          message_(file_ + "(" + std::to_string(line_) + "): " + text) {}

    // Message-only form for callers that have no source place to name: what() is the text itself.
    explicit proxy_error(const std::string& text) : std::runtime_error(text), file_("n/a"), line_(0) {}

    ~proxy_error() override = default;

    const char* what() const noexcept override {
        if (!message_.empty()) return message_.c_str();
        const char* base = std::runtime_error::what();
        return base ? base : "Unknown exception";
    }

    const std::string& file() const noexcept { return file_; }
    std::int32_t line() const noexcept { return line_; }

private:
    std::string file_;
    std::int32_t line_;
    std::string message_;
};

}  // namespace network

// Throws a proxy_error naming this source file relative to the source tree.
#define OSTRANY_PROXY_ERROR(text) ::network::proxy_error(::network::detail::short_file(__FILE__), __LINE__, (text))

namespace network::detail {
// "…/src/libs/network_server/factory.cpp" -> "src/libs/network_server/factory"
inline std::string short_file(const char* path) {
    std::string p(path);
    for (const char* root : {"/src/", "/services/"}) {
        auto pos = p.rfind(root);
        if (pos != std::string::npos) { p = p.substr(pos + 1); break; }
    }
    auto dot = p.rfind('.');
    auto slash = p.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
    return p;
}
}  // namespace network::detail
