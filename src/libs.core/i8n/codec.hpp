#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

struct UConverter;

namespace i8n {

using u16text = std::u16string;

// Converts whole texts between one named encoding and UTF-16.
class icodec {
public:
    virtual std::shared_ptr<std::string> encode(const char16_t* text, std::size_t length) = 0;
    virtual std::shared_ptr<u16text> decode(const char* bytes, std::size_t length) = 0;
    virtual ~icodec() = default;
};

// One ICU converter behind a mutex, so one codec may be shared between threads.
class codec final : public icodec {
public:
    explicit codec(const std::string& encoding);
    ~codec() override;
    codec(const codec&) = delete;
    codec& operator=(const codec&) = delete;

    std::shared_ptr<std::string> encode(const char16_t* text, std::size_t length) override;
    std::shared_ptr<u16text> decode(const char* bytes, std::size_t length) override;

private:
    std::shared_ptr<u16text> decode_exact(const char* bytes, std::size_t length);

    std::mutex mutex_;
    UConverter* converter_ = nullptr;
    std::string encoding_;
    bool utf8_ = false;
};

struct codec_factory {
    static std::shared_ptr<icodec> create(const std::string& encoding);
};

// Valid UTF-8 straight to UTF-16; false (and `out` unspecified) at the first invalid sequence.
// Its output equals ICU's for every input it accepts.
bool utf8_to_utf16(const char* bytes, std::size_t length, u16text& out);

}  // namespace i8n
