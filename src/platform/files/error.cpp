#include "platform/files/error.hpp"

#include <cctype>
#include <cstring>

namespace utility {

std::string errno_text(int code) {
    std::string s = std::strerror(code);
    if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        !std::isupper(static_cast<unsigned char>(s[1]))) {
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    }
    return s;
}

error os_error(const std::string& op, const std::string& path, int code) {
    return error(op + " " + path + ": " + errno_text(code));
}

}  // namespace utility
