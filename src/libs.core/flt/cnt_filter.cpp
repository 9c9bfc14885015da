#include "libs.core/flt/cnt_filter.hpp"

#include <limits>

#include "libs.core/content/contents.hpp"
#include "libs.core/content/matchers.hpp"
#include "libs.core/flt/body_format.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/pack/pack.hpp"
#include "libs.core/protocol/content.hpp"

namespace flt::cnt {

namespace {

bool is_active(const rule& r) {
    return !r.charsets.empty() || !r.content_types.empty() || !r.file_names.empty() || r.max_size != 0 ||
           !r.file_contents.empty();
}

std::string field(const br::response& response, std::string_view name) {
    const auto* value = response.headers.find(name);
    return value ? *value : std::string();
}

}  // namespace

filter0::filter0(const rule& r)
    : response_filter<filter0>(is_active(r)),
      rule_(r),
      charsets_(r.charsets.empty() ? nullptr : contents::exact_factory(r.charsets)),
      media_types_(r.content_types.empty() ? nullptr : contents::exact_factory(r.content_types)),
      file_names_(r.file_names.empty() ? nullptr : contents::regex_factory(r.file_names)) {}

verdict filter0::do_check_response(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                                   const std::shared_ptr<br::request>& request, const std::shared_ptr<br::response>& response) const {
    if (auto v = check_size(context, *request, *response); v.action == action::block) return v;
    if (auto v = check_type(context, *request, response); v.action == action::block) return v;
    if (auto v = check_file_name(context, request, response); v.action == action::block) return v;
    if (auto v = check_file_type(*engines, context, request, response); v.action == action::block) return v;
    return empty_verdict();
}

verdict filter0::check_size(const scan_context& context, const br::request& request,
                            const br::response& response) const {
    if (!context.allows(filter_size) || rule_.max_size == 0) return empty_verdict();
    const std::string text = field(response, "Content-Length");
    // A length that cannot be read counts as none: the other checks still judge the response.
    std::uint64_t length = 0;
    if (text.empty() || !read_length(text, length) || length < rule_.max_size) return empty_verdict();
    return block_verdict(filter_size, request_host(request), text + "_ge_" + std::to_string(rule_.max_size));
}

verdict filter0::check_type(const scan_context& context, const br::request& request,
                            const std::shared_ptr<br::response>& response) const {
    const bool media_on = media_types_ && context.allows(filter_ctype);
    const bool charset_on = charsets_ && context.allows(filter_charset);
    if (!media_on && !charset_on) return empty_verdict();
    // The type a browser would take: the last Content-Type value that parses, or the sniffed one.
    const auto format = read_body_format(response);
    if (media_on)
        if (auto found = media_types_->match(format.media_type); !found.empty())
            return block_verdict(filter_ctype, request_host(request), std::move(found));
    if (charset_on)
        if (auto found = charsets_->match(http::detail::to_lower(format.charset)); !found.empty())
            return block_verdict(filter_charset, request_host(request), std::move(found));
    return empty_verdict();
}

verdict filter0::check_file_name(const scan_context& context, const std::shared_ptr<br::request>& request,
                                 const std::shared_ptr<br::response>& response) const {
    if (!file_names_ || !context.allows(filter_fname)) return empty_verdict();
    auto name = http::detail::to_lower(http::get_file_name(rule_.use_url_as_filename, request, response));
    if (name.empty()) return empty_verdict();
    auto pattern = file_names_->match(name);
    if (pattern.empty()) return empty_verdict();
    return block_verdict(filter_fname, std::move(name), std::move(pattern));
}

verdict filter0::check_file_type(const flt::engines& engines, const scan_context& context,
                                 const std::shared_ptr<br::request>& request,
                                 const std::shared_ptr<br::response>& response) const {
    if (rule_.file_contents.empty() || !context.allows(filter_ftype) || !engines.contents) return empty_verdict();
    if (!response->body || response->body->empty()) return empty_verdict();
    const auto codings = read_content_codings(response->headers);
    // A coding this filter cannot undo would hide the file's type from it, not from the browser.
    if (!codings.scannable()) return unscannable_verdict(filter_ftype, codings);
    const auto name = http::detail::to_lower(http::get_file_name(rule_.use_url_as_filename, request, response));
    if (auto v = match_file_type(*engines.contents, name, *response->body); v.action == action::block) return v;
    if (!rule_.try_unpacking_files) return empty_verdict();
    const auto unpacked = unpack_body(*response, rule_.max_first_bytes);
    if (!unpacked) return empty_verdict();
    return match_file_type(*engines.contents, name, *unpacked);
}

verdict filter0::match_file_type(const contents::stream_engine& contents, const std::string& name,
                                 const std::string& bytes) const {
    auto found = contents.detect(name, bytes);
    // Only the best-scoring type is compared: a weaker blocked guess does not block.
    if (found.id.empty() || !rule_.file_contents.contains(found.id)) return empty_verdict();
    return block_verdict(filter_ftype, std::move(found.id), std::to_string(found.score));
}

std::shared_ptr<filter0> factory(const rule& r) { return std::make_shared<filter0>(r); }

std::shared_ptr<std::string> unpack_body(const br::response& response, std::uint64_t limit) {
    if (!response.body || response.body->empty()) return nullptr;
    std::string media, charset;
    extract_media_type(response.headers, media, charset);
    const auto codings = read_content_codings(response.headers);
    if (!media.starts_with("application") || codings.applied.empty()) return nullptr;
    // Partial: the held bytes are usually only the start of the stream.
    auto out = htm::decode_body(limit, response.body, codings, htm::decode_mode::partial).bytes;
    if (!out || out->empty()) return nullptr;
    return out;
}

bool read_length(const std::string& text, std::uint64_t& length) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    std::uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        n = n * 10 + digit;
    }
    length = n;
    return true;
}

}  // namespace flt::cnt
