#include "services/utility/signals.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace utility {

namespace {

sigset_t watched() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void block_signals() {
    const sigset_t set = watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

Signals::~Signals() {
    closing_ = true;
    if (thread_.joinable()) thread_.join();
}

void Signals::subscribe() {
    block_signals();  // harmless when main did it already
    thread_ = std::thread([this] { watch(); });
}

void Signals::watch() {
    const sigset_t set = watched();
    // The wait wakes up now and then so that a record dropped without a stop signal can end the thread;
    // a signal that arrives meanwhile stays pending and is taken by the next wait.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!closing_) {
        const int sig = ::sigtimedwait(&set, nullptr, &tick);
        if (sig < 0) continue;  // time-out or interruption
        if (sig == SIGHUP) {
            NeedReload = true;
            continue;
        }
        NeedExit = true;
        return;
    }
}

std::unique_ptr<Signals> NewSignals() {
    auto s = std::make_unique<Signals>();
    s->subscribe();
    return s;
}

}  // namespace utility
