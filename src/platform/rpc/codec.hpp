#pragma once
// The frames of local RPC, shared by the callers and the servers of an interface. Every number is
// little-endian.
//   request: "ORP1", interface id (16 bytes, in the order its text reads), version major and minor
//            (u16 each), opnum (u32), body length (u32), then the [in] arguments in parameter order
//   reply:   "ORP1", RPC status (u32), body length (u32), then the [out] arguments (none unless the
//            status is 0)
// Arguments: a byte array is a u32 count and the bytes; a string is a byte array whose count includes
// its closing zero; a record is its fixed bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::rpc {

// Call statuses, the numbers the Windows RPC runtime uses for the same faults.
namespace status {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t access_denied = 5;         // the peer is not one the caller accepts
inline constexpr std::uint32_t unknown_interface = 1717;  // the server does not offer the interface
inline constexpr std::uint32_t server_unavailable = 1722; // nothing listens on the endpoint
inline constexpr std::uint32_t call_failed = 1726;        // broken connection or a reply that cannot be read
inline constexpr std::uint32_t unknown_operation = 1745;  // the interface has no such opnum
inline constexpr std::uint32_t bad_arguments = 1783;      // the arguments cannot be read (or the frame is too large)
inline constexpr std::uint32_t timed_out = 1818;          // the call did not complete in time
}  // namespace status

inline constexpr std::string_view magic = "ORP1";
inline constexpr std::size_t request_head_size = 32;
inline constexpr std::size_t reply_head_size = 12;
// No frame, request or reply, is larger: a server refuses a longer body before allocating for it.
inline constexpr std::size_t max_frame = 256u * 1024 * 1024;

struct interface_id {
    std::array<std::uint8_t, 16> uuid{};
    std::uint16_t major = 0;
    std::uint16_t minor = 0;

    // From the text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case); throws
    // std::invalid_argument for anything else.
    static interface_id parse(std::string_view text, std::uint16_t major, std::uint16_t minor);
    // The text form in lower case.
    std::string text() const;

    friend bool operator==(const interface_id&, const interface_id&) = default;
};

// The socket of an interface in the endpoint folder: <folder>/<interface id>.sock.
std::string endpoint_path(const std::string& folder, const interface_id& id);

struct request_head {
    interface_id id;
    std::uint32_t opnum = 0;
    std::uint32_t body_length = 0;
};

struct reply_head {
    std::uint32_t status = 0;
    std::uint32_t body_length = 0;
};

enum class frame_error {
    none,
    short_head,  // fewer bytes than a head
    bad_magic,   // not a frame of this protocol
    too_large,   // the body is longer than the reader accepts
    bad_status,  // a reply whose non-zero status comes with a body
};

// The head of a request for a body of body_length bytes.
std::string encode_request_head(const interface_id& id, std::uint32_t opnum, std::uint32_t body_length);
std::string encode_request(const interface_id& id, std::uint32_t opnum, std::string_view body);
std::string encode_reply_head(std::uint32_t status, std::uint32_t body_length);
// A non-zero status carries no body: body is ignored then.
std::string encode_reply(std::uint32_t status, std::string_view body);

// Reads the head at the start of bytes (extra bytes after it are left alone). A body longer than
// max_body is too_large, so a reader can refuse it before allocating.
frame_error decode_request_head(std::string_view bytes, request_head& out, std::size_t max_body = max_frame - request_head_size);
frame_error decode_reply_head(std::string_view bytes, reply_head& out, std::size_t max_body = max_frame - reply_head_size);

// Writes arguments in parameter order.
class writer {
public:
    writer& u32(std::uint32_t value);
    writer& bytes(std::string_view value);   // u32 count, then the bytes
    writer& string(std::string_view value);  // u32 count with the closing zero, the bytes, the zero
    writer& record(std::string_view fixed);  // the record's bytes as they are
    const std::string& data() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads arguments in parameter order from one body. Every read answers false once the body does not
// hold what is asked for; the views point into the body.
class reader {
public:
    explicit reader(std::string_view body) : rest_(body) {}
    // The reader keeps a view: a body that is gone at the end of the statement would leave it dangling.
    template <class T>
        requires std::is_same_v<T, std::string>
    explicit reader(T&&) = delete;
    bool u32(std::uint32_t& value);
    bool bytes(std::string_view& value);
    // The text without its closing zero; a count of 0, a missing closing zero or a zero inside the
    // text reads as malformed.
    bool string(std::string_view& value);
    bool record(std::size_t size, std::string_view& value);
    // Whether the whole body has been read: arguments followed by more bytes are malformed too.
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

void put_u16(std::string& out, std::uint16_t value);
void put_u32(std::string& out, std::uint32_t value);
std::uint16_t get_u16(const char* p);
std::uint32_t get_u32(const char* p);

}  // namespace platform::rpc
