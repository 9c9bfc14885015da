#pragma once
// The filters that ask what is known about a destination: the application filter (filter_app, both
// phases) matches the detected application against the policy's blocked ones; safe browsing
// (filter_gsb) asks the local lookup service about the URL; geo-IP (filter_geoip, endpoint phase)
// blocks an origin address in a blocked country.
#include <memory>
#include <set>
#include <string>

#include "include.core/flt/rules.hpp"
#include "libs.core/br/match/matcher_apps.hpp"
#include "libs.core/flt/filter.hpp"

namespace flt::app {

class filter0 final : public base_filter<filter0> {
public:
    explicit filter0(const rule& specs);

    verdict check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                          const std::shared_ptr<br::request>& request) const override;
    verdict check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                            const std::shared_ptr<br::request>& request,
                            const std::vector<std::string>& addresses) const override;

private:
    verdict check(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                  const std::shared_ptr<br::request>& request) const;

    match::matcher_apps matcher_;
};

// Throws the matcher's error for a malformed entry.
std::shared_ptr<filter0> factory(const rule& specs);

}  // namespace flt::app

namespace flt::gsb {

class filter0 final : public request_filter<filter0> {
public:
    explicit filter0(bool on);

    // True when a look-up would be asked for: active, enabled and with a checker.
    bool would_pause(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                     const std::shared_ptr<br::request>& request,
                     const std::shared_ptr<br::response>& response) const override;

private:
    friend class request_filter<filter0>;
    verdict do_check_request(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                             const std::shared_ptr<br::request>& request) const;
};

std::shared_ptr<filter0> factory(bool on);

}  // namespace flt::gsb

namespace flt::geo {

class filter0 final : public endpoints_filter<filter0> {
public:
    explicit filter0(const std::set<std::string>& countries);

private:
    friend class endpoints_filter<filter0>;
    verdict do_check_endpoints(const std::shared_ptr<flt::engines>& engines, const scan_context& context,
                               const std::shared_ptr<br::request>& request, const std::vector<std::string>& addresses) const;

    const std::set<std::string> countries_;
};

std::shared_ptr<filter0> factory(const std::set<std::string>& countries);

}  // namespace flt::geo
