#pragma once
// A filter whose every answer the test scripts: it records each call by name into a shared log.
#include <bitset>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "include.core/records/flow.hpp"
#include "include.core/records/http_headers.hpp"
#include "libs.core/flt/filter.hpp"

namespace ostrany::test {

struct call_log {
    std::vector<std::string> calls;
    std::vector<bool> enabled_empty;  // per call: the context enabled no filter
    std::vector<std::bitset<23>> enabled;  // per call: the context's enabled set
};

class stub_filter final : public flt::filter {
public:
    enum class answer { pass, block, modify, raise, raise_empty, raise_protocol, fail_open };

    stub_filter(std::string name, std::shared_ptr<call_log> log, std::uint32_t code, std::uint32_t ms)
        : name_(std::move(name)), log_(std::move(log)), code_(code), ms_(ms) {}

    answer request = answer::pass;
    answer endpoints = answer::pass;
    answer response = answer::pass;
    bool wants = false;
    // A step on a pool hands its check over (a content filter with nothing to look for does not).
    bool pauses = true;

    flt::verdict check_request(const std::shared_ptr<flt::engines>&, const flt::scan_context& c,
                               const std::shared_ptr<br::request>&) const override {
        return run(request, c);
    }
    flt::verdict check_endpoints(const std::shared_ptr<flt::engines>&, const flt::scan_context& c,
                                 const std::shared_ptr<br::request>&, const std::vector<std::string>&) const override {
        return run(endpoints, c);
    }
    bool wants_body(const std::shared_ptr<br::response>&) const override { return wants; }
    bool would_pause(const std::shared_ptr<flt::engines>&, const flt::scan_context&, const std::shared_ptr<br::request>&,
                     const std::shared_ptr<br::response>&) const override {
        return pauses;
    }
    flt::verdict check_response(const std::shared_ptr<flt::engines>&, const flt::scan_context& c,
                                const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>&) const override {
        return run(response, c);
    }

private:
    flt::verdict run(answer a, const flt::scan_context& c) const {
        log_->calls.push_back(name_);
        log_->enabled_empty.push_back(c.enabled.none());
        log_->enabled.push_back(c.enabled);
        flt::verdict v;
        v.elapsed_ms = ms_;
        switch (a) {
        case answer::pass: break;
        case answer::block:
            v.action = flt::action::block;
            v.filter = code_;
            v.param1 = name_ + " matched";
            v.param2 = name_ + " detail";
            break;
        case answer::modify: v.action = flt::action::modify; v.filter = code_; break;
        case answer::raise: throw std::runtime_error(name_ + " broke");
        case answer::raise_empty: throw std::runtime_error("");
        case answer::raise_protocol: throw http::protocol_error(name_ + " cannot parse");
        case answer::fail_open: v.debug = name_ + " service down"; break;
        }
        return v;
    }

    std::string name_;
    std::shared_ptr<call_log> log_;
    std::uint32_t code_;
    std::uint32_t ms_;
};

// Timings whose every slot a chain has not written shows.
inline constexpr std::int32_t untouched = -7;

inline br::timings fresh_timings() {
    br::timings t;
    t.ms.fill(untouched);
    return t;
}

}  // namespace ostrany::test
