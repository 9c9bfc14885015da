#pragma once
// kestreld: keeps one compiled antivirus engine in memory for the proxy's scan requests. Runs as a
// service (any supervisor; SIGTERM/SIGINT stop, SIGHUP reloads the databases) or, with "--console",
// in the foreground. It reads no configuration file: its folders come from the known folders.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/known_folders.hpp"

namespace av {
class library;
class scanner;
class server;
}  // namespace av

namespace av::daemon {

inline constexpr const char* service_name = "kestreld";
inline constexpr const char* maker = "Mervoss";
inline constexpr const char* edition = "Ostrany";
inline constexpr const char* version = "4.9";

struct folders {
    std::string bin_dir;
    std::string data_dir;
};

// The known folder's path; throws when the system gives none.
std::string get_known_folder(platform::known_folder id);
folders make_folders(const std::string& maker, const std::string& edition, const std::string& version);

// The three working folders under data_dir; each must already be a directory. The endpoint folder of
// the scanning interface is made when missing.
struct config {
    std::string dbdir;
    std::string temp_dir;
    std::string logdir;
    std::string rpc_dir;  // <data_dir>/var/run/rpc

    explicit config(const folders& f);
    void dump() const;
};

// The daily log <logdir>/kestreld_YYYY-MM-DD.log as the process's default logger.
void setup_logging(const std::string& logdir, bool debug);

// The application: the library handle, the current scanner and the server. One per run.
class app {
public:
    explicit app(const config& cfg);
    virtual ~app();
    app(const app&) = delete;
    app& operator=(const app&) = delete;

    // Builds a new scanner over the database folder and makes it current; on failure nothing changes.
    void reload();

private:
    std::mutex mutex_;
    std::string dbdir_;
    std::string temp_dir_;
    std::string logdir_;
    std::string rpc_dir_;
    std::shared_ptr<av::library> library_;
    std::shared_ptr<av::scanner> scanner_;
    std::shared_ptr<av::server> server_;
};

// Calls the functor once every Period milliseconds on a thread of its own, the first call one period
// after construction, until destruction.
template <class Functor, unsigned Period>
class periodic_timer {
public:
    periodic_timer() {
        std::lock_guard lock(mutex_);
        thread_ = std::thread([this] { loop(); });
    }
    virtual ~periodic_timer() {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    periodic_timer(const periodic_timer&) = delete;
    periodic_timer& operator=(const periodic_timer&) = delete;

private:
    void loop() {
        Functor functor;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (changed_.wait_for(lock, std::chrono::milliseconds(Period), [this] { return signalled_; })) return;
            lock.unlock();
            functor();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
    std::thread thread_;
};

// Reports START_PENDING with the next checkpoint.
struct starting_functor {
    void operator()() const;
};
// Reports STOP_PENDING.
struct stopping_functor {
    void operator()() const;
};

// "--console" and "--debug" are matched exactly, in any argument (the program path included).
struct arguments {
    bool console = false;
    bool debug = false;
};
arguments parse_arguments(int argc, char** argv);

void run_as_service(bool debug);
void run_as_console(bool debug);

// "main - fatal exception, error: <text>; application is stopped abnormally." for an exception that
// ends the program (kestrelu's too).
std::string fatal_message(const std::exception& e);

// The whole process; returns the exit code.
int main_entry(int argc, char** argv);

}  // namespace av::daemon
