#pragma once
// etc/cluster.json and the records made from it; the choice of the log level.
#include <istream>
#include <optional>
#include <string>

#include "platform/files/error.hpp"
#include "services/ostrany/cluster/client/config.hpp"
#include "services/ostrany/cluster/common/log.hpp"
#include "services/ostrany/cluster/server/config.hpp"

namespace cluster {

struct Settings {
    common::SyncMode SyncMode = 0;
    bool VerboseLog = false;

    template <class V>
    void visit(V& v) {
        v("sync_mode", SyncMode);
        v("verbose_log", VerboseLog);
    }
};

struct Config {
    client::Config Client;
    server::Config Server;

    void Dump() const;
};

utility::error NewSettings(const std::string& hint, Settings& out);
utility::error NewConfig(const std::string& hint, Config& out);

// The default level word read from the file's text: "debug" when a line holds "verbose_log" in
// double quotes with "true" somewhere after it on that line, else "info". A line longer than
// 64 KiB ends the reading.
std::string default_level_word(std::istream& text);
// "info", "warning", "debug" and "trace" name their levels; every other word gives info.
common::level level_from_word(const std::string& word);

// Chooses the log level from the command line (-log) or else the file. An exit code when the program
// must end now: 0 after a request for help or the version, 2 for a command line that cannot be read
// (both before any folder is looked at), 1 when the installation folders cannot be found.
std::optional<int> init_logger(const std::string& hint, int argc, const char* const* argv);

}  // namespace cluster
