#pragma once
// The antivirus core of kestreld: the library handle (libclamav initialised once per process), the
// scanner that holds one compiled engine over the database folder, and the process-wide current scanner
// that the scanning calls reach. A reload builds a new scanner and publishes it; scans that took the old
// one finish on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct cl_engine;

namespace av {

// The engine settings: two folders and eight fixed flags, each 0 or 1, in this order.
struct library_settings {
    std::string ddir;  // the database folder
    std::string tdir;  // the folder the library may spill temporary files to
    std::uint8_t phishing = 1;       // load option PHISHING
    std::uint8_t phishing_urls = 1;  // load option PHISHING_URLS
    std::uint8_t official_only = 1;  // load option OFFICIAL_ONLY
    std::uint8_t bytecode = 1;       // load option BYTECODE
    std::uint8_t keep_temp = 0;      // engine field KEEPTMP
    std::uint8_t force_to_disk = 0;  // engine field FORCETODISK
    std::uint8_t all_match = 0;      // scan option general ALLMATCHES
    std::uint8_t scan_archives = 1;  // scan option parse ARCHIVE
};

// The database load options the flags give.
unsigned int load_options(const library_settings& settings);

class library {
public:
    virtual ~library() = default;
    virtual library_settings settings() const = 0;
};

class library1 final : public library {
public:
    explicit library1(const library_settings& settings);
    ~library1() override;
    library1(const library1&) = delete;
    library1& operator=(const library1&) = delete;
    library_settings settings() const override;

private:
    mutable std::mutex mutex_;
    library_settings settings_;
};

struct library_factory {
    // Checks that both folders are directories (temporary folder first), then builds the handle.
    static std::shared_ptr<library> init(const library_settings& settings);
};

struct scan_result {
    bool safe = true;
    std::string reason;  // empty when clean, the signature's name when infected, a note after an error
};

class scanner {
public:
    virtual ~scanner() = default;
    virtual scan_result scan_buffer(const void* data, std::size_t size) = 0;
    virtual scan_result scan_name(const std::string& name) = 0;
    virtual scan_result scan_file(const std::string& path) = 0;
    // The regular file open at fd (left open), named `path` in notes; a negative fd answers as a file
    // that cannot be opened.
    virtual scan_result scan_descriptor(int fd, const std::string& path) = 0;
};

// The five words of libclamav's scan options record.
struct scan_options {
    std::uint32_t general = 0;
    std::uint32_t parse = 0;
    std::uint32_t heuristic = 0;
    std::uint32_t mail = 0;
    std::uint32_t dev = 0;
};

scan_options scan_options_of(const library_settings& settings);

class scanner1 final : public scanner {
public:
    // Loads and compiles every database of the library's database folder; throws on failure.
    explicit scanner1(const std::shared_ptr<library>& lib);
    ~scanner1() override;
    scanner1(const scanner1&) = delete;
    scanner1& operator=(const scanner1&) = delete;

    scan_result scan_buffer(const void* data, std::size_t size) override;
    scan_result scan_name(const std::string& name) override;
    scan_result scan_file(const std::string& path) override;
    scan_result scan_descriptor(int fd, const std::string& path) override;

    unsigned int signatures() const noexcept { return signatures_; }

private:
    // A reference of its own on the engine for one scan, with the options to scan with.
    std::shared_ptr<cl_engine> take(scan_options& options);

    mutable std::mutex mutex_;
    cl_engine* engine_ = nullptr;
    library_settings settings_;
    scan_options options_;
    unsigned int signatures_ = 0;
};

struct scanner_factory {
    static std::shared_ptr<scanner> construct(const std::shared_ptr<library>& lib);
};

// The process-wide current scanner: empty until the first one is published.
std::shared_ptr<scanner> current_scanner();
void set_current_scanner(std::shared_ptr<scanner> s);

}  // namespace av
