// A policy scan run from a session's strand with its paused steps on the pools: the work runs on a pool
// thread and the run resumes on the strand; a full pool or work no thread starts in time is the step's
// failure under its filter's rule; a body filter without a rule waits for room and then reports none.
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "libs.core/av/client/client.hpp"
#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/br/filter_list.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/br/scanners.hpp"
#include "libs.core/flt/av_filter.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/reputation_filters.hpp"
#include "libs.core/gsb/checker.hpp"
#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"
#include "libs/workers/pool.hpp"
#include "tests/unit/src/libs.core/br/stub_filter.hpp"
#include "tests/unit/support/session_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The antivirus and safe-browsing clients: every body infected, every URL unsafe; each notes the
// thread it was called on.
struct thread_note {
    std::mutex mutex;
    std::optional<std::thread::id> called_on;
    void note() {
        std::lock_guard lock(mutex);
        called_on = std::this_thread::get_id();
    }
    std::optional<std::thread::id> get() {
        std::lock_guard lock(mutex);
        return called_on;
    }
};

struct fake_av final : av::client {
    std::shared_ptr<thread_note> calls = std::make_shared<thread_note>();
    av::result scan_buf(const void*, std::size_t) override {
        calls->note();
        return {false, "Eicar-Test-Signature"};
    }
    av::result scan_mem(const std::string&) override { return {false, "Eicar-Test-Signature"}; }
    av::result scan_file(const std::string&) override { return {false, "Eicar-Test-Signature"}; }
};

struct fake_gsb final : gsb::ichecker {
    gsb::check_result check(const std::string& url) override {
        gsb::check_result r;
        r.url = url;
        r.safe = false;
        r.threats = "MALWARE";
        return r;
    }
};

// Holds every thread of a pool and fills its queue, until released.
class pool_blocker {
public:
    pool_blocker(workers::pool& pool, std::size_t threads, std::size_t queued) {
        std::vector<std::future<void>> started;
        for (std::size_t i = 0; i < threads; ++i) {
            auto up = std::make_shared<std::promise<void>>();
            started.push_back(up->get_future());
            EXPECT_TRUE(pool.try_submit([up, gate = gate_] {
                up->set_value();
                gate.wait();
            }));
        }
        for (auto& f : started) f.wait();
        for (std::size_t i = 0; i < queued; ++i) EXPECT_TRUE(pool.try_submit([gate = gate_] { gate.wait(); }));
    }
    ~pool_blocker() { release(); }
    void release() {
        if (released_) return;
        released_ = true;
        open_.set_value();
    }

private:
    std::promise<void> open_;
    std::shared_future<void> gate_ = open_.get_future().share();
    bool released_ = false;
};

workers::settings one_thread_one_place(const char* name) {
    workers::settings s;
    s.threads = 1;
    s.queue = 1;
    s.name = name;
    return s;
}

// The session holds its context, and a completion still queued when the test ends (a cancelled limit's,
// a result a pool posted) holds the session: the context must drop what it still holds, as the
// server's does when it goes, or neither is ever freed.
class discarding_context : public asio::io_context {
public:
    void discard_pending() { shutdown(); }
};

struct steps_fixture {
    ostrany::test::temp_folder temp{"ostrany-steps"};
    std::shared_ptr<discarding_context> ios = std::make_shared<discarding_context>();
    std::shared_ptr<network::strand_type> strand =
        std::make_shared<network::strand_type>(asio::make_strand(*ios));
    std::shared_ptr<network::session> session =
        std::make_shared<network::session>(ios, strand, ostrany::test::session_services(temp.path));
    std::shared_ptr<workers::pool> services = workers::make_pool(one_thread_one_place("test-svc"));
    std::shared_ptr<workers::pool> compute = workers::make_pool(one_thread_one_place("test-work"));
    std::shared_ptr<flt::engines> engines = std::make_shared<flt::engines>();
    std::shared_ptr<fake_av> av = std::make_shared<fake_av>();
    std::shared_ptr<ostrany::test::call_log> log = std::make_shared<ostrany::test::call_log>();
    std::map<std::string, std::shared_ptr<ostrany::test::stub_filter>> stubs;
    std::shared_ptr<br::processor> policy;

