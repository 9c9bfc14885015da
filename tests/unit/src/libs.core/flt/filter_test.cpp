#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/filter.hpp"

namespace {

using namespace std::chrono_literals;

// The verdict every fake check returns: a block with texts and a time the wrapper must replace.
flt::verdict fake_block() {
    flt::verdict v;
    v.action = flt::action::block;
    v.filter = flt::filter_cats;
    v.param1 = "matched";
    v.param2 = "detail";
    v.elapsed_ms = 777;
    return v;
}

// One fake filter per template: counts the calls that reach its own checks and can be told to throw.
struct calls {
    int request = 0, endpoints = 0, wants = 0, response = 0;
    bool fail = false;
    std::vector<std::string> addresses;
};

class fake_request final : public flt::request_filter<fake_request> {
public:
    fake_request(bool active, calls& c) : request_filter(active), calls_(c) {}
    flt::verdict do_check_request(const std::shared_ptr<flt::engines>&, const flt::scan_context& context,
                                  const std::shared_ptr<br::request>&) const {
        ++calls_.request;
        if (calls_.fail) throw std::runtime_error("engine broke");
        if (!context.allows(flt::filter_cats)) return flt::empty_verdict();
        return fake_block();
    }

private:
    calls& calls_;
};

class fake_endpoints final : public flt::endpoints_filter<fake_endpoints> {
public:
    fake_endpoints(bool active, calls& c) : endpoints_filter(active), calls_(c) {}
    flt::verdict do_check_endpoints(const std::shared_ptr<flt::engines>&, const flt::scan_context&,
                                    const std::shared_ptr<br::request>&, const std::vector<std::string>& addresses) const {
        ++calls_.endpoints;
        calls_.addresses = addresses;
        if (calls_.fail) throw std::runtime_error("engine broke");
        return fake_block();
    }

private:
    calls& calls_;
};

class fake_response final : public flt::response_filter<fake_response> {
public:
    fake_response(bool active, calls& c) : response_filter(active), calls_(c) {}
    bool do_wants_body(const std::shared_ptr<br::response>&) const {
        ++calls_.wants;
        return true;
    }
    flt::verdict do_check_response(const std::shared_ptr<flt::engines>&, const flt::scan_context&,
                                   const std::shared_ptr<br::request>&, const std::shared_ptr<br::response>&) const {
        ++calls_.response;
        if (calls_.fail) throw std::runtime_error("engine broke");
        return fake_block();
    }

private:
    calls& calls_;
};

std::shared_ptr<br::response> response_with(std::int32_t code) {
    auto r = std::make_shared<br::response>();
    r->code = code;
    return r;
}

class Wrappers : public ::testing::Test {
protected:
    std::shared_ptr<flt::engines> engines_ = std::make_shared<flt::engines>();
    std::shared_ptr<br::request> request_ = std::make_shared<br::request>();
    flt::scan_context context_;
    calls calls_;
};

TEST(Verdict, TakeAndAssignLeaveTheSourceTextsEmpty) {
    auto source = fake_block();
    source.debug = "note";
    const auto taken = flt::verdict::take(source);
    EXPECT_EQ(taken.param1, "matched");
    EXPECT_EQ(taken.param2, "detail");
    EXPECT_EQ(taken.debug, "note");
    EXPECT_EQ(taken.elapsed_ms, 777u);
    EXPECT_EQ(source.param1 + source.param2 + source.debug, "");

    auto again = fake_block();
    again.param1 = std::string(1000, 'x');  // longer than any small-string buffer
    flt::verdict target;
    target.assign(again);
    EXPECT_EQ(target.param1, std::string(1000, 'x'));
    EXPECT_EQ(target.action, flt::action::block);
    EXPECT_EQ(again.param1 + again.param2 + again.debug, "");
    target.assign(target);  // self-assignment keeps the texts
    EXPECT_EQ(target.param2, "detail");
}

TEST(Verdict, ElapsedTimeIsTruncatedToWholeMilliseconds) {
    EXPECT_EQ(flt::elapsed_ms(999999ns), 0u);
    EXPECT_EQ(flt::elapsed_ms(1000000ns), 1u);
    EXPECT_EQ(flt::elapsed_ms(1999999ns), 1u);
    EXPECT_EQ(flt::elapsed_ms(0ns), 0u);
    EXPECT_EQ(flt::elapsed_ms(-5ms), 0u);
}

TEST(SuccessStatus, OnlyTwoHundredToTwoNinetyNine) {
    const std::vector<std::pair<std::int32_t, bool>> cases = {
        {0, false},   {199, false}, {200, true},  {204, true},   {299, true},
        {300, false}, {400, false}, {599, false}, {-200, false}, {100, false},
    };
    for (const auto& [code, success] : cases) EXPECT_EQ(flt::is_success_status(response_with(code)), success) << code;
    EXPECT_FALSE(flt::is_success_status(std::shared_ptr<br::response>()));
}

TEST(ScanContext, AllFiltersAreEnabledUnlessCleared) {
    flt::scan_context c;
    EXPECT_EQ(c.enabled.to_ulong(), 0x7FFFFFul);
    for (std::uint32_t code = 1; code <= 22; ++code) EXPECT_TRUE(c.allows(code)) << code;
    EXPECT_FALSE(c.allows(23));  // no filter has that code
    c.enabled.reset();
    EXPECT_FALSE(c.allows(flt::filter_cats));
}

TEST_F(Wrappers, RequestChecksRunOnlyWithEnginesRequestAndActivity) {
    struct Case {
        const char* what;
        bool active;
        bool engines;
        bool request;
        bool reaches_check;
    };
    const std::vector<Case> cases = {
        {"all present", true, true, true, true},
        {"inactive", false, true, true, false},
        {"no engines", true, false, true, false},
        {"no request", true, true, false, false},
    };
    for (const auto& c : cases) {
        calls seen;
        const fake_request request_side(c.active, seen);
        const fake_endpoints endpoint_side(c.active, seen);
        const std::shared_ptr<flt::engines> engines = c.engines ? engines_ : nullptr;
        const std::shared_ptr<br::request> request = c.request ? request_ : nullptr;
        const auto v = request_side.check_request(engines, context_, request);
        const auto e = endpoint_side.check_endpoints(engines, context_, request, {"127.0.0.1", "::1"});
        EXPECT_EQ(seen.request, c.reaches_check ? 1 : 0) << c.what;
        EXPECT_EQ(seen.endpoints, c.reaches_check ? 1 : 0) << c.what;
        if (c.reaches_check) {
            // The wrapper's time replaces what the check wrote.
            EXPECT_EQ(v, [] { auto b = fake_block(); b.elapsed_ms = 0; return b; }()) << c.what;
            EXPECT_EQ(e.action, flt::action::block) << c.what;
            EXPECT_EQ(seen.addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
        } else {
            EXPECT_EQ(v, flt::empty_verdict()) << c.what;
            EXPECT_EQ(e, flt::empty_verdict()) << c.what;
        }
        // A request-side filter has the default (doing nothing) for the other operations.
        EXPECT_EQ(request_side.check_endpoints(engines, context_, request, {"127.0.0.1"}), flt::empty_verdict());
        EXPECT_FALSE(request_side.wants_body(response_with(200)));
        EXPECT_EQ(request_side.check_response(engines, context_, request, response_with(200)), flt::empty_verdict());
    }
}

TEST_F(Wrappers, AClearedFilterBitGivesTheEmptyVerdict) {
    const fake_request f(true, calls_);
    context_.enabled.reset(flt::filter_cats);
    EXPECT_EQ(f.check_request(engines_, context_, request_), flt::empty_verdict());
    EXPECT_EQ(calls_.request, 1);  // the filter's own check decides on its bit
}

TEST_F(Wrappers, ResponseChecksRunOnlyOnSuccessWithEverythingPresent) {
    struct Case {
        const char* what;
        bool active;
        bool engines;
        bool request;
        std::int32_t status;  // -1: no response
        bool reaches_check;
    };
    const std::vector<Case> cases = {
        {"200", true, true, true, 200, true},
        {"299", true, true, true, 299, true},
        {"0", true, true, true, 0, false},
        {"199", true, true, true, 199, false},
        {"300", true, true, true, 300, false},
        {"inactive", false, true, true, 200, false},
        {"no engines", true, false, true, 200, false},
        {"no request", true, true, false, 200, false},
        {"no response", true, true, true, -1, false},
    };
    for (const auto& c : cases) {
        calls seen;
        const fake_response f(c.active, seen);
        const auto response = c.status < 0 ? nullptr : response_with(c.status);
        const auto v = f.check_response(c.engines ? engines_ : nullptr, context_, c.request ? request_ : nullptr, response);
        EXPECT_EQ(seen.response, c.reaches_check ? 1 : 0) << c.what;
        EXPECT_EQ(v.action, c.reaches_check ? flt::action::block : flt::action::none) << c.what;
        EXPECT_EQ(v.elapsed_ms, 0u) << c.what;
        // Wanting the body needs no engines or request: activity, a response and a 2xx status.
        const bool wants = c.active && c.status >= 200 && c.status <= 299;
        EXPECT_EQ(f.wants_body(response), wants) << c.what;
        EXPECT_EQ(seen.wants, wants ? 1 : 0) << c.what;
        // The request-side defaults of a response filter.
        EXPECT_EQ(f.check_request(engines_, context_, request_), flt::empty_verdict()) << c.what;
    }
}

TEST_F(Wrappers, ExceptionsOfACheckPassThrough) {
    calls_.fail = true;
    const fake_request r(true, calls_);
    const fake_endpoints e(true, calls_);
    const fake_response s(true, calls_);
    EXPECT_THROW(r.check_request(engines_, context_, request_), std::runtime_error);
    EXPECT_THROW(e.check_endpoints(engines_, context_, request_, {}), std::runtime_error);
    EXPECT_THROW(s.check_response(engines_, context_, request_, response_with(200)), std::runtime_error);
}

TEST_F(Wrappers, TheWrappersHoldNoReferenceAfterTheCall) {
    const fake_request f(true, calls_);
    auto engines = std::make_shared<flt::engines>();
    auto request = std::make_shared<br::request>();
    f.check_request(engines, context_, request);
    EXPECT_EQ(engines.use_count(), 1);
    EXPECT_EQ(request.use_count(), 1);
    calls_.fail = true;
    EXPECT_THROW(f.check_request(engines, context_, request), std::runtime_error);
    EXPECT_EQ(engines.use_count(), 1);
    EXPECT_EQ(request.use_count(), 1);
}

}  // namespace
