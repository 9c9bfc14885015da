#pragma once
// A policy processor for tests: blocks the requests whose host is on its list, with the category
// filter's code, and passes everything else.
#include <set>
#include <string>

#include "libs.core/protocol/target.hpp"
#include "libs/network_session/processor.hpp"

namespace ostrany::test {

class blocking_processor final : public br::processor {
public:
    explicit blocking_processor(std::set<std::string> hosts) : hosts_(std::move(hosts)) {}
    const std::string& name() const override { return name_; }
    bool skip_limits() const override { return false; }
    bool skip_auth() const override { return false; }
    br::verdict scan_request(const br::request& request) override {
        br::verdict v;
        const auto host = http::get_host(request);
        if (!hosts_.contains(host)) return v;
        v.blocked = 1;
        v.filter = 5;
        v.param1 = host;
        v.param2 = "host is on the block list";
        return v;
    }

private:
    std::string name_ = "blocking";
    std::set<std::string> hosts_;
};

}  // namespace ostrany::test
