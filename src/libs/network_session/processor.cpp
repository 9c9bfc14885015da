#include "libs/network_session/processor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "include.core/records/flow.hpp"
#include "include.core/utility/log/rate_limit.hpp"
#include "libs.core/app/engine.hpp"
#include "libs.core/br/compiled_policy.hpp"
#include "libs.core/br/filter.hpp"
#include "libs.core/br/policies.hpp"
#include "libs.core/br/processor.hpp"
#include "libs.core/cats/detector.hpp"
#include "libs.core/flt/engines.hpp"
#include "libs.core/flt/request_host.hpp"
#include "libs.core/protocol/canonical.hpp"
#include "include.core/records/proxy_error.hpp"
#include "libs/network_session/session_services.hpp"
#include "libs/network_session/transaction.hpp"
#include "libs/workers/submit.hpp"

namespace network {

namespace {

std::shared_ptr<br::policy> none_policy() {
    static const auto none = [] {
        br::cfg::policy p;
        p.name = "default";
        return br::compiled_policy_factory::construct(p);
    }();
    return br::policy_factory::construct(none, "default");
}

void adopt(const session_services& services, transaction& tx, std::shared_ptr<br::policy> chosen, policy_choice why) {
    // Every state after the accept reads the policy: a set that answers none must not get that far.
    if (!chosen) throw OSTRANY_PROXY_ERROR("unexpected - policy is null after choose_policy");
    const auto& meta = tx.flow().meta;
    const auto name = chosen->get_name();
    if (why == policy_choice::authenticated) {
        // The processor the connection has stays, with what it holds for the connection, unless the
        // choice came from another generation: one generation's processor never serves another's.
        if (tx.has_policy() && tx.policy().get_name() == name && tx.policy().generation() == chosen->generation()) {
            OSTRANY_SESSION_DEBUG(services, "no policy switching  is needed, it remains " + name);
            return;
        }
        OSTRANY_SESSION_DEBUG(services, "switching policy to " + name);
    } else {
        OSTRANY_SESSION_DEBUG(services, "selected policy " + name + " based on");
        OSTRANY_SESSION_DEBUG(services, "\taccepted IP address " + meta.user_ip);
        OSTRANY_SESSION_DEBUG(services, "\taccepted client name (certificate CommonName or EMail) " + meta.user_name);
        OSTRANY_SESSION_DEBUG(services, "\tauth package " + meta.auth_package);
    }
    OSTRANY_SESSION_DEBUG(services, "policy " + name + " is of configuration generation " +
                                        std::to_string(chosen->generation()));
    tx.use(std::move(chosen));
}

// A selection out on the pool: whichever comes first on the strand, its answer or the time limit,
// settles it; the other finds it settled.
struct pending_selection {
    explicit pending_selection(strand_type& strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    bool settled = false;
};

void log_unexpected(const char* what) {
    static utility::log::rate_limit limit;
    if (std::uint64_t held = 0; limit.admit(held))
        spdlog::error("network::choose_policy - ignoring unexpected exception {}{}", what,
                      utility::log::suppressed_note(held));
}

}  // namespace

std::shared_ptr<br::policy> select_policy(const std::shared_ptr<const br::generation>& g, const br::identity& who,
                                          br::directory_use directory) {
    if (!g || !g->policies) return none_policy();
    return g->policies->select(who, {g->number, directory});
}

void choose_policy(const session_ptr& hold, const session_services& services, transaction& tx,
                   std::shared_ptr<const br::generation> g, std::function<void()> next, policy_choice why) {
    if (!g || !g->policies) {
        adopt(services, tx, none_policy(), why);
        next();
        return;
    }
    const br::identity who{tx.flow().meta.user_ip, tx.flow().meta.user_name};
    if (auto chosen = g->policies->select(who, {g->number, br::directory_use::cached_only})) {
        adopt(services, tx, std::move(chosen), why);
        next();
        return;
    }
    // Group membership the directory must answer: seconds at worst, never on the strand.
    OSTRANY_SESSION_DEBUG(services, "policy selection needs the directory, asking on the services pool");
    auto pending = std::make_shared<pending_selection>(*services.strand);
    auto finish = [hold, &services, &tx, g, who, pending, why, next = std::move(next)](std::shared_ptr<br::policy> chosen,
                                                                                     const std::string& failure) {
        if (pending->settled) return;
        pending->settled = true;
        pending->timer.cancel();
        try {
            if (!chosen) {
                // As when the look-up fails: its groups are no match.
                OSTRANY_SESSION_DEBUG(services, "policy selection could not ask the directory: " + failure);
                chosen = g->policies->select(who, {g->number, br::directory_use::none});
            }
            adopt(services, tx, std::move(chosen), why);
            next();
        } catch (const std::exception& e) {
            log_unexpected(e.what());
        }
    };
    auto shared_finish = std::make_shared<decltype(finish)>(std::move(finish));
    pending->timer.expires_after(services.limits.policy_selection);
    pending->timer.async_wait([shared_finish](const boost::system::error_code& ec) {
        if (ec) return;
        (*shared_finish)(nullptr, "the selection time limit passed");
    });
    workers::submit(
        services.service_workers, *services.strand,
        [g, who] { return g->policies->select(who, {g->number, br::directory_use::ask}); },
        [shared_finish](std::exception_ptr error, std::shared_ptr<br::policy> chosen) {
            if (error) chosen.reset();
            (*shared_finish)(std::move(chosen), error ? workers::error_text(error) : std::string());
        });
}

std::int64_t detect_categories(const std::shared_ptr<flt::engines>& engines, const br::request& request) {
    if (!engines || !engines->categories) return 0;
    const auto held = http::request_view(request);
    const auto& view = *held;
    auto mask = engines->categories->detect(view.host, cats::source::all);
    // A tunnel whose inner Host names another host carries both sites' categories.
    if (!view.inner_host.empty()) mask |= engines->categories->detect(view.inner_host, cats::source::all);
    return static_cast<std::int64_t>(mask);
}

std::string detect_app(const std::shared_ptr<flt::engines>& engines, const flow_meta& meta,
                       const br::request& request) {
    if (!engines || !engines->apps) return {};
    app::query q;
    const auto held = http::request_view(request);
    const auto& view = *held;
    q.host = view.host;
    // Inside a decrypted tunnel the origin is known already.
    if (!meta.origin_ip.empty()) q.addresses.push_back(meta.origin_ip);
    auto found = engines->apps->detect(q).app;
    if (found.empty() && !view.inner_host.empty()) {
        // The inner Host may name an application the tunnel's own host does not.
        q.host = view.inner_host;
        found = engines->apps->detect(q).app;
    }
    return found;
}

}  // namespace network
