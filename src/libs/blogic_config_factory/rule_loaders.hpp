#pragma once
// The loaders of the rule records of one policy (include.core/flt/rules.hpp), one per filter; rules_loader
// runs them in its fixed order. Every key they read is required.
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "include.core/flt/rules.hpp"

namespace flt {

// `value`, `comment` and `enable`, all required, read in that order.
void load_item(item& it, const boost::json::value& value);

// An array of strings, each trimmed, the empty ones dropped, in array order.
std::vector<std::string> load_string_list(const boost::json::value& value, const char* what);

namespace urlb {
// An array of list identifiers (a string list) replaces the set.
void load_rule(rule& r, const boost::json::value& value);
}

namespace blt {
void load_rule(rule& r, const boost::json::value& value);  // a JSON boolean
}

namespace app {
// An array of items: the trimmed, non-empty value of each enabled item.
void load_rule(rule& r, const boost::json::value& value);
}

namespace adv {
// The Base64 `value` of the object, decoded and appended to the rule text.
void load_rule(rule& r, const boost::json::value& value);
}

namespace cats {
// `block_noncategorized_domains`, then the names of `blocked_categories` as a category mask.
void load_rule(rule& r, const boost::json::value& value);
}

namespace dyn {
void load_rule(rule& r, const boost::json::value& value);
}

// The category mask of the `trusted` names of the `adult.json` file at `path`.
void load_trust(trust& t, const std::string& path);

namespace phr {
// The `fulltext_detection_*` keys of the object.
void load_rule(rule& r, const boost::json::value& value);
}

namespace cnt {
// From the whole `rules` object of a policy.
void load_rule(rule& r, const boost::json::value& value);
}

namespace htm {
void load_options(options& o, const boost::json::value& value);
}

namespace adapt {
void load_rule(rule& r, const boost::json::value& value);
}

namespace proto {
// From the whole `rules` object of a policy: destination names, patterns, HTTP checks and addresses.
void load_rule(rule& r, const boost::json::value& value);
}

namespace tenants {
struct loader {
    // Fills the header values from the object of `tenants.json`.
    void load(rule& r, const boost::json::value& value) const;
};
}

}  // namespace flt
