#pragma once
// Folder names made from user ids, domains and labels of outside data. Every ":" becomes "_" (so the
// IPv6 user fe80::1 gets the folder fe80__1); a name that would leave its parent folder or cannot be a
// single folder name is refused: empty, "." or "..", holding "/", NUL or another control character, or
// longer than 255 bytes. "\" is an ordinary character on this system, so DOMAIN\user is one folder.
// Bytes that are not UTF-8 become U+FFFD first, as in the report files that list the names.
#include <string>
#include <string_view>

#include "platform/files/error.hpp"

namespace utility {

error folder_name(std::string_view text, std::string& out);

}  // namespace utility
