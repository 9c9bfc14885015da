#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs.core/html/parser.hpp"

namespace ostrany::test {

// An adapter that records what it is shown and asked, and changes nothing unless told to.
class recording_adapter : public html::adapter {
public:
    bool on_token(html::token& t) override {
        const bool changed = change ? change(t) : false;
        seen.push_back(t);  // as the adapter leaves it
        seen.back().modified = changed;
        return changed;
    }
    std::u16string head_insert() override {
        ++head_inserts;
        return insert;
    }
    std::u16string trailer() override {
        ++trailers;
        return tail;
    }

    std::function<bool(html::token&)> change;
    std::u16string insert;
    std::u16string tail;
    std::vector<html::token> seen;
    int head_inserts = 0;
    int trailers = 0;
};

struct parse_result {
    bool modified = false;
    std::string encoding = "unset";
    std::shared_ptr<std::string> body;
};

// One parse of `body` as "text/html" with `charset`.
inline parse_result parse_page(const std::shared_ptr<recording_adapter>& a, const std::string& body,
                               const std::string& charset = "") {
    parse_result r;
    r.modified = html::parser_factory::create(a)->parse("text/html", charset, std::make_shared<const std::string>(body),
                                                         r.encoding, r.body);
    return r;
}

}  // namespace ostrany::test
