// The filter list and the resumable chains made from it.
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include.core/records/flow.hpp"
#include "libs.core/av/client/client.hpp"
#include "libs.core/br/chain.hpp"
#include "libs.core/br/filter_list.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/br/scanners.hpp"
#include "libs.core/flt/av_filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/reputation_filters.hpp"
#include "libs.core/gsb/checker.hpp"
#include "libs/perf/counters.hpp"
#include "tests/unit/src/libs.core/br/stub_filter.hpp"
#include "tests/unit/support/perf_values.hpp"

namespace {

using ostrany::test::call_log;
using ostrany::test::stub_filter;
using answer = stub_filter::answer;
using slot = br::timings::slot;

using ostrany::test::fresh_timings;
using ostrany::test::untouched;

TEST(FilterList, KeysCounterNamesAndSlotsStayAsTheyAre) {
    // The access-log keys (and the scan-timings header's names), the counter groups' names and each
    // slot's filter and phase, in slot order: the order is part of the log, the header and the
    // counter ids (module k owns 7k+1..7k+7).
    struct row {
        const char* key;
        const char* counter_name;
        const char* filter;
        br::step_phase phase;
    };
    using br::step_phase;
    const row rows[] = {
        {"ads", "AdBlock", "ads", step_phase::request},
        {"prv", "Privacy", "prv", step_phase::request},
        {"cats", "Categories", "cats", step_phase::request},
        {"apph", "Apps Request", "app", step_phase::request},
        {"appe", "Apps Endpoints", "app", step_phase::endpoints},
        {"iwf", "Iwf", "iwf", step_phase::request},
        {"ctiru", "Ctiru", "ctiru", step_phase::request},
        {"cust", "Custom Categories", "cust", step_phase::request},
        {"protoh", "Protocol Request", "proto", step_phase::request},
        {"protoe", "Protocol Endpoints", "proto", step_phase::endpoints},
        {"advh", "Advanced Request", "adv", step_phase::request},
        {"adve", "Advanced Endpoints", "adv", step_phase::endpoints},
        {"advo", "Advanced Origin", "adv", step_phase::response},
        {"heu", "Adult Heuristics", "heu", step_phase::request},
        {"gsb", "Safe Browsing", "gsb", step_phase::request},
        {"ten", "Tenants", "tenants", step_phase::request},
        {"yt", "YouTube", "yt", step_phase::request},
        {"geo", "GeoIP", "geo", step_phase::endpoints},
        {"cnt", "Contents", "cnt", step_phase::response},
        {"av", "AntiVirus", "av", step_phase::response},
        {"lang", "Adult Language", "lang", step_phase::response},
        {"htm", "HTML", "htm", step_phase::response},
    };
    ASSERT_EQ(std::size(rows), network::filter_modules.size());
    ASSERT_EQ(std::size(rows), br::timings::count);
    std::map<std::size_t, std::pair<std::string, br::step_phase>> taken;
    for (const auto& d : br::filter_list())
        for (const auto& s : d.step_specs()) {
            EXPECT_TRUE(taken.emplace(s.slot, std::pair{std::string(d.name), s.phase}).second)
                << "slot " << s.slot << " taken twice";
        }
    EXPECT_EQ(taken.size(), std::size(rows));
    for (std::size_t k = 0; k < std::size(rows); ++k) {
        EXPECT_EQ(br::timings::keys[k], rows[k].key) << k;
        EXPECT_EQ(network::filter_modules[k].key, rows[k].key) << k;
        EXPECT_EQ(network::filter_modules[k].counter_name, rows[k].counter_name) << k;
        EXPECT_EQ(taken[k].first, rows[k].filter) << rows[k].key;
        EXPECT_EQ(taken[k].second, rows[k].phase) << rows[k].key;
    }
    // A few slot names against their literal positions.
    EXPECT_EQ(slot::ads, 0u);
    EXPECT_EQ(slot::gsb, 14u);
    EXPECT_EQ(slot::htm, 21u);
}

TEST(FilterList, EachPhaseRunsItsStepsInTheirOrder) {
    // Every descriptor gets a filter of its own.
    br::filter_set set;
    for (std::size_t i = 0; i < br::filter_list().size(); ++i)
        set.push_back(std::make_shared<stub_filter>("f", std::make_shared<call_log>(), 0, 0));
    auto slots = [&](br::step_phase p) {
        std::vector<std::size_t> out;
        for (const auto& s : br::make_chain_steps(p, set)) out.push_back(s.slot);
        return out;
    };
    EXPECT_EQ(slots(br::step_phase::request),
              (std::vector<std::size_t>{slot::cats, slot::apph, slot::iwf, slot::ctiru, slot::ads, slot::prv, slot::cust,
                                        slot::protoh, slot::advh, slot::heu, slot::gsb, slot::ten, slot::yt}));
    EXPECT_EQ(slots(br::step_phase::endpoints),
              (std::vector<std::size_t>{slot::geo, slot::protoe, slot::appe, slot::adve}));
    const auto response = slots(br::step_phase::response);
    ASSERT_EQ(response.size(), 5u);
    EXPECT_EQ((std::vector<std::size_t>(response.begin(), response.begin() + 3)),
              (std::vector<std::size_t>{slot::cnt, slot::advo, slot::av}));
    EXPECT_EQ((std::set<std::size_t>(response.begin() + 3, response.end())), (std::set<std::size_t>{slot::lang, slot::htm}));
    // Only the filters that call another process or read a large body may pause.
    std::set<std::string> pausing;
    for (const auto& d : br::filter_list())
        if (d.pool != br::work_pool::none) pausing.insert(std::string(d.name));
    EXPECT_EQ(pausing, (std::set<std::string>{"gsb", "av", "cnt", "lang", "htm"}));
}

TEST(FilterList, APolicysFiltersAreBuiltOnceAndSharedByBothHolders) {
    br::cfg::policy p;
    p.name = "office";
    p.rules.adv = "";
    const auto c = br::compiled_policy_factory::construct(p);
    ASSERT_TRUE(c->requests->members().adv);
    EXPECT_EQ(c->requests->members().adv, c->responses->members().adv);
    // Two policies build two engines.
    const auto d = br::compiled_policy_factory::construct(p);
    EXPECT_NE(c->requests->members().adv, d->requests->members().adv);
}

// A safe-browsing checker that reports every URL unsafe, or fails every look-up.
struct fake_gsb final : gsb::ichecker {
    bool unsafe = true;
    gsb::check_result check(const std::string& url) override {
        gsb::check_result r;
        r.url = url;
        r.safe = !unsafe;
        if (unsafe) r.threats = "MALWARE";
        return r;
    }
};

struct fake_av final : av::client {
    av::result answer{false, "Eicar-Test-Signature"};
    av::result scan_buf(const void*, std::size_t) override { return answer; }
    av::result scan_mem(const std::string&) override { return answer; }
    av::result scan_file(const std::string&) override { return answer; }
};

std::shared_ptr<br::request> get() {
    auto r = std::make_shared<br::request>();
    r->method = "GET";
    r->url = "http://a.example/file";
    r->style = br::proxy_style;
    r->headers.add("Host", "a.example");
    return r;
}

std::shared_ptr<br::response> response_of(const char* type, std::size_t body_bytes) {
    auto r = std::make_shared<br::response>();
    r->code = 200;
    r->headers.add("Content-Type", type);
    r->body = std::make_shared<std::string>(body_bytes, 'x');
    return r;
}

// Stub filters in every slot but the ones a test replaces; every stub reports 3 ms.
struct chain_fixture {
    std::shared_ptr<call_log> log = std::make_shared<call_log>();
    std::map<std::string, std::shared_ptr<stub_filter>> stubs;
    br::filter_set set;
    std::shared_ptr<flt::engines> engines = std::make_shared<flt::engines>();
    std::shared_ptr<fake_gsb> gsb = std::make_shared<fake_gsb>();
    std::shared_ptr<fake_av> av = std::make_shared<fake_av>();

