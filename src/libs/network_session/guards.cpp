#include "libs/network_session/guards.hpp"

#include "libs/network_origin/connector.hpp"

namespace network {

void inactivity_guard::arm(std::chrono::steady_clock::duration limit) {
    // The limit lives in the transaction, a part of the same session as the two sides: once the
    // session is gone, it never runs out.
    arming_ = limit_.arm(limit, [browser = &browser_, origin = &origin_] {
        OSTRANY_SESSION_DEBUG(*browser, "time limit reached, closing the connections");
        browser->time_out();
        if (origin->connected()) origin->conn().close();
    });
}

}  // namespace network
