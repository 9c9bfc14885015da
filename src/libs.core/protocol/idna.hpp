#pragma once
// Host names of lists and exclusions as browsers send them: a name with non-ASCII letters becomes its
// A-labels ("café.test" is "xn--caf-dma.test"), by UTS #46 non-transitional processing as browsers do.
#include <string>
#include <string_view>

namespace http {

// `entry` in ASCII lower case with its non-ASCII labels as A-labels; a leading "." (a suffix entry)
// is kept. False, `out` untouched, when the name does not convert (UTS #46 reports an error).
bool host_entry_to_ascii(std::string_view entry, std::string& out);

}  // namespace http
