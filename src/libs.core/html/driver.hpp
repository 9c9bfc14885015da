#pragma once
#include <memory>
#include <vector>

#include "libs.core/html/tokenizer.hpp"

namespace html {

// Provisional: stands in for the HTML parser's content-model switches until the parser exists. After a
// start tag it switches the tokenizer as the parser does for elements in HTML content.
class driver {
public:
    explicit driver(std::shared_ptr<input> in) : tokens_(std::move(in)) {}

    // The next token; false once the end-of-file token has been given.
    bool next(token& t);
    // Every token up to and including the end of file.
    std::vector<token> all();

    tokenizer& tokens() { return tokens_; }

private:
    tokenizer tokens_;
};

}  // namespace html
