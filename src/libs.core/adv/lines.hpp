#pragma once
// How rule texts are cut into lines and lines into tokens.
#include <string_view>
#include <vector>

namespace adv {

// Blanks separate tokens, a run of them counting as one; tabs stay inside tokens.
std::vector<std::string_view> split_blanks(std::string_view line);

// The line without its comment (from a "#" at the start or after white space) and without white
// space at either end; empty when nothing is left.
std::string_view clean_line(std::string_view line);

// The non-empty lines of a text, split at line feeds.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace adv
