#include "libs.core/i8n/sniffer.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include "include.core/utility/text/text.hpp"
#include "libs.core/i8n/codec.hpp"

namespace sniffer {

namespace {

using label_row = std::pair<std::string_view, std::string_view>;

// The Encoding Standard's labels, sorted for binary search.
constexpr label_row labels[] = {
    {"866", "ibm866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "iso-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "iso-8859-6"},
    {"big5", "big5"},
    {"big5-hkscs", "big5"},
    {"chinese", "gbk"},
    {"cn-big5", "big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "ibm866"},
    {"csbig5", "big5"},
    {"cseuckr", "euc-kr"},
    {"cseucpkdfmtjapanese", "euc-jp"},
    {"csgb2312", "gbk"},
    {"csibm866", "ibm866"},
    {"csiso2022jp", "iso-2022-jp"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "gbk"},
    {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"},
    {"csiso88598e", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "iso-8859-10"},
    {"csisolatin9", "iso-8859-15"},
    {"csisolatinarabic", "iso-8859-6"},
    {"csisolatincyrillic", "iso-8859-5"},
    {"csisolatingreek", "iso-8859-7"},
    {"csisolatinhebrew", "iso-8859-8"},
    {"cskoi8r", "koi8-r"},
    {"csksc56011987", "euc-kr"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "shift_jis"},
    {"csunicode", "utf-16le"},
    {"cyrillic", "iso-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "iso-8859-6"},
    {"ecma-118", "iso-8859-7"},
    {"elot_928", "iso-8859-7"},
    {"euc-jp", "euc-jp"},
    {"euc-kr", "euc-kr"},
    {"gb18030", "gb18030"},
    {"gb2312", "gbk"},
    {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"},
    {"gbk", "gbk"},
    {"greek", "iso-8859-7"},
    {"greek8", "iso-8859-7"},
    {"hebrew", "iso-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "ibm866"},
    {"iso-10646-ucs-2", "utf-16le"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "iso-2022-jp"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "iso-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"},
    {"iso-8859-15", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"iso-8859-2", "iso-8859-2"},
    {"iso-8859-3", "iso-8859-3"},
    {"iso-8859-4", "iso-8859-4"},
    {"iso-8859-5", "iso-8859-5"},
    {"iso-8859-6", "iso-8859-6"},
    {"iso-8859-6-e", "iso-8859-6"},
    {"iso-8859-6-i", "iso-8859-6"},
    {"iso-8859-7", "iso-8859-7"},
    {"iso-8859-8", "iso-8859-8"},
    {"iso-8859-8-e", "iso-8859-8"},
    {"iso-8859-8-i", "iso-8859-8-i"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "iso-8859-2"},
    {"iso-ir-109", "iso-8859-3"},
    {"iso-ir-110", "iso-8859-4"},
    {"iso-ir-126", "iso-8859-7"},
    {"iso-ir-127", "iso-8859-6"},
    {"iso-ir-138", "iso-8859-8"},
    {"iso-ir-144", "iso-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "euc-kr"},
    {"iso-ir-157", "iso-8859-10"},
    {"iso-ir-58", "gbk"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "iso-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "iso-8859-13"},
    {"iso8859-14", "iso-8859-14"},
    {"iso8859-15", "iso-8859-15"},
    {"iso8859-2", "iso-8859-2"},
    {"iso8859-3", "iso-8859-3"},
    {"iso8859-4", "iso-8859-4"},
    {"iso8859-5", "iso-8859-5"},
    {"iso8859-6", "iso-8859-6"},
    {"iso8859-7", "iso-8859-7"},
    {"iso8859-8", "iso-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "iso-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "iso-8859-13"},
    {"iso885914", "iso-8859-14"},
    {"iso885915", "iso-8859-15"},
    {"iso88592", "iso-8859-2"},
    {"iso88593", "iso-8859-3"},
    {"iso88594", "iso-8859-4"},
    {"iso88595", "iso-8859-5"},
    {"iso88596", "iso-8859-6"},
    {"iso88597", "iso-8859-7"},
    {"iso88598", "iso-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "iso-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"},
    {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"},
    {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"},
    {"iso_8859-5", "iso-8859-5"},
    {"iso_8859-5:1988", "iso-8859-5"},
    {"iso_8859-6", "iso-8859-6"},
    {"iso_8859-6:1987", "iso-8859-6"},
    {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"},
    {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "koi8-r"},
    {"koi8", "koi8-r"},
    {"koi8-r", "koi8-r"},
    {"koi8-ru", "koi8-u"},
    {"koi8-u", "koi8-u"},
    {"koi8_r", "koi8-r"},
    {"korean", "euc-kr"},
    {"ks_c_5601-1987", "euc-kr"},
    {"ks_c_5601-1989", "euc-kr"},
    {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"},
    {"l1", "windows-1252"},
    {"l2", "iso-8859-2"},
    {"l3", "iso-8859-3"},
    {"l4", "iso-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "iso-8859-10"},
    {"l9", "iso-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "iso-8859-2"},
    {"latin3", "iso-8859-3"},
    {"latin4", "iso-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "iso-8859-10"},
    {"logical", "iso-8859-8-i"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"replacement", "replacement"},
    {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"},
    {"sjis", "shift_jis"},
    {"sun_eu_greek", "iso-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "utf-16le"},
    {"unicode", "utf-16le"},
    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"},
    {"unicodefeff", "utf-16le"},
    {"unicodefffe", "utf-16be"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "utf-16le"},
    {"utf-16be", "utf-16be"},
    {"utf-16le", "utf-16le"},
    {"utf-8", "utf-8"},
    {"utf8", "utf-8"},
    {"visual", "iso-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "shift_jis"},
    {"windows-874", "windows-874"},
    {"windows-949", "euc-kr"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "euc-jp"},
    {"x-gbk", "gbk"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "shift_jis"},
    {"x-unicode20utf8", "utf-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "big5"},
};

constexpr std::array<byte_order_mark, 3> boms{{
    {"\xFE\xFF", "utf-16be"},
    {"\xFF\xFE", "utf-16le"},
    {"\xEF\xBB\xBF", "utf-8"},
}};

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using utility::text::ascii_lower;
using utility::text::iequals;

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Whether the converter library can open the encoding. Each name is tried once: opening a converter
// costs far more than a sniff, and the names are the label table's, a few dozen at most.
bool can_open(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, bool, std::less<>> known;
    {
        std::lock_guard lock(mutex);
        if (const auto it = known.find(name); it != known.end()) return it->second;
    }
    bool opened = false;
    try {
        opened = i8n::codec_factory::create(name) != nullptr;
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex);
    known.emplace(name, opened);
    return opened;
}

// The meta element whose "<meta" starts `rest`; `rest` moves past what was read.
std::optional<std::string> meta_element(std::string_view& rest) {
    rest.remove_prefix(5);
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    std::optional<std::string> charset;
    while (auto a = get_an_attribute(rest)) {
        if (a->name == "http-equiv") {
            if (iequals(trim(a->value), "content-type")) got_pragma = true;
        } else if (a->name == "content") {
            if (!charset) {
                charset = extract_from_content(a->value);
                if (charset) need_pragma = true;
            }
            if (got_pragma) break;
        } else if (a->name == "charset") {
            if (!charset) {
                charset = get_an_encoding(a->value);
                need_pragma = false;
            }
        }
    }
    if (need_pragma.value_or(false) && !got_pragma) return std::nullopt;
    return charset;
}

}  // namespace

std::pair<const std::pair<std::string_view, std::string_view>*, std::size_t> label_table() {
    return {labels, std::size(labels)};
}

std::optional<std::string> get_an_encoding(std::string_view label) {
    label = trim(label);
    if (label.empty()) return std::nullopt;
    std::string key(label);
    for (auto& c : key) c = ascii_lower(c);
    const auto it = std::lower_bound(std::begin(labels), std::end(labels), key,
                                     [](const label_row& row, const std::string& k) { return row.first < k; });
    if (it == std::end(labels) || it->first != key) return std::nullopt;
    return std::string(it->second);
}

std::optional<std::string> extract_from_content(std::string_view value) {
    auto is_split = [](char c) {
        return c == ' ' || c == ';' || c == '=' || c == '\'' || c == '"' || c == '\t' || c == '\r' || c == '\n' ||
               c == '\f' || c == '&';
    };
    bool after_charset = false;
    std::size_t i = 0;
    while (i < value.size()) {
        if (is_split(value[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < value.size() && !is_split(value[j])) ++j;
        const std::string_view piece = value.substr(i, j - i);
        i = j;
        if (piece == "quot" || piece == "QUOT") continue;
        if (after_charset) return get_an_encoding(piece);
        if (piece == "charset") after_charset = true;
    }
    return std::nullopt;
}

std::optional<attribute> get_an_attribute(std::string_view& rest) {
    std::size_t p = 0;
    const std::size_t n = rest.size();
    while (p < n && (is_space(rest[p]) || rest[p] == '/')) ++p;
    if (p >= n) {
        rest = rest.substr(n);
        return std::nullopt;
    }
    if (rest[p] == '>') {
        rest.remove_prefix(p);
        return std::nullopt;
    }
    attribute a;
    enum class step { name, after_name, value } state = step::name;
    for (;;) {
        if (p >= n) {  // ran out in the middle
            rest = rest.substr(n);
            return std::nullopt;
        }
        const char c = rest[p];
        switch (state) {
        case step::name:
            if (c == '=' && !a.name.empty()) {
                ++p;
                state = step::value;
            } else if (is_space(c)) {
                ++p;
                state = step::after_name;
            } else if (c == '/' || c == '>') {
                rest.remove_prefix(p);
                return a;
            } else {
                a.name.push_back(ascii_lower(c));
                ++p;
            }
            break;
        case step::after_name:
            if (is_space(c)) {
                ++p;
            } else if (c != '=') {
                rest.remove_prefix(p);
                return a;
            } else {
                ++p;
                state = step::value;
            }
            break;
        case step::value:
            if (is_space(c)) {
                ++p;
            } else if (c == '"' || c == '\'') {
                const std::size_t close = rest.find(c, p + 1);
                if (close == std::string_view::npos) {
                    rest = rest.substr(n);
                    return std::nullopt;
                }
                for (std::size_t k = p + 1; k < close; ++k) a.value.push_back(ascii_lower(rest[k]));
                rest.remove_prefix(close + 1);
                return a;
            } else if (c == '>') {
                rest.remove_prefix(p);
                return a;
            } else {
                std::size_t k = p;
                while (k < n && !is_space(rest[k]) && rest[k] != '>') a.value.push_back(ascii_lower(rest[k++]));
                rest.remove_prefix(k);
                if (k >= n) return std::nullopt;
                return a;
            }
            break;
        default:
            throw std::runtime_error(
                "sniffer::get_an_attribute - unexpected parser state while trying to read attribute in character "
                "encoding sniffer");
        }
    }
}

std::optional<std::string> prescan(std::string_view body) {
    try {
        const std::string copy(body.substr(0, 1024));
        std::string_view all(copy);
        std::size_t pos = 0;
        auto at = [&](std::string_view s) { return all.substr(pos, s.size()) == s; };
        while (pos < all.size()) {
            if (at("<!--")) {
                const std::size_t close = all.find("-->", pos + 2);
                if (close == std::string_view::npos) return std::nullopt;
                pos = close + 2;
            } else if (pos + 5 < all.size() && iequals(all.substr(pos, 5), "<meta") &&
                       (is_space(all[pos + 5]) || all[pos + 5] == '/')) {
                std::string_view rest = all.substr(pos);
                if (auto name = meta_element(rest)) return name;
                pos = all.size() - rest.size();
            } else if ((pos + 1 < all.size() && all[pos] == '<' && is_alpha(all[pos + 1])) ||
                       (pos + 2 < all.size() && all[pos] == '<' && all[pos + 1] == '/' && is_alpha(all[pos + 2]))) {
                std::size_t p = pos + 1;
                while (p < all.size() && !is_space(all[p]) && all[p] != '>') ++p;
                std::string_view rest = all.substr(p);
                while (get_an_attribute(rest)) {
                }
                pos = all.size() - rest.size();
            } else if (at("<!") || at("</") || at("<?")) {
                const std::size_t close = all.find('>', pos + 2);
                if (close == std::string_view::npos) return std::nullopt;
                pos = close;
            }
            ++pos;
        }
    } catch (const std::runtime_error&) {
    }
    return std::nullopt;
}

std::optional<byte_order_mark> find_bom(std::string_view encoding_name) {
    for (const auto& row : boms)
        if (iequals(row.name, encoding_name)) return row;
    return std::nullopt;
}

html::encoding sniff(std::string_view charset_label, std::string_view body) {
    for (const auto& row : boms)
        if (body.substr(0, row.bytes.size()) == row.bytes) return {std::string(row.name), row.bytes.size()};
    if (auto name = get_an_encoding(charset_label); name && can_open(*name)) return {*name, 0};
    if (auto name = prescan(body)) {
        if (*name == "utf-16be" || *name == "utf-16le") return {"utf-8", 0};
        if (*name == "x-user-defined") return {"windows-1252", 0};
        // A declared encoding the converter library lacks reads as the web's common single-byte default.
        if (!can_open(*name)) return {"windows-1252", 0};
        return {*name, 0};
    }
    return {"utf-8", 0};
}

}  // namespace sniffer
