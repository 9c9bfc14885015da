#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "libs.core/html/input.hpp"
#include "libs.core/html/output.hpp"
#include "libs.core/html/token.hpp"
#include "libs.core/html/tokenizer.hpp"

namespace html {

// What the parser hands every token to. Owners hold it through a shared pointer of the implementing class,
// so it is never deleted through this interface.
class adapter {
public:
    // Looks at one token; may change a start tag's name and attributes in place and answers true when it did.
    virtual bool on_token(token& t) = 0;
    // Text to write where the head element ends (before its end tag, or before the token that ends
    // it without one); asked once per page. Empty for nothing.
    virtual std::u16string head_insert() = 0;
    // Text to write after the page when it was changed; empty for nothing.
    virtual std::u16string trailer() = 0;
    // The page's last token has been shown.
    virtual void end_of_page() {}

protected:
    ~adapter() = default;
};

class iparser {
public:
    // Writes the page back into `output_body` (which must be empty) and answers whether anything was changed.
    // Anything but "text/html" is left alone (false, out arguments untouched).
    virtual bool parse(const std::string& content_type, const std::string& charset,
                       const std::shared_ptr<const std::string>& body, std::string& encoding_name,
                       std::shared_ptr<std::string>& output_body) = 0;
    virtual ~iparser() = default;
};

class parser final : public iparser {
public:
    explicit parser(std::shared_ptr<adapter> a);
    bool parse(const std::string& content_type, const std::string& charset,
               const std::shared_ptr<const std::string>& body, std::string& encoding_name,
               std::shared_ptr<std::string>& output_body) override;

private:
    std::shared_ptr<adapter> adapter_;
};

struct parser_factory {
    static std::shared_ptr<iparser> create(std::shared_ptr<adapter> a);
};

// The insertion modes the parser tracks; it builds no tree.
enum class insertion_mode : std::int32_t {
    initial,
    before_html,
    before_head,
    in_head,
    after_head,
    in_body,
    text,
    after_body,
    in_frameset,
    after_frameset,
    after_after_body,
    after_after_frameset,
};

// One page: tokens in, the insertion mode deciding the tokenizer's content model, every token written back.
class tree_builder {
public:
    tree_builder(std::shared_ptr<input> in, std::shared_ptr<output> out);

    // Hands every token to the adapter and writes it; answers whether the page was changed.
    bool run(adapter& a);
    // The tree-construction step for one token (never the end of file).
    void process(const token& t);

    tokenizer& tokens() { return tokenizer_; }
    insertion_mode mode() const { return mode_; }

private:
    bool in_head_rules(const token& t);
    bool in_body_rules(const token& t);
    void in_template(const token& t);
    void raw_text(state s);
    void write_source(std::uint64_t start, std::uint64_t end);
    void write(std::u16string_view text);
    void flush();

    static constexpr std::uint64_t source_piece = 16 * 1024;

    insertion_mode mode_ = insertion_mode::initial;
    insertion_mode original_mode_ = insertion_mode::initial;
    tokenizer tokenizer_;
    std::shared_ptr<input> input_;
    std::shared_ptr<output> output_;
    bool head_ended_ = false;
    int template_depth_ = 0;  // open template elements
    insertion_mode template_mode_ = insertion_mode::initial;  // the mode the outermost one opened in
    std::uint64_t pending_start_ = 0;  // source text of untouched tokens not written yet
    std::uint64_t pending_end_ = 0;
};

}  // namespace html