    explicit steps_fixture(std::map<std::string, br::filter_ptr> real) {
        session->services().service_workers = services;
        session->services().workers = compute;
        engines->av = av;
        engines->gsb = std::make_shared<fake_gsb>();
        br::filter_set set;
        for (const auto& d : br::filter_list()) {
            const std::string name(d.name);
            if (auto it = real.find(name); it != real.end())
                set.push_back(it->second);
            else
                set.push_back(stubs[name] = std::make_shared<ostrany::test::stub_filter>(name, log, d.code, 1));
        }
        auto c = std::make_shared<br::compiled_policy>();
        c->record.name = "office";
        c->detectors = {br::wl::detector_factory::construct(c->record.exclusions),
                        br::gl::detector_factory::construct(c->record.bypass)};
        c->requests = br::cscanner_factory::construct(set);
        c->responses = std::make_shared<const br::oscanner>(br::response_members(set), br::oscanner::sizes{});
        policy = br::policy_factory::construct(c, "exact match");
    }
    ~steps_fixture() {
        services->stop();
        compute->stop();
        ios->discard_pending();
    }

    struct result {
        br::verdict verdict;
        bool no_room = false;
        std::optional<std::thread::id> strand_thread;  // where the run was resumed at the end
    };

    // Runs the scan from the strand until done (or a generous limit).
    result drive(std::shared_ptr<br::policy_run> run) {
        result r;
        bool done = false;
        asio::post(*strand, [&] {
            network::steps::run_filter_steps(session, run, [&](std::exception_ptr error) {
                done = true;
                EXPECT_FALSE(error);
                r.strand_thread = std::this_thread::get_id();
                r.no_room = run->no_room();
                r.verdict = run->finish();
            });
        });
        auto guard = asio::make_work_guard(*ios);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < until) ios->run_one_for(100ms);
        EXPECT_TRUE(done);
        return r;
    }

    std::shared_ptr<br::policy_run> response_run(const char* type, std::size_t bytes, bool complete = true) {
        auto request = std::make_shared<br::request>();
        request->method = "GET";
        request->url = "http://a.example/file";
        request->style = br::proxy_style;
        request->headers.add("Host", "a.example");
        auto response = std::make_shared<br::response>();
        response->code = 200;
        response->headers.add("Content-Type", type);
        response->body = std::make_shared<std::string>(bytes, 'x');
        return std::make_shared<br::policy_run>(policy->begin_response(engines, {}, request, response, complete, {}));
    }

    std::shared_ptr<br::policy_run> request_run() {
        auto request = std::make_shared<br::request>();
        request->method = "GET";
        request->url = "http://a.example/page";
        request->style = br::proxy_style;
        request->headers.add("Host", "a.example");
        return std::make_shared<br::policy_run>(policy->begin_request_headers(engines, {}, request, {}));
    }
};

flt::av::rule av_rule(bool fail_safe) {
    flt::av::rule r;
    r.mode = 2;
    r.fail_safe = fail_safe;
    return r;
}

TEST(FilterSteps, AServicesStepRunsOnThePoolAndResumesOnTheStrand) {
    steps_fixture f({{"av", flt::av::factory(av_rule(false))}});
    const auto r = f.drive(f.response_run("application/octet-stream", 10));
    EXPECT_TRUE(r.verdict.is_blocked());
    EXPECT_EQ(r.verdict.filter, flt::filter_av);
    EXPECT_EQ(r.verdict.param1, "antivirus_block");
    const auto scanned_on = f.av->calls->get();
    ASSERT_TRUE(scanned_on);
    EXPECT_NE(*scanned_on, std::this_thread::get_id());
    EXPECT_EQ(r.strand_thread, std::this_thread::get_id());
}

