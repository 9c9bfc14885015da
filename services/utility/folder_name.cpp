#include "services/utility/folder_name.hpp"

#include "services/utility/text.hpp"

namespace utility {

error folder_name(std::string_view raw, std::string& out) {
    out.clear();
    // The name the report files show for the id: bytes that are not UTF-8 read as U+FFFD there.
    const std::string valid = replace_invalid_utf8(raw);
    const std::string_view text = valid;
    auto refuse = [&](const char* why) {
        std::string shown(text.substr(0, 64));
        for (auto& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return error("cannot use \"" + shown + "\" as a folder name: " + why);
    };
    if (text.empty()) return refuse("it is empty");
    if (text == "." || text == "..") return refuse("it names a folder itself");
    if (text.size() > 255) return refuse("it is longer than 255 bytes");
    for (const char c : text) {
        if (c == '/') return refuse("it holds a \"/\"");
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("it holds a control character");
    }
    out.assign(text);
    for (auto& c : out)
        if (c == ':') c = '_';
    return {};
}

}  // namespace utility
