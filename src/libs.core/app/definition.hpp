#pragma once
// One application definition of an application list (var/spool/apps/<id>/apps.json), as read.
#include <cstdint>
#include <string>
#include <vector>

namespace app {

// Read and checked; detection does not use them.
struct contents {
    std::vector<std::string> method;
    std::vector<std::string> content_type;
    std::vector<std::string> cookie;
    std::vector<std::string> user_agent;
};

struct detection {
    std::vector<std::string> domains;   // names, or suffixes with a leading "."
    std::vector<std::string> networks;  // "<address>/<prefix length>"
    app::contents contents;
};

struct definition {
    std::string list;  // the list folder's stem
    std::string id;
    std::string name;
    std::string description;
    std::uint32_t priority = 0;
    std::string url;
    app::detection detection;
};

}  // namespace app
