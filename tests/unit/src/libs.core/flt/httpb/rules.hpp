#pragma once
// Protocol rules made by the policy loader from lists of enabled entries.
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "libs/blogic_config_factory/rule_loaders.hpp"

namespace httpb_test {

struct lists {
    std::vector<std::string> domains{}, domain_patterns{}, urls{}, agents{}, addresses{};
};

inline boost::json::array items(const std::vector<std::string>& values) {
    boost::json::array out;
    for (const auto& v : values) out.push_back(boost::json::object{{"value", v}, {"comment", "c"}, {"enable", true}});
    return out;
}

inline flt::proto::rule rule_of(const lists& l) {
    const boost::json::value rules = boost::json::object{
        {"block_domains", items(l.domains)},
        {"block_domains_regex", items(l.domain_patterns)},
        {"block_urls", items(l.urls)},
        {"block_useragents", items(l.agents)},
        {"block_domains_ip", items(l.addresses)},
        {"http",
         boost::json::object{
             {"block_domain_fronting", false}, {"block_numeric_addrs", false}, {"http_ports", ""}, {"https_ports", ""}}}};
    flt::proto::rule r;
    flt::proto::load_rule(r, rules);
    return r;
}

}  // namespace httpb_test
