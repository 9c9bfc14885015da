#pragma once
// The scanning service's server object, held by the application object for its whole life.
#include <memory>

namespace av {

class server {
public:
    virtual ~server() = default;
};

struct server_factory {
    // Provisional: gives a server that registers no interface and answers no call; the local RPC
    // endpoint of the scanning interface replaces it.
    static std::shared_ptr<server> construct();
};

}  // namespace av
