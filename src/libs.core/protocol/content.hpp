#pragma once
// Media type, character set and file name of a transfer. None of these fails.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "include.core/records/request.hpp"

namespace http {

// Sets `media_type` (the first ";"-part, trimmed) and, when a charset parameter is found, `charset`
// (trimmed, one pair of surrounding quotes removed); `charset` is untouched otherwise. No case change.
void parse_content_type(std::string_view value, std::string& media_type, std::string& charset);
// The same as a pair; the charset is empty when none is found.
std::pair<std::string, std::string> parse_content_type(std::string_view value);

// (media type, charset) of the first Content-Type field, trimmed and ASCII-lower-cased; two empty
// texts for a null record or without the field.
std::pair<std::string, std::string> get_content_type(const http::headers& fields);
std::pair<std::string, std::string> get_content_type(const std::shared_ptr<br::request>& request);
std::pair<std::string, std::string> get_content_type(const std::shared_ptr<br::response>& response);

// The media type of get_content_type(fields), read for every answer: lower-cased into room of its own
// when it is of ordinary length, so that it costs no allocation.
class media_type {
public:
    explicit media_type(const http::headers& fields);
    media_type(const media_type&) = delete;
    media_type& operator=(const media_type&) = delete;
    std::string_view text() const noexcept { return text_; }

private:
    char room_[64];
    std::string spill_;  // a longer type
    std::string_view text_;
};

// The file name of the response's Content-Disposition "filename=" parameter, or empty.
std::string get_disposition_file_name(const std::shared_ptr<br::response>& response);

// The Content-Disposition name; else, with use_url, the last "/" segment of the URL before "?"
// for application/ media types other than json, javascript and font ones, and for ftp:// URLs.
std::string get_file_name(bool use_url, const std::shared_ptr<br::request>& request,
                          const std::shared_ptr<br::response>& response);

}  // namespace http
