#pragma once
// The error-page responder: turns a reply of the proxy's own into a complete HTTP/1.1 response,
// rendering the page from the templates of <etc>/templates, read once at construction.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace network {

struct error_reply {
    std::int32_t code = 0;
    std::string reason_phrase;  // empty: the default phrase of the code
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
    std::map<std::string, std::string> variables;
};

class responder {
public:
    virtual ~responder() = default;
    virtual std::string select_template(const error_reply& reply) = 0;
};

class responder1 final : public responder {
public:
    explicit responder1(const std::string& etc_dir);
    responder1(const responder1&) = delete;
    responder1& operator=(const responder1&) = delete;

    std::string select_template(const error_reply& reply) override;

    static std::string load_template(const std::string& folder, const std::string& name);
    static std::string status_text(std::int32_t code);
    static std::string render(const std::string& page, const std::string& message,
                              const std::map<std::string, std::string>& variables);
    static void set_escaped(std::map<std::string, std::string>& variables, const std::string& name,
                            const std::string& value);
    // One pass over the page: each known placeholder is replaced, inserted values are not searched.
    static std::string substitute(const std::map<std::string, std::string>& variables, const std::string& page);
    static std::string build_headers(const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::string& body);

    static constexpr const char* builtin_page =
        "<html><title></title><body>template file cannot be loaded</body></html>";
    static constexpr const char* version = "4.9";

private:
    std::mutex mutex_;
    std::array<std::string, 9> templates_;
};

struct responder_factory {
    static std::shared_ptr<responder> construct(const std::string& etc_dir);
};

// `& < > " '` as HTML character references.
std::string html_escape(const std::string& text);

}  // namespace network
