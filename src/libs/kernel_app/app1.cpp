#include "libs/kernel_app/app.hpp"
#include "libs/kernel_app/counter_sinks.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

#include "include.core/records/services.hpp"
#include "include.core/utility/json/place.hpp"
#include "libs.core/auth/verifier.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/br/step_probe.hpp"
#include "libs.core/i8n/library.hpp"
#include "libs.core/ldap/library.hpp"
#include "libs/crypto_ca/library.hpp"
#include "libs/history/collector.hpp"
#include "libs/kernel_app/construct.hpp"
#include "libs/kernel_app/folders.hpp"
#include "libs/kernel_app/server/loaders.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_server/lookups.hpp"
#include "libs/network_server/resolver.hpp"
#include "libs/network_server/server.hpp"
#include "libs/network_session/responder.hpp"
#include "libs/perf/counters.hpp"
#include "libs/workers/pool.hpp"

namespace kernel {

namespace {

const char* text_of(const std::exception& e) {
    const char* w = e.what();
    return (w && *w) ? w : "<not specified>";
}

// One worker per processor the daemon may run on (at least two), at a lower priority than the I/O
// threads: a burst of signatures takes the spare processor time, not the time of the connections.
std::shared_ptr<workers::pool> construct_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    workers::settings s;
    s.threads = std::max<std::size_t>(cpus, 2);
    s.queue = 4096;
    s.name = "ostrany-work";
    s.nice = 10;
    return workers::make_pool(s);
}

// Threads of the services pool. Each antivirus scan holds one for its whole call, a wait for one of
// the antivirus client's call slots included (up to 30 s); the client takes at most half the threads
// for its calls and one client's waiting calls at most a quarter more. Each safe-browsing check holds
// one for up to 2 s and each directory look-up of a policy selection for its controllers' time-outs;
// work no thread starts within a few seconds fails under its filter's rule.
constexpr std::size_t service_threads = network::service_threads;

// Blocks from this size up are mapped on their own (see app1::app1).
constexpr int large_block_bytes = 1 << 20;

// Calls that wait on other services (antivirus, safe browsing, directory look-ups of policy
// selection): threads that mostly wait, apart from the workers, so that a dead service cannot hold
// up certificates or digests.
std::shared_ptr<workers::pool> construct_service_workers() {
    workers::settings s;
    s.threads = service_threads;
    s.queue = 1024;
    s.name = "ostrany-svc";
    // A thread may sit in a directory call until its time-out; stopping does not wait for it.
    s.join_on_stop = false;
    return workers::make_pool(s);
}

class app1 final : public app {
public:
    explicit app1(const br::folders& folders);
    ~app1() override;
    void reload() override;
    std::vector<std::string> listening() override;

private:
    void construct_all(const br::folders& folders, network::services& bundle);
    void release_members();

