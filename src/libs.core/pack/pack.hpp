#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pack {

struct options {
    std::uint64_t max_size = 0;  // unpack stops once its output is longer than this
    bool partial = false;        // unpack returns what it decoded instead of failing on a damaged stream
};

enum class engine_type : std::int32_t { gzip = 1, br = 2, deflate = 3, zstd = 4 };

// How an unpack ended, for callers that must not rewrite a body they did not see whole.
struct unpack_report {
    bool cut = false;         // the output passed max_size and decoding stopped there
    bool input_left = false;  // bytes followed the end of the stream and were not decoded
};

class engine {
public:
    engine() = default;
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    virtual ~engine() = default;
    virtual std::string pack(std::string_view input) const = 0;
    virtual std::string unpack(std::string_view input) const = 0;
    virtual std::string unpack(std::string_view input, unpack_report& report) const = 0;
};

struct gzipper {};
// Unpacks a zlib stream, or a raw deflate stream when the input does not start with a zlib header:
// servers send both under "deflate", and browsers read both.
struct deflator {};

template <typename Wrapper>
class engine_zlib final : public engine {
public:
    explicit engine_zlib(const options& o) : options_(o) {}
    std::string pack(std::string_view input) const override;
    std::string unpack(std::string_view input) const override;
    std::string unpack(std::string_view input, unpack_report& report) const override;

private:
    options options_;
};

class engine_br final : public engine {
public:
    explicit engine_br(const options& o) : options_(o) {}
    std::string pack(std::string_view input) const override;
    std::string unpack(std::string_view input) const override;
    std::string unpack(std::string_view input, unpack_report& report) const override;

private:
    options options_;
};

// Zstandard frames; a body of several frames decodes each in turn.
class engine_zstd final : public engine {
public:
    explicit engine_zstd(const options& o) : options_(o) {}
    std::string pack(std::string_view input) const override;
    std::string unpack(std::string_view input) const override;
    std::string unpack(std::string_view input, unpack_report& report) const override;

private:
    options options_;
};

struct factory {
    static std::shared_ptr<engine> create(const std::string& encoding, const options& o);
    static std::shared_ptr<engine> create(std::int32_t type, const options& o);
};

}  // namespace pack
