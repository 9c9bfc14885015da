#pragma once
#include <string>
#include <vector>

namespace bench {

// The HTML pages installed under /usr/share/doc, largest first; none when the folder holds none.
std::vector<std::string> doc_pages();

// About `size` bytes of real HTML: the pages above repeated, or generated markup when there are none.
std::string html_body(std::size_t size);

}  // namespace bench
