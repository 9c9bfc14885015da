#pragma once
// The construction steps of the application object, each a function of the folders.
#include <memory>
#include <vector>

#include "libs/kernel_app/folders.hpp"

namespace i8n { class ilibrary; }
namespace history { class collector; }
namespace network {
class responder;
class limiter;
class throttler;
}  // namespace network
namespace br { class filter; }
namespace ldap1 { class domain; }
namespace flt::cfg { struct engines_config; }
namespace br::cfg { struct policy; }

namespace kernel {
std::shared_ptr<i8n::ilibrary> construct_i8n(const br::folders& folders);
std::shared_ptr<network::responder> construct_responder(const br::folders& folders);
std::shared_ptr<network::limiter> construct_limiter(const br::folders& folders);
std::shared_ptr<network::throttler> construct_throttler(const br::folders& folders);
}  // namespace kernel

namespace kernel_app {
std::shared_ptr<history::collector> construct_history(const br::folders& folders);
std::shared_ptr<br::filter> construct_filter(const br::folders& folders, std::shared_ptr<ldap1::domain> domain);
void reload_filter(const br::folders& folders, const std::shared_ptr<br::filter>& filter,
                   const std::shared_ptr<ldap1::domain>& domain);
// The engine settings and the policy set built from the files, as a reload builds them, then dropped.
void load_filter_configuration(const br::folders& folders, const std::shared_ptr<ldap1::domain>& domain);
// Every settings file a start and its first creation of the filtering services read, through the
// same loaders, without opening a listener, starting a thread or writing a file: the directory,
// engine and policy settings, users, error pages, limits and the network settings with their keys.
// Throws the first loader's failure.
void check_configuration(const br::folders& folders);
// Empties every engine input that no policy uses, and the policy settings that name engine data no
// longer there, so that data no policy needs is never loaded.
void prune_engines_config(flt::cfg::engines_config& config, std::vector<br::cfg::policy>& policies);
// A warning in the daemon log for each list an enabled policy names (ad-block, privacy or custom
// category) whose data the spool does not hold: the administrator would take it for blocking.
void warn_lists_without_data(const flt::cfg::engines_config& config, const std::vector<br::cfg::policy>& policies);
}  // namespace kernel_app
