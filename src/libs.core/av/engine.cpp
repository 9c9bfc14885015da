#include "libs.core/av/engine.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <clamav.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace fs = std::filesystem;

namespace av {

namespace {

// A directory, or a link that leads to one; "not found" is simply false, other failures raise.
bool is_directory(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("av::library_factory::init", path, ec);
    return !ec && fs::is_directory(st);
}

scan_result result_of(cl_error_t code, const char* virname) {
    if (code == CL_CLEAN) return {};
    if (code == CL_VIRUS) return {false, virname ? virname : ""};
    return {true, "error " + std::to_string(static_cast<int>(code))};
}

// The library's own messages go to the log, not to the process's standard error.
void library_message(cl_msg severity, const char*, const char* msg, void*) {
    std::string_view text = msg ? msg : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (severity >= CL_MSG_ERROR) spdlog::error("libclamav: {}", text);
    else if (severity >= CL_MSG_WARN) spdlog::warn("libclamav: {}", text);
    else spdlog::debug("libclamav: {}", text);
}

std::mutex slot_mutex;
std::shared_ptr<scanner> slot;

}  // namespace

unsigned int load_options(const library_settings& s) {
    unsigned int options = 0;
    if (s.phishing) options |= CL_DB_PHISHING;
    if (s.phishing_urls) options |= CL_DB_PHISHING_URLS;
    if (s.official_only) options |= CL_DB_OFFICIAL_ONLY;
    if (s.bytecode) options |= CL_DB_BYTECODE;
    return options;
}

scan_options scan_options_of(const library_settings& s) {
    scan_options o;
    if (s.all_match) o.general = CL_SCAN_GENERAL_ALLMATCHES;
    if (s.scan_archives) o.parse |= CL_SCAN_PARSE_ARCHIVE;
    return o;
}

library1::library1(const library_settings& settings) {
    spdlog::info("library is being initialized...");
    spdlog::info("   ddir : {}", settings.ddir);
    spdlog::info("   tdir : {}", settings.tdir);
    std::lock_guard lock(mutex_);
    settings_ = settings;
    // libclamav wants one initialisation per process, however many handles a process makes.
    static std::once_flag once;
    static cl_error_t init_result = CL_SUCCESS;
    std::call_once(once, [] {
        cl_set_clcb_msg(library_message);
        init_result = cl_init(CL_INIT_DEFAULT);
    });
    if (init_result != CL_SUCCESS) spdlog::error("cl_init filed with error {}", static_cast<int>(init_result));
    else spdlog::info("library initialized successfully");
}

library1::~library1() { spdlog::info("library is destroyed"); }

library_settings library1::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::shared_ptr<library> library_factory::init(const library_settings& settings) {
    if (!is_directory(settings.tdir))
        throw std::runtime_error("av::library_factory::init - path to temp folder is not valid " + settings.tdir);
    if (!is_directory(settings.ddir))
        throw std::runtime_error("av::library_factory::init - path to definitions folder is not valid " +
                                 settings.ddir);
    return std::make_shared<library1>(settings);
}

scanner1::scanner1(const std::shared_ptr<library>& lib) {
    const auto started = std::chrono::steady_clock::now();
    spdlog::info("scanner is being constructed...");
    std::lock_guard lock(mutex_);
    settings_ = lib->settings();

    cl_engine* engine = cl_engine_new();
    if (!engine) throw std::runtime_error("av::scanner - cannot init antivirus engine");
    // Owned from here: a failed step below frees it.
    std::unique_ptr<cl_engine, decltype(&cl_engine_free)> owned(engine, cl_engine_free);

    spdlog::info("loading antivirus definitions from {} ...", settings_.ddir);
    if (cl_engine_set_str(engine, CL_ENGINE_TMPDIR, settings_.tdir.c_str()) != CL_SUCCESS)
        throw std::runtime_error("av::scanner - cannot set temporary dir to " + settings_.tdir);
    if (settings_.keep_temp) cl_engine_set_num(engine, CL_ENGINE_KEEPTMP, 1);
    if (settings_.force_to_disk) cl_engine_set_num(engine, CL_ENGINE_FORCETODISK, 1);

    unsigned int count = 0;
    if (const cl_error_t rc = cl_load(settings_.ddir.c_str(), engine, &count, load_options(settings_));
        rc != CL_SUCCESS)
        throw std::runtime_error("av::scanner - cannot load definition database from " + settings_.ddir +
                                 ", error: " + std::to_string(static_cast<int>(rc)) + ", msg: " + cl_strerror(rc));
    if (const cl_error_t rc = cl_engine_compile(engine); rc != CL_SUCCESS)
        throw std::runtime_error("av::scanner - cannot set compile engine, error: " +
                                 std::to_string(static_cast<int>(rc)) + " " + cl_strerror(rc));

    options_ = scan_options_of(settings_);
    signatures_ = count;
    engine_ = owned.release();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::info("scanner construction completed in {} ms, loaded {} signatures", ms, count);
}

scanner1::~scanner1() {
    std::lock_guard lock(mutex_);
    cl_engine_free(engine_);
    engine_ = nullptr;
    spdlog::info("scanner is destroyed");
}

std::shared_ptr<cl_engine> scanner1::take(scan_options& options) {
    std::lock_guard lock(mutex_);
    options = options_;
    cl_engine_addref(engine_);
    return {engine_, cl_engine_free};
}

scan_result scanner1::scan_buffer(const void* data, std::size_t size) {
    // Nothing to look at: clean without asking the library (which maps no empty region).
    if (size == 0) return {};
    scan_options o;
    const auto engine = take(o);
    cl_scan_options options{o.general, o.parse, o.heuristic, o.mail, o.dev};
    cl_fmap_t* map = data ? cl_fmap_open_memory(data, size) : nullptr;
    // Bytes that were never scanned are not called clean.
    if (!map) return {true, "error: cannot map buffer"};
    const char* virname = nullptr;
    unsigned long scanned = 0;
    const cl_error_t rc = cl_scanmap_callback(map, nullptr, &virname, &scanned, engine.get(), &options, nullptr);
    scan_result r = result_of(rc, virname);
    cl_fmap_close(map);
    return r;
}

scan_result scanner1::scan_name(const std::string&) { return {}; }

scan_result scanner1::scan_file(const std::string& path) {
    // A link planted in the path is not followed, and only a regular file is read (a FIFO or device
    // would hold the call forever).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    scan_result r = scan_descriptor(fd, path);
    if (fd >= 0) ::close(fd);
    return r;
}

scan_result scanner1::scan_descriptor(int fd, const std::string& path) {
    if (fd < 0) return result_of(CL_EOPEN, nullptr);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return result_of(CL_EOPEN, nullptr);
    scan_options o;
    const auto engine = take(o);
    cl_scan_options options{o.general, o.parse, o.heuristic, o.mail, o.dev};
    const char* virname = nullptr;
    unsigned long scanned = 0;
    const cl_error_t rc = cl_scandesc(fd, path.c_str(), &virname, &scanned, engine.get(), &options);
    return result_of(rc, virname);
}

std::shared_ptr<scanner> scanner_factory::construct(const std::shared_ptr<library>& lib) {
    return std::make_shared<scanner1>(lib);
}

std::shared_ptr<scanner> current_scanner() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

void set_current_scanner(std::shared_ptr<scanner> s) {
    {
        std::lock_guard lock(slot_mutex);
        slot.swap(s);
    }
    // The previous scanner (in s now) is let go outside the lock: its engine may take a while to free.
}

}  // namespace av
