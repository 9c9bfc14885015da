#pragma once
// The safe-browsing lookup service: configuration read from lookoutd.json, the Checker that answers URL
// look-ups through the Safe Browsing client (or calls everything clean without a key), the HTTP server
// in front of it, and the App that builds, reloads and stops them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/error.hpp"
#include "services/build/build.hpp"
#include "services/gsb/v4/client.hpp"
#include "services/install/folders.hpp"

namespace utility::httpd {
class server;
}

namespace gsb {

struct Config {
    std::string APIKey;
    std::string DaemonAddr;
    std::int64_t DaemonPort = 0;
    bool Verbose = false;
    bool CheckMalware = false;
    bool CheckSocial = false;
    bool CheckUnwantedSoft = false;
    std::int64_t CacheClean = 0;

    // Not read from the file.
    std::string ConfigFile;
    std::string BinDir;
    std::string DataDir;
    std::string VarDir;
    std::string LogDir;

    template <class V>
    void visit(V& v) {
        v("api_key", APIKey);
        v("daemon_addr", DaemonAddr);
        v("daemon_port", DaemonPort);
        v("helper_verbose", Verbose);
        v("check_malware", CheckMalware);
        v("check_social", CheckSocial);
        v("check_unwanted_soft", CheckUnwantedSoft);
        v("cache_clean", CacheClean);
    }

    void Dump() const;
};

// Reads the file, applies the two environment overrides and dumps the result; the record is filled
// (and dumped) even when the file could not be read, and the error says why.
utility::error NewConfig(const std::string& bin_dir, const std::string& data_dir, const std::string& product,
                         const std::string& display, const std::string& config_file, Config& out);

// The lists chosen by the three check_* keys, in their fixed order, each logged.
std::vector<v4::list_descriptor> ThreatLists(const Config& c);

// The client settings this configuration gives.
v4::settings BrowserSettings(const build::Build& b, const Config& c);

utility::error NewBrowser(const build::Build& b, const Config& c, std::unique_ptr<v4::client>& out);

class Checker {
public:
    Checker(Config c, std::unique_ptr<v4::client> client);

    // Per URL its matches; without a client one empty list per URL.
    utility::error LookupURLsContext(std::chrono::steady_clock::time_point deadline,
                                     const std::vector<std::string>& urls,
                                     std::vector<std::vector<v4::match>>& out);
    v4::status Status() const;
    // Settings take effect only at the next start.
    utility::error Reload(const Config& c);
    void Close();

private:
    mutable std::mutex m_;
    Config config_;
    // Set once at construction and never replaced, so look-ups read it without the mutex.
    std::unique_ptr<v4::client> client_;
};

utility::error NewChecker(const build::Build& b, const Config& c, std::unique_ptr<Checker>& out);

// The bodies the two paths answer; kept apart from the server so they can be checked byte for byte.
std::string CheckAnswer(const std::string& url, const std::vector<v4::match>& matches);
std::string StatusAnswer(const v4::status& s);

class Server {
public:
    ~Server();
    // Stops accepting, closes idle connections and waits for the answers in progress.
    void Shutdown();
    std::uint16_t Port() const;

private:
    friend utility::error NewServer(const std::string&, std::int64_t, Checker&, std::unique_ptr<Server>&);
    Checker* checker_ = nullptr;
    std::unique_ptr<utility::httpd::server> http_;
};

// Binds "<address>:<port>" (an empty address is 127.0.0.1) and serves from its return; a port that
// can't be listened on (0 among them) is an error.
utility::error NewServer(const std::string& address, std::int64_t port, Checker& checker,
                         std::unique_ptr<Server>& out);

class App {
public:
    void Reload();
    void Stop();

private:
    friend utility::error NewApp(const build::Build&, const install::Folders&, const std::string&,
                                 std::unique_ptr<App>&);
    build::Build build_;
    install::Folders folders_;
    std::string config_file_;
    Config config_;
    std::unique_ptr<Checker> checker_;
    std::unique_ptr<Server> server_;
};

utility::error NewApp(const build::Build& b, const install::Folders& f, const std::string& config_file,
                      std::unique_ptr<App>& out);

}  // namespace gsb