TEST(FilterSteps, AFullServicesPoolIsEachFiltersFailure) {
    struct row {
        const char* filter;
        bool fail_safe;
        bool blocked;
        const char* param1;
        const char* debug;
    };
    const row rows[] = {
        {"av", false, false, "", "the services pool is full"},
        {"av", true, true, "antivirus_failsafe", ""},
        {"gsb", false, false, "", "the services pool is full"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.filter) + (r.fail_safe ? " fail-safe" : ""));
        const bool av = std::string(r.filter) == "av";
        steps_fixture f({{r.filter, av ? br::filter_ptr(flt::av::factory(av_rule(r.fail_safe)))
                                       : br::filter_ptr(flt::gsb::factory(true))}});
        pool_blocker full(*f.services, 1, 1);
        const auto v = f.drive(av ? f.response_run("application/octet-stream", 10) : f.request_run()).verdict;
        EXPECT_EQ(v.is_blocked(), r.blocked);
        EXPECT_EQ(v.param1, r.param1);
        if (r.blocked) {
            EXPECT_EQ(v.param2, "the services pool is full");
        }
        EXPECT_EQ(v.debug, r.debug);
        EXPECT_FALSE(f.av->calls->get());
    }
}

TEST(FilterSteps, ServicesWorkNoThreadStartsInTimeIsTheStepsFailure) {
    steps_fixture f({{"av", flt::av::factory(av_rule(false))}});
    f.session->services().limits.filter_step_start = 50ms;
    pool_blocker busy(*f.services, 1, 0);
    const auto v = f.drive(f.response_run("application/octet-stream", 10)).verdict;
    EXPECT_FALSE(v.is_blocked());
    EXPECT_EQ(v.debug, "the services pool did not start the check in time");
    busy.release();
    // The abandoned work never scans once the thread gets to it: a piece queued behind it has run.
    std::promise<void> behind;
    while (!f.services->try_submit([&behind] { behind.set_value(); })) std::this_thread::yield();
    behind.get_future().wait();
    EXPECT_FALSE(f.av->calls->get());
}

TEST(FilterSteps, ABodyFilterWaitsForRoomAndThenHasNone) {
    const std::size_t large = br::compute_body_bytes;
    for (const bool complete : {true, false}) {
        // The HTML filter is the last step of a complete page, the language filter otherwise.
        SCOPED_TRACE(complete ? "html" : "language");
        steps_fixture f({});
        f.engines->av.reset();
        f.stubs["cnt"]->pauses = false;
        f.session->services().limits.response_body_inactivity = 100ms;
        pool_blocker full(*f.compute, 1, 1);
        const auto r = f.drive(f.response_run("text/html", large, complete));
        EXPECT_TRUE(r.no_room);
        EXPECT_FALSE(r.verdict.is_blocked());
        EXPECT_EQ(r.verdict.debug, "no room to scan the body");
        // Every step before the body filter ran; the body filter never did.
        ASSERT_FALSE(f.log->calls.empty());
        EXPECT_EQ(f.log->calls.front(), "cnt");
        for (const auto& call : f.log->calls) EXPECT_NE(call, complete ? "htm" : "lang");
    }
    {
        // Room that comes back within the limit lets every body filter run.
        steps_fixture f({});
        f.engines->av.reset();
        auto full = std::make_shared<pool_blocker>(*f.compute, 1, 1);
        asio::steady_timer later(*f.ios, 60ms);
        later.async_wait([full](const boost::system::error_code&) { full->release(); });
        const auto r = f.drive(f.response_run("text/html", large, true));
        EXPECT_FALSE(r.no_room);
        ASSERT_FALSE(f.log->calls.empty());
        EXPECT_EQ(f.log->calls.front(), "cnt");
        EXPECT_EQ(f.log->calls.back(), "htm");
    }
}

}  // namespace
