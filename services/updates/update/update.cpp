#include "services/updates/update/update.hpp"

#include <fmt/format.h>

#include "services/utility/log.hpp"

namespace update {

Folded Fold(const std::vector<runners::Outcome>& outcomes) {
    Folded out;
    bool reload = false, restart = false, through = false;
    for (const auto& o : outcomes) {
        if (o.err || o.code == runners::failed) {
            ++out.failed;
            continue;
        }
        if (!o.gated) through = true;
        if (o.code == runners::need_restart) restart = true;
        if (o.code == runners::need_reload) reload = true;
    }
    out.code = restart ? runners::need_restart : reload ? runners::need_reload : runners::up_to_date;
    if (out.failed > 0 && !through) out.code = runners::failed;
    return out;
}

Updater::Updater(const config::Data& data, std::function<void()> notice, std::vector<Member> members)
    : config_(data), notice_(std::move(notice)), members_(std::move(members)) {}

int Updater::Run() {
    if (notice_) notice_();
    std::vector<runners::Outcome> outcomes;
    outcomes.reserve(members_.size());
    for (auto& m : members_) {
        auto o = m.runner->Retrieve();
        if (o.err || o.code == runners::failed) {
            if (!o.err) o.err = utility::error("failed without a reason");
            utility::log_line("warning:");
            utility::log_line(fmt::format(fmt::runtime(m.warning), o.err.text()));
            utility::log_line("warning:");
        }
        outcomes.push_back(std::move(o));
    }
    const auto folded = Fold(outcomes);
    failed_ = folded.failed;
    if (failed_ > 0) utility::logf("{} module(s) failed, see the warnings above", failed_);
    return folded.code;
}

std::unique_ptr<Updater> NewUpdater(const config::Data& data) {
    const auto& r = data.params.runners;
    auto pending = [](const char* name, const config::Runner& runner) {
        return std::make_unique<runners::PendingModule>(name, runner.Enable);
    };
    // Built in the order their settings are read; run in the order of the list below.
    auto categories = pending("categories", r.Categories);
    auto apps = pending("apps", r.Apps);
    auto custom = pending("custom_categories", r.CustomCategories);
    auto adblock = pending("adblock", r.AdBlock);
    auto privacy = pending("privacy", r.Privacy);
    auto ccadb = pending("ccadb", r.CcaDb);
    auto geoip = pending("geoip", r.GeoIp);
    auto iwf = pending("iwf", r.Iwf);
    auto ctiru = pending("ctiru", r.Ctiru);
    std::vector<Member> members;
    members.push_back({std::move(categories),
                       "warning: categories database update failed, error '{}', ignoring and continuing ..."});
    members.push_back({std::move(apps), "warning: apps update failed, error '{}', ignoring..."});
    members.push_back({std::move(custom), "warning: custom categories update failed, error '{}', ignoring..."});
    members.push_back({std::move(privacy), "warning: privacy update failed, error '{}', ignoring..."});
    members.push_back({std::move(adblock), "warning: adblock update failed, error '{}', ignoring..."});
    members.push_back({std::move(ccadb), "warning: ccadb update failed, error '{}', ignoring..."});
    members.push_back({std::move(geoip), "warning: geoip update failed, error '{}', ignoring and continuing ..."});
    members.push_back({std::move(iwf), "warning: IWF update failed, error '{}', ignoring and continuing ..."});
    members.push_back({std::move(ctiru), "warning: CTIRU update failed, error '{}', ignoring and continuing ..."});
    // Provisional: the version notice logs nothing until it is built.
    return std::make_unique<Updater>(data, [] {}, std::move(members));
}

}  // namespace update