    std::mutex mutex_;
    std::string bin_;
    std::string etc_;
    std::string var_;
    std::shared_ptr<i8n::ilibrary> icu_;
    std::shared_ptr<crypto::ilibrary> openssl_;
    bool first_ = true;
    std::shared_ptr<br::filter> filter_;
    std::shared_ptr<ldap1::library> ldap_library_;
    std::shared_ptr<ldap1::domain> domain_;
    std::shared_ptr<network::server> server_;
    std::shared_ptr<perf::counters> counters_;
};

app1::app1(const br::folders& folders) : bin_(folders.bin), etc_(folders.etc), var_(folders.var) {
    // Large blocks (bodies held for the filters, their scans' working memory) are mapped on their own
    // and unmapped when freed. The body filters run on any worker thread, each with its own malloc
    // arena; with the allocator's sliding threshold every arena would keep the largest scan it ran.
    ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
    std::unique_lock lock(mutex_);
    network::services bundle;
    try {
        construct_all(folders, bundle);
        // Building the engines and policies frees far more than it keeps; without this the resident
        // set holds that start-up peak for the daemon's whole life.
        ::malloc_trim(0);
    } catch (...) {
        // Undo in reverse order of construction; the bundle goes last, which ends the collector.
        release_members();
        bundle = network::services{};
        throw;
    }
}

void app1::construct_all(const br::folders& folders, network::services& bundle) {
    // Published under var/run, where the counter readers of this host find them.
    counters_ = perf::counters_factory::create(folders.var + "/run");
    if (!counters_) throw std::runtime_error("kernel_app::construct_counters - cannot create performance counters");
    kernel_app::install_counter_sinks();

    openssl_ = std::make_shared<crypto::openssl_library>();
    if (!openssl_) throw std::runtime_error("kernel_app::construct_openssl - cannot create OpenSSL library");

    icu_ = construct_i8n(folders);

    ldap_library_ = ldap1::library_factory::construct(ldap_loader(folders).load());
    if (!ldap_library_) throw std::runtime_error("kernel_app::construct_ldap - cannot init_openldap");
    domain_ = ldap_library_->create_domain(ldap_loader(folders).load());

    filter_ = kernel_app::construct_filter(folders, domain_);

    bundle.openssl = openssl_;
    bundle.filter = filter_;

    bundle.authenticator = auth::verifier_factory::construct(auth_loader(folders).load());
    if (!bundle.authenticator) throw std::runtime_error("kernel_app::construct_auth - cannot auth::verifier_factory::construct");

    bundle.history = kernel_app::construct_history(folders);

    bundle.resolver = network::resolver_factory::instance(network::resolver_settings{true, 300});
    if (!bundle.resolver) throw std::runtime_error("kernel_app::construct_resolver - cannot network::resolver_factory::instance");

    bundle.lookups = network::name_lookups_factory::construct();
    bundle.workers = construct_workers();
    bundle.service_workers = construct_service_workers();

    bundle.responder = construct_responder(folders);
    bundle.limiter = construct_limiter(folders);
    bundle.throttler = construct_throttler(folders);

    const auto settings = network_loader(folders).load();
    server_ = network::server_factory::instance(settings, bundle);
    if (!server_) throw std::runtime_error("kernel_app::construct_network - cannot network::server_factory::instance");
}

void app1::release_members() {
    server_.reset();
    filter_.reset();
    domain_.reset();
    ldap_library_.reset();
    icu_.reset();
    openssl_.reset();
    kernel_app::remove_counter_sinks();
    counters_.reset();
}

app1::~app1() {
    spdlog::info("need to stop, stopping...");
    std::shared_ptr<network::server> server;
    {
        std::lock_guard lock(mutex_);
        server.swap(server_);
    }
    server.reset();  // stops the I/O context and joins its threads, outside the mutex
    // A debug aid: with OSTRANY_STEP_PROBE set, how long the filter steps held the I/O threads.
    br::step_probe::write_report();

    std::shared_ptr<br::filter> filter;
    {
        std::lock_guard lock(mutex_);
        filter.swap(filter_);
    }
    filter.reset();

    {
        std::lock_guard lock(mutex_);
        domain_.reset();
        ldap_library_.reset();
        icu_.reset();
        openssl_.reset();
        kernel_app::remove_counter_sinks();
        counters_.reset();
    }
}

std::vector<std::string> app1::listening() {
    std::shared_ptr<network::server> server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    return server ? server->listening() : std::vector<std::string>{};
}

void app1::reload() {
    std::lock_guard lock(mutex_);
    const br::folders folders{bin_, etc_, var_};
    if (first_) {
        first_ = false;
        spdlog::info("need to create filtering services, creating...");
        kernel_app::reload_filter(folders, filter_, domain_);
        spdlog::info("filtering services created successfully.");
        return;
    }
    spdlog::info("need to reload filtering services, reloading...");
    try {
        kernel_app::reload_filter(folders, filter_, domain_);
        spdlog::info("filtering services reloaded successfully, new configuration applied.");
    } catch (const std::exception& e) {
        if (const auto line = utility::json::failure_line(e); !line.empty()) spdlog::error("{}", line);
        spdlog::error(
            "cannot reload filtering services and configuration, daemon will continue to run with previous "
            "configuration, error {}",
            text_of(e));
    }
    // A reload holds two generations at its peak; hand the freed heap back to the system, or the
    // resident set keeps that peak for the daemon's whole life.
    ::malloc_trim(0);
}

}  // namespace

std::shared_ptr<app> app_factory::construct() {
    return std::make_shared<app1>(br::folders::construct());
}

}  // namespace kernel
