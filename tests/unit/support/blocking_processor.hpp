#pragma once
// A policy processor for tests: blocks the requests whose host is on its list (category filter's
// code), the requests whose origin addresses hold a listed address (the rule filter's code), and the
// responses to listed hosts (the content filter's code); everything else passes.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "libs.core/protocol/target.hpp"
#include "libs/network_session/processor.hpp"

namespace ostrany::test {

class blocking_processor final : public br::policy {
public:
    explicit blocking_processor(std::set<std::string> hosts, std::set<std::string> addresses = {},
                                std::set<std::string> response_hosts = {})
        : hosts_(std::move(hosts)), addresses_(std::move(addresses)), response_hosts_(std::move(response_hosts)) {}
    std::string get_name() const override { return name_; }
    bool skip_limits() const override { return false; }
    bool skip_auth() const override { return skip_auth_; }
    bool skip_auth_for(const network::flow_meta&, const std::shared_ptr<br::request>&) override { return skip_auth_; }
    br::verdict scan_request_headers(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                                     const std::shared_ptr<br::request>& request, network::filter_durations&) override {
        request->policy = name_;
        request->excludes = excludes_;
        return scan_request(*request);
    }
    bool skip_decrypt() const override { return skip_decrypt_; }
    br::verdict scan_request_endpoints(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                                       const std::shared_ptr<br::request>& request,
                                       const std::vector<std::string>& addresses,
                                       network::filter_durations&) override {
        br::verdict v;
        if (!request) return v;
        for (const auto& a : addresses) {
            if (!addresses_.contains(a)) continue;
            v.blocked = 1;
            v.filter = 2;
            v.param1 = a;
            v.param2 = "address is on the block list";
            break;
        }
        return v;
    }
    std::uint64_t wanted_body_size(const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>&) override {
        return wanted_;
    }
    br::verdict scan_response(const std::shared_ptr<flt::engines>&, const network::flow_meta&,
                              const std::shared_ptr<br::request>& request_ptr,
                              const std::shared_ptr<br::response>& response, std::int32_t complete,
                              network::filter_durations&) override {
        br::verdict verdict;
        const auto& request = *request_ptr;
        response->policy = name_;
        ++response_scans;
        last_complete = complete;
        last_body_size = response->body ? response->body->size() : 0;
        const auto host = http::get_host(request);
        if (!response_hosts_.contains(host)) return verdict;
        verdict.blocked = 1;
        verdict.filter = 9;
        verdict.param1 = host;
        verdict.param2 = "response is on the block list";
        return verdict;
    }

    br::verdict scan_request(const br::request& request) const {
        br::verdict v;
        const auto host = http::get_host(request);
        if (!hosts_.contains(host)) return v;
        v.blocked = 1;
        v.filter = 5;
        v.param1 = host;
        v.param2 = "host is on the block list";
        return v;
    }

    bool skip_auth_ = false;
    bool skip_decrypt_ = false;
    std::uint32_t excludes_ = 0;  // exclusion flags written into every scanned request
    std::uint64_t wanted_ = 0;
    int response_scans = 0;
    std::int32_t last_complete = -1;
    std::size_t last_body_size = 0;  // the body the last response scan was given

private:
    std::string name_ = "blocking";
    std::set<std::string> hosts_;
    std::set<std::string> addresses_;
    std::set<std::string> response_hosts_;
};

}  // namespace ostrany::test
