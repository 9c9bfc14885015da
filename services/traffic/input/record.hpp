#pragma once
// One access-log line as the traffic programs keep it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace input {

struct Record {
    std::int64_t Timestamp = 0;  // microseconds since 1970-01-01 UTC
    std::int64_t Milliseconds = 0;
    std::int64_t Session = 0;
    std::string UserID;
    std::string UserIP;
    std::string UserName;
    std::string Policy;
    std::string Member;
    std::int64_t RequestSize = 0;
    std::int64_t ResponseSize = 0;
    std::int64_t ResponseCode = 0;
    std::string ResponseStatus;
    std::int64_t ResponseTime = 0;
    std::string RequestMethod;
    std::int64_t Categories = 0;  // the 64-bit category mask
    std::string Verdict;
    std::int64_t ScanTime = 0;
    std::string Module;
    std::string Param1;
    std::string Param2;
    std::string Domain;
    std::string RequestUrl;
    std::string Debug;

    friend bool operator==(const Record&, const Record&) = default;
};

// Makes `r` equal to Record{} while its texts keep the room they have.
void clear_record(Record& r);

// The URL's scheme up to and including its first "://", or empty.
std::string GetRecordScheme(const Record& r);

// The domain a record is counted under: the registrable domain of the URL's host, the address of an
// IP host with its port, "error_..." for the proxy's error pseudo-URLs, "empty" or "error".
std::string parse_domain(const std::string& method, const std::string& url);

// parse_domain with a memory: URLs of one scheme and authority share their domain, as long as the
// rest of the URL cannot make it unparsable. One per reader; not shared between threads.
class domain_cache {
public:
    std::string get(const std::string& method, const std::string& url);
    void get(std::string_view method, std::string_view url, std::string& out);
    // Starts loading what get() will read for the URL, so that the work between the two hides it.
    // What it finds is kept for get() with the same URL.
    void prefetch(std::string_view method, std::string_view url);

private:
    // Open addressing over a power-of-two table, keyed by the scheme mark and the authority. The
    // hash and a short authority share the slot's first cache line: a look-up touches no other
    // memory unless the authority is long.
    struct alignas(64) known {
        static constexpr std::size_t room = 52;
        std::uint64_t hash = 0;
        bool used = false;
        bool connect = false;
        std::uint16_t size = 0;
        char head[room];
        std::string long_head;  // an authority longer than the room
        std::string domain;
        bool same(std::uint64_t h, bool c, std::string_view text) const;
        void set(std::uint64_t h, bool c, std::string_view text);
    };
    static constexpr std::size_t most = 65536;  // remembered at most; the memory starts over past it
    std::vector<known> table_;
    std::size_t count_ = 0;
    struct {
        std::string url;
        bool connect = false;
        bool usable = false;
        std::size_t head_size = 0;
        std::uint64_t hash = 0;
    } ahead_;
};

// A 64-bit integer whose base follows its prefix ("0x", "0o" or a leading "0", "0b", else decimal);
// false when the text does not read.
[[nodiscard]] bool parse_int_base_prefix(std::string_view text, std::int64_t& out);

}  // namespace input
