#include "include.core/flt/impl/loaders/loader_tenants.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "include.core/flt/impl/loaders/loader_item.hpp"
#include "include.core/utility/json/required.hpp"
#include "include.core/utility/text/text.hpp"

namespace flt::tenants {

namespace {

// The values travel as request header values: a line break or NUL would start a header of its own.
std::string header_value(const boost::json::object& obj, std::string_view key) {
    auto value = utility::json::get_string(obj, key);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::runtime_error("br::tenants::cfg::loader - value of '" + std::string(key) +
                                 "' holds a control character");
    return utility::text::trim(value);
}

}  // namespace

void loader::load(rule& r, const boost::json::value& value) const {
    namespace json = utility::json;
    const auto& obj = json::as_object(value, "\"tenants.json\"");
    r.google_apps_allowed_domains = header_value(obj, "google_apps_allowed_domains");
    r.ms_restrict_context = header_value(obj, "ms_restrict_context");
    r.ms_restrict_tenants = header_value(obj, "ms_restrict_tenants");
    r.ms_restrict_policy = header_value(obj, "ms_restrict_policy");
    const auto urls = load_string_list(json::at(obj, "chatgpt_anonymous_urls"), "key \"chatgpt_anonymous_urls\"");
    r.chatgpt_anonymous_urls = std::set<std::string>(urls.begin(), urls.end());
    r.chatgpt_allowed_workspaces = header_value(obj, "chatgpt_allowed_workspaces");

    if (!r.ms_restrict_context.empty() && r.ms_restrict_tenants.empty() && r.ms_restrict_policy.empty())
        throw std::runtime_error(
            "br::tenants::cfg::loader - if Microsoft Azure Tenant restrictions are to be used and Context is set, then "
            "please set either Tenants or PolicyID");
}

}  // namespace flt::tenants
