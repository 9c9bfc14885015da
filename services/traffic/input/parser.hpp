#pragma once
// Parsers of the access-log dialects: the proxy's JSON lines ("ofx") and the squid-style annotated
// lines ("hv", "bq").
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files/error.hpp"
#include "services/traffic/input/record.hpp"

namespace input {

class Parser {
public:
    virtual ~Parser() = default;
    virtual utility::error Parse(std::string_view line, Record& out) = 0;
};

class ParserOfx final : public Parser {
public:
    // `fast` false reads every line with the complete streaming grammar only (tests compare the two).
    explicit ParserOfx(bool fast = true);
    ~ParserOfx() override;
    utility::error Parse(std::string_view line, Record& out) override;

private:
    struct state;
    std::unique_ptr<state> state_;
    // Local wall-clock hours already converted: stamps of one hour share their conversion.
    std::int64_t hour_key_ = -1;
    std::int64_t hour_start_ = 0;
};

class ParserHv final : public Parser {
public:
    utility::error Parse(std::string_view line, Record& out) override;

private:
    domain_cache domains_;
};

// "ofx" and "ostrany" read the proxy's lines; "hv", "bq", "halvane" and "brisel" the squid style.
utility::error ConstructParser(const std::string& dialect, std::unique_ptr<Parser>& out);

// The module name of a squid-style module bit ("error" for anything else), and the verdict name.
std::string parse_module(std::int64_t value);
std::string parse_verdict(std::int64_t value);

}  // namespace input
