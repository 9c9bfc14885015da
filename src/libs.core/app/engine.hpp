#pragma once
// Application detection: which application of the loaded lists a request belongs to, by its host's
// domain names and suffixes first, then by the networks of its origin addresses. An engine is built
// once per configuration generation and never changes: detections take no lock.
#include <memory>
#include <string>
#include <vector>

namespace app {

class loader;

struct query {
    std::string host;                    // the request's host without port
    std::vector<std::string> addresses;  // origin address texts known so far
};

struct match {
    std::string app;     // "<list>/<id>"; empty when nothing matched
    std::string reason;  // how it was found
    std::string error;   // the message of a failure
};

class engine {
public:
    virtual ~engine() = default;
    // Never throws: a failure answers no application, reason "exception" and the message.
    virtual match detect(const query& q) const = 0;
};

}  // namespace app

namespace apps {

// Takes every definition of the loader, then lets go of it. Throws on a bad definition.
std::shared_ptr<app::engine> factory(const std::shared_ptr<app::loader>& loader);

}  // namespace apps
