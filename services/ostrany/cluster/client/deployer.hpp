#pragma once
// Moving an unpacked configuration into etc, the outside check before it and the proxy's restart
// after it.
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/ostrany/cluster/client/config.hpp"

namespace cluster::client {

// The items a deploy moves, in its order; config.json comes last, so that a deploy that fails
// half-way leaves our old stamp and the next cycle deploys again.
const std::vector<std::string>& deploy_folders();
const std::vector<std::string>& deploy_files();

class Deployer {
public:
    // Every folder of the list (each must exist), then every file of it that the source holds
    // (config.json must). A failure moves back what the deploy had moved, so the target is as it was.
    utility::error Deploy(const std::string& source, const std::string& target);

    // Puts source in place of target: an existing target becomes "<target>.bak" (an older .bak is
    // kept aside until the deploy ends), then source takes the target's name; across file systems
    // it is copied into "<target>.tmp" beside the target first.
    utility::error DeployItem(const std::string& source, const std::string& target);

private:
    // What DeployItem did, undone newest first by rollback().
    struct step {
        std::string source, target;
        bool had_target = false;  // the old target is now <target>.bak
        bool had_bak = false;     // the older .bak is now <target>.bak.old
        bool renamed = false;     // the source was renamed (else copied) to the target
        bool placed = false;      // the new item is at the target
    };
    void rollback();
    void commit();
    std::vector<step> done_;
};

// The answer of the outside `config`: "success" is the text "true" when the folder is valid.
struct StatusInfo {
    std::string Success;
    std::string Message;  // the reason when invalid

    template <class V>
    void visit(V& v) {
        v("success", Success);
        v("message", Message);
    }
};

class Verifier {
public:
    explicit Verifier(Config c) : config_(std::move(c)) {}
    // <BinDir>/config --path=<folder>, no shell, both output streams together, killed after 120 s.
    utility::error Verify(const std::string& folder);

private:
    Config config_;
};

namespace testing {
// The time-out of the outside check (tests shorten it).
extern long verify_timeout_ms;
}

class Restarter {
public:
    explicit Restarter(Config c) : config_(std::move(c)) {}
    // systemctl (found on PATH) stops ostranyd, is asked up to 30 times a second apart whether it
    // is inactive or failed, and starts it again.
    utility::error Restart();

private:
    Config config_;
};

}  // namespace cluster::client