    explicit chain_fixture(std::map<std::string, br::filter_ptr> real = {}) {
        engines->gsb = gsb;
        engines->av = av;
        for (const auto& d : br::filter_list()) {
            const std::string name(d.name);
            if (auto it = real.find(name); it != real.end()) {
                set.push_back(it->second);
                continue;
            }
            auto s = std::make_shared<stub_filter>(name, log, d.code, 3);
            stubs[name] = s;
            set.push_back(s);
        }
    }
    std::shared_ptr<const br::cscanner> requests() const {
        return br::cscanner_factory::construct(set);
    }
    std::shared_ptr<const br::oscanner> responses() const {
        return std::make_shared<const br::oscanner>(br::response_members(set), br::oscanner::sizes{});
    }
};

// The counters of the process, whichever test of this program made them first.
void counters_once() {
    static const std::shared_ptr<perf::counters> counters = []() -> std::shared_ptr<perf::counters> {
        try {
            return perf::counters_factory::create();
        } catch (const std::runtime_error&) {
            return nullptr;
        }
    }();
}

std::uint64_t module_counter(std::size_t module, std::uint32_t which) {
    for (const auto& [key, value] : ostrany::test::current_perf_values())
        if (key.first == "Ostrany - Filters" && key.second == 7 * module + which) return value;
    return 0;
}

// The safe-browsing step pauses on the services pool; what it is resumed with decides the chain.
TEST(ResumableChain, TheSafeBrowsingStepPausesAndItsOutcomeDecides) {
    counters_once();
    enum class outcome { block, pass, unavailable, raise };
    struct row {
        outcome how;
        flt::action action;
        std::uint32_t filter;
        const char* debug;
        std::int32_t gsb_ms;
        bool restriction_filters_ran;
        std::uint32_t counted;  // 2 clean, 3 blocked, 4 failed
    };
    const row rows[] = {
        {outcome::block, flt::action::block, flt::filter_gsb, "", 9, false, 3},
        {outcome::pass, flt::action::none, 0, "", 9, true, 2},
        // Safe browsing is fail-open: a full pool lets the request pass with the reason noted.
        {outcome::unavailable, flt::action::none, 0, "pool full", 0, true, 4},
        {outcome::raise, flt::action::none, 0, "exception: lookup broke", 0, true, 4},
    };
    for (const auto& r : rows) {
        chain_fixture f({{"gsb", flt::gsb::factory(true)}});
        auto run = f.requests()->begin_request(f.engines, {}, get(), fresh_timings());
        const auto before = module_counter(slot::gsb, r.counted);
        auto work = run.advance();
        ASSERT_TRUE(work);
        EXPECT_EQ(work->pool, br::work_pool::services);
        EXPECT_EQ(work->slot, slot::gsb);
        EXPECT_EQ(run.status(), br::chain_status::paused);
        // Everything before the step ran; nothing after it.
        EXPECT_EQ(f.log->calls, (std::vector<std::string>{"cats", "app", "iwf", "ctiru", "ads", "prv", "cust", "proto",
                                                          "adv", "heu"}));
        EXPECT_THROW(run.advance(), std::logic_error);
        switch (r.how) {
            case outcome::block: {
                // The work is the filter's own check: the fake checker calls every URL unsafe.
                auto v = std::async(std::launch::async, work->work).get();
                EXPECT_EQ(v.param1, "GSB blocking: MALWARE");
                v.elapsed_ms = 9;
                run.resume(std::move(v));
                break;
            }
            case outcome::pass: {
                flt::verdict v;
                v.elapsed_ms = 9;
                run.resume(std::move(v));
                break;
            }
            case outcome::unavailable: run.resume_unavailable("pool full"); break;
            case outcome::raise: run.resume(std::make_exception_ptr(std::runtime_error("lookup broke"))); break;
        }
        EXPECT_FALSE(run.advance());
        ASSERT_EQ(run.status(), br::chain_status::finished);
        const auto v = run.take_result();
        EXPECT_EQ(v.action, r.action);
        EXPECT_EQ(v.filter, r.filter);
        EXPECT_EQ(v.debug, r.debug);
        EXPECT_EQ(run.timings()[slot::gsb], r.gsb_ms);
        EXPECT_EQ(run.timings()[slot::ten], r.restriction_filters_ran ? 3 : untouched);
        EXPECT_EQ(f.log->calls.size(), r.restriction_filters_ran ? 12u : 10u);
        EXPECT_EQ(module_counter(slot::gsb, r.counted), before + 1);
    }
}

TEST(ResumableChain, AProtocolErrorOfAResumedRequestStepLeavesTheChain) {
    chain_fixture f({{"gsb", flt::gsb::factory(true)}});
    auto run = f.requests()->begin_request(f.engines, {}, get(), fresh_timings());
    ASSERT_TRUE(run.advance());
    EXPECT_THROW(run.resume(std::make_exception_ptr(http::protocol_error("bad host"))), http::protocol_error);
    EXPECT_TRUE(run.done());
    EXPECT_EQ(run.timings()[slot::gsb], 0);
    EXPECT_EQ(run.timings()[slot::ten], untouched);
}

TEST(ResumableChain, SafeBrowsingAnswersAtOnceWhenItWouldNotLookUp) {
    struct row {
        const char* why;
        bool active;
        bool enabled;
        bool checker;
    };
    const row rows[] = {{"inactive", false, true, true}, {"disabled", true, false, true}, {"no checker", true, true, false}};
    for (const auto& r : rows) {
        chain_fixture f({{"gsb", flt::gsb::factory(r.active)}});
        if (!r.checker) f.engines->gsb.reset();
        flt::scan_context context;
        if (!r.enabled) context.enabled.reset(flt::filter_gsb);
        auto run = f.requests()->begin_request(f.engines, context, get(), fresh_timings());
        EXPECT_FALSE(run.advance()) << r.why;
        EXPECT_EQ(run.status(), br::chain_status::finished) << r.why;
        EXPECT_EQ(f.log->calls.size(), 12u) << r.why;
    }
}

flt::av::rule av_rule(bool fail_safe) {
    flt::av::rule r;
    r.mode = 2;
    r.fail_safe = fail_safe;
    return r;
}

TEST(ResumableChain, TheAntivirusStepPausesAndAFullPoolFollowsItsFailRule) {
    counters_once();
    struct row {
        bool fail_safe;
        flt::action action;
        const char* param1;
        const char* debug;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        // Fail-safe blocks as a scan that failed does; fail-open passes with the note and goes on.
        {true, flt::action::block, "antivirus_failsafe", "", {"cnt", "adv"}},
        {false, flt::action::none, "", "scan pool full", {"cnt", "adv", "lang"}},
    };
    for (const auto& r : rows) {
        chain_fixture f({{"av", flt::av::factory(av_rule(r.fail_safe))}});
        auto run = f.responses()->begin_response(f.engines, {}, get(), response_of("application/octet-stream", 10),
                                                 true, fresh_timings());
        auto work = run.advance();
        ASSERT_TRUE(work);
        EXPECT_EQ(work->pool, br::work_pool::services);
        EXPECT_EQ(work->slot, slot::av);
        run.resume_unavailable("scan pool full");
        EXPECT_FALSE(run.advance());
        const auto v = run.take_result();
        EXPECT_EQ(v.action, r.action) << r.fail_safe;
        EXPECT_EQ(v.param1, r.param1);
        if (r.fail_safe) {
            EXPECT_EQ(v.filter, flt::filter_av);
            EXPECT_EQ(v.param2, "scan pool full");
        }
        EXPECT_EQ(v.debug, r.debug);
        EXPECT_EQ(run.timings()[slot::av], 0);
        EXPECT_EQ(f.log->calls, r.calls);
    }
    {
        // The work scans with the service; its block ends the chain. A thrown check leaves its message.
        chain_fixture f({{"av", flt::av::factory(av_rule(false))}});
        auto run = f.responses()->begin_response(f.engines, {}, get(), response_of("application/octet-stream", 10),
                                                 true, fresh_timings());
        auto work = run.advance();
        ASSERT_TRUE(work);
        run.resume(std::async(std::launch::async, work->work).get());
        EXPECT_FALSE(run.advance());
        const auto v = run.take_result();
        EXPECT_EQ(v.param1, "antivirus_block");
        EXPECT_EQ(v.param2, "Eicar-Test-Signature");

        auto again = f.responses()->begin_response(f.engines, {}, get(),
                                                   response_of("application/octet-stream", 10), true, fresh_timings());
        ASSERT_TRUE(again.advance());
        again.resume(std::make_exception_ptr(std::runtime_error("service gone")));
        EXPECT_FALSE(again.advance());
        EXPECT_EQ(again.take_result().debug, "service gone");
    }
}

TEST(ResumableChain, TheAntivirusStepAnswersAtOnceWhenItWouldSkip) {
    struct row {
        const char* why;
        const char* type;
        bool enabled;
        std::uint64_t mode;
    };
    const row rows[] = {{"excluded type", "application/json", true, 2},
                        {"disabled", "application/octet-stream", false, 2},
                        {"inactive", "application/octet-stream", true, 0}};
    for (const auto& r : rows) {
        auto rule = av_rule(false);
        rule.mode = r.mode;
        chain_fixture f({{"av", flt::av::factory(rule)}});
        flt::scan_context context;
        if (!r.enabled) context.enabled.reset(flt::filter_av);
        auto run = f.responses()->begin_response(f.engines, context, get(), response_of(r.type, 10), true,
                                                 fresh_timings());
        EXPECT_FALSE(run.advance()) << r.why;
        const auto v = run.take_result();
        EXPECT_EQ(v.action, flt::action::none) << r.why;
        EXPECT_EQ(v.debug, "") << r.why;
        EXPECT_EQ(f.log->calls, (std::vector<std::string>{"cnt", "adv", "lang"})) << r.why;
    }
}

TEST(ResumableChain, BodyFiltersOverALargeBodyPauseOnComputeAndNoRoomIsItsOwnOutcome) {
    counters_once();
    struct row {
        const char* type;
        std::size_t bytes;
        bool complete;
        std::vector<std::size_t> paused;  // the slots that pause, in order
    };
    const std::size_t large = br::compute_body_bytes;
    const row rows[] = {
        {"text/html", large, true, {slot::cnt, slot::htm}},
        {"text/html", large, false, {slot::cnt, slot::lang}},
        {"text/plain", large, true, {slot::cnt, slot::lang}},
        {"text/html", large - 1, true, {}},
    };
    for (const auto& r : rows) {
        // With no antivirus client the antivirus step never pauses.
        chain_fixture f;
        f.engines->av.reset();
        auto run = f.responses()->begin_response(f.engines, {}, get(), response_of(r.type, r.bytes), r.complete,
                                                 fresh_timings());
        std::vector<std::size_t> paused;
        while (auto work = run.advance()) {
            EXPECT_EQ(work->pool, br::work_pool::compute);
            paused.push_back(work->slot);
            run.resume(std::async(std::launch::async, work->work).get());
        }
        EXPECT_EQ(paused, r.paused) << r.type << " " << r.bytes;
        EXPECT_EQ(run.status(), br::chain_status::finished);
    }
    for (const auto last : {slot::htm, slot::lang}) {
        // Neither body filter may be left out: no room ends the chain without a verdict.
        chain_fixture f;
        f.engines->av.reset();
        auto run = f.responses()->begin_response(f.engines, {}, get(), response_of("text/html", large),
                                                 last == slot::htm, fresh_timings());
        auto work = run.advance();
        ASSERT_TRUE(work);
        run.resume(work->work());  // the content filter
        work = run.advance();
        ASSERT_TRUE(work);
        EXPECT_EQ(work->slot, last);
        const auto failed = module_counter(last, 4);
        run.resume_unavailable("no room for body work");
        EXPECT_EQ(run.status(), br::chain_status::no_room);
        EXPECT_TRUE(run.done());
        EXPECT_FALSE(run.advance());
        EXPECT_EQ(run.timings()[last], 0);
        EXPECT_EQ(module_counter(last, 4), failed + 1);
        const auto v = run.take_result();
        EXPECT_NE(v.action, flt::action::block);
        EXPECT_EQ(v.debug, "no room for body work");
    }
}

// Runs a chain, each paused step's work on another thread, and collects what the chain did.
struct chain_trace {
    flt::verdict verdict;
    br::timings timings;
    std::vector<std::string> calls;
    std::string error;
    std::vector<std::size_t> paused;  // not compared: the synchronous scans pause nowhere the caller sees

};

chain_trace drive(br::chain_run run, const std::shared_ptr<call_log>& log) {
    chain_trace t;
    try {
        while (auto work = run.advance()) {
            t.paused.push_back(work->slot);
            try {
                run.resume(std::async(std::launch::async, work->work).get());
            } catch (const http::protocol_error&) {
                throw;
            } catch (const std::exception&) {
                run.resume(std::current_exception());
            }
        }
        t.verdict = run.take_result();
    } catch (const std::exception& e) {
        t.error = e.what();
    }
    t.timings = run.timings();
    t.calls = log->calls;
    return t;
}

TEST(ResumableChain, PausedRunsEqualTheSynchronousScans) {
    struct row {
        const char* name;
        std::map<std::string, answer> answers;
    };
    const row rows[] = {
        {"all pass", {}},
        {"early block", {{"cats", answer::block}}},
        {"paused step blocks", {{"gsb", answer::block}, {"av", answer::block}}},
        {"paused step fails open", {{"gsb", answer::fail_open}, {"av", answer::fail_open}}},
        {"paused step throws", {{"gsb", answer::raise}, {"av", answer::raise}, {"htm", answer::raise}}},
        {"notes from both sides", {{"heu", answer::raise_empty}, {"gsb", answer::fail_open}, {"tenants", answer::block}}},
        {"protocol error after a pause", {{"tenants", answer::raise_protocol}}},
        {"youtube block and body modify", {{"yt", answer::block}, {"htm", answer::modify}, {"cnt", answer::fail_open}}},
        {"endpoint block", {{"app", answer::block}, {"proto", answer::fail_open}}},
        {"last body step blocks", {{"lang", answer::block}, {"htm", answer::block}}},
    };
    for (const auto& r : rows) {
        for (const bool html : {true, false}) {
            auto configure = [&](chain_fixture& f) {
                for (auto& [name, s] : f.stubs) {
                    const auto it = r.answers.find(name);
                    const auto a = it == r.answers.end() ? answer::pass : it->second;
                    s->request = s->endpoints = s->response = a;
                }
            };
            auto response = [&] { return response_of(html ? "text/html" : "text/plain", br::compute_body_bytes * 2); };
            const std::vector<std::string> addresses = {"192.0.2.1"};

            // The synchronous scans.
            chain_fixture a;
            configure(a);
            chain_trace sync[3];
            auto sync_of = [&](int phase, auto&& scan) {
                br::timings t = fresh_timings();
                try {
                    sync[phase].verdict = scan(t);
                } catch (const std::exception& e) {
                    sync[phase].error = e.what();
                }
                sync[phase].timings = t;
                sync[phase].calls = a.log->calls;
                a.log->calls.clear();
            };
            const auto ar = a.requests();
            const auto ao = a.responses();
            sync_of(0, [&](br::timings& t) { return ar->scan_request(a.engines, {}, get(), t); });
            sync_of(1, [&](br::timings& t) { return ar->scan_endpoints(a.engines, {}, get(), addresses, t); });
            sync_of(2, [&](br::timings& t) { return ao->scan_response(a.engines, {}, get(), response(), true, t); });

            // The same chains, paused where they pause.
            chain_fixture b;
            configure(b);
            const auto br_ = b.requests();
            const auto bo = b.responses();
            chain_trace paused[3];
            paused[0] = drive(br_->begin_request(b.engines, {}, get(), fresh_timings()), b.log);
            b.log->calls.clear();
            paused[1] = drive(br_->begin_endpoints(b.engines, {}, get(), addresses, fresh_timings()), b.log);
            b.log->calls.clear();
            paused[2] = drive(bo->begin_response(b.engines, {}, get(), response(), true, fresh_timings()), b.log);
            if (r.answers.empty()) {
                // The steps that call a service or read the large body did pause.
                EXPECT_EQ(paused[0].paused, (std::vector<std::size_t>{slot::gsb}));
                EXPECT_EQ(paused[1].paused, (std::vector<std::size_t>{}));
                EXPECT_EQ(paused[2].paused,
                          (std::vector<std::size_t>{slot::cnt, slot::av, html ? slot::htm : slot::lang}));
            }
            for (int p = 0; p < 3; ++p) {
                EXPECT_EQ(paused[p].verdict, sync[p].verdict) << r.name << " phase " << p << " html " << html;
                EXPECT_EQ(paused[p].timings, sync[p].timings) << r.name << " phase " << p;
                EXPECT_EQ(paused[p].calls, sync[p].calls) << r.name << " phase " << p;
                EXPECT_EQ(paused[p].error, sync[p].error) << r.name << " phase " << p;
            }
        }
    }
}

TEST(ResumableChain, TheProcessorsRunFinishesAsItsSynchronousScan) {
    chain_fixture f({{"gsb", flt::gsb::factory(true)}});
    f.stubs["ads"]->request = answer::fail_open;
    auto c = std::make_shared<br::compiled_policy>();
    c->record.name = "office";
    c->record.bypass.bypass_allowed = true;
    c->detectors = {br::wl::detector_factory::construct(c->record.exclusions),
                    br::gl::detector_factory::construct(c->record.bypass)};
    c->requests = f.requests();
    c->responses = f.responses();
    const auto p = br::policy_factory::construct(c, "exact match");
    const network::flow_meta meta{"10.1.2.3", "", "", "192.0.2.9", ""};

    br::timings sync_timings = fresh_timings();
    const auto expected = p->scan_request_headers(f.engines, meta, get(), sync_timings);
    ASSERT_TRUE(expected.is_blocked());
    EXPECT_EQ(expected.filter, flt::filter_gsb);

    auto request = get();
    auto run = p->begin_request_headers(f.engines, meta, request, fresh_timings());
    EXPECT_EQ(request->policy, "office");
    auto work = run.advance();
    ASSERT_TRUE(work);
    EXPECT_EQ(work->slot, slot::gsb);
    run.resume(std::async(std::launch::async, work->work).get());
    EXPECT_FALSE(run.advance());
    ASSERT_TRUE(run.done());
    const auto v = run.finish();
    EXPECT_EQ(v, expected);
    EXPECT_EQ(v.debug, "ads service down");
    EXPECT_EQ(v.bypass, br::bypass_mode(c->record.bypass, flt::filter_gsb));
    // The gsb step's own time is what the check took; the rest is the stubs' 3 ms each.
    EXPECT_EQ(run.timings()[slot::ads], 3);
    EXPECT_EQ(run.timings()[slot::ten], untouched);
}

}  // namespace
