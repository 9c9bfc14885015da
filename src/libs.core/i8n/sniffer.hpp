#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace html {

// The encoding a page is written in, and the length of the byte-order mark that starts its body.
struct encoding {
    std::string name;
    std::uint64_t bom_length = 0;
    bool operator==(const encoding&) const = default;
};

}  // namespace html

namespace sniffer {

struct byte_order_mark {
    std::string_view bytes;
    std::string_view name;
};

struct attribute {
    std::string name;
    std::string value;
};

// The page's encoding: byte-order mark, then the transport charset, then the meta prescan, then UTF-8.
html::encoding sniff(std::string_view charset_label, std::string_view body);

// The encoding name of a label of the Encoding Standard's table, trimmed and without regard to ASCII case.
std::optional<std::string> get_an_encoding(std::string_view label);

// The encoding declared by a meta element in the first 1024 bytes.
std::optional<std::string> prescan(std::string_view body);

// Reads one attribute from the front of `remaining`, which moves past what was read.
std::optional<attribute> get_an_attribute(std::string_view& remaining);

// The encoding named after "charset" in a meta content value.
std::optional<std::string> extract_from_content(std::string_view value);

// The byte-order-mark row of an encoding name (ASCII case ignored).
std::optional<byte_order_mark> find_bom(std::string_view encoding_name);

// Every (label, encoding name) pair of the table, sorted by label.
std::pair<const std::pair<std::string_view, std::string_view>*, std::size_t> label_table();

}  // namespace sniffer
