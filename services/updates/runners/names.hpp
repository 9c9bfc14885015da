#pragma once
// Names taken from downloaded indexes and definition lists become paths below var/spool; these rules
// keep every one of them a single name inside its folder.
#include <string>
#include <string_view>

#include "platform/files/error.hpp"

namespace runners {

// A file name of an index: not empty, not "." or "..", no "/", "\", ":" or NUL.
bool plain_file_name(std::string_view name);

// A definition's id or format: [A-Za-z0-9._-]+, not "." or "..".
bool plain_name(std::string_view name);

// Folders of var/spool that other modules and programs keep (with their ".temp" and ".bak" forms),
// which a trusted-CA definition may not take as its id.
bool reserved_spool_name(std::string_view name);

// The name as an error text shows it: control characters as "?", at most 64 bytes.
std::string shown_name(std::string_view name);

}  // namespace runners
