#pragma once
// Name matchers of the content filter: exact texts and full-match patterns (RE2), each asked with
// the ASCII-lower-cased text and answering the list item that matched, or an empty text.
// Both are immutable once built and take no lock. A pattern RE2 refuses fails the construction.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace contents {

class exact_engine {
public:
    exact_engine() = default;
    exact_engine(const exact_engine&) = delete;
    exact_engine& operator=(const exact_engine&) = delete;
    virtual std::string match(const std::string& text) const = 0;
    virtual ~exact_engine() = default;
};

class regex_engine {
public:
    regex_engine() = default;
    regex_engine(const regex_engine&) = delete;
    regex_engine& operator=(const regex_engine&) = delete;
    virtual std::string match(const std::string& text) const = 0;
    virtual ~regex_engine() = default;
};

class exact final : public exact_engine {
public:
    explicit exact(std::set<std::string> items) : items_(std::move(items)) {}
    std::string match(const std::string& text) const override;

private:
    std::set<std::string> items_;
};

class regex final : public regex_engine {
public:
    explicit regex(const std::set<std::string>& patterns);
    std::string match(const std::string& text) const override;

private:
    std::vector<std::pair<std::shared_ptr<const re2::RE2>, std::string>> patterns_;
};

std::shared_ptr<exact_engine> exact_factory(const std::set<std::string>& items);
// Throws "contents::regex_factory - invalid pattern "<pattern>": <reason>" for a pattern RE2 refuses.
std::shared_ptr<regex_engine> regex_factory(const std::set<std::string>& patterns);

}  // namespace contents
