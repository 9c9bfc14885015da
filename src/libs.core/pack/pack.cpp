#include "libs.core/pack/pack.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace pack {

namespace {

constexpr std::size_t step_size = 4096;
// zlib counts input in 32 bits; larger bodies are handed over in pieces.
constexpr std::size_t piece_size = std::size_t{1} << 30;

// The result, written straight by the coding library in steps: large steps while far from the limit,
// never so large that the output could pass max_size by more than one work area, and a capacity that
// never passes max_size plus that area. It grows fourfold: every fresh block costs page faults, which
// outweigh the decoding itself for fast decoders.
class output {
public:
    output(std::size_t reserve, std::size_t limit) : limit_(limit) { bytes_.reserve(std::min(reserve, limit)); }

    unsigned char* room(std::size_t& step) {
        constexpr std::size_t big_step = std::size_t{1} << 20;
        // Fill what is reserved first; small bodies never touch more than they need.
        const std::size_t spare = bytes_.capacity() - used_;
        step = std::min({big_step, std::max(step_size, spare), limit_ - used_});
        const std::size_t need = used_ + step;
        if (need > bytes_.capacity()) {
            const std::size_t size = std::min(limit_, std::max(need, bytes_.capacity() * 4));
            std::string bigger;  // reserve() on a fresh string takes the exact size
            bigger.reserve(size);
            bigger.assign(bytes_.data(), used_);
            bytes_.swap(bigger);
        }
        if (need > bytes_.size()) bytes_.resize(need);
        return reinterpret_cast<unsigned char*>(bytes_.data() + used_);
    }
    void commit(std::size_t n) { used_ += n; }
    std::size_t size() const { return used_; }
    std::string take() {
        bytes_.resize(used_);
        return std::move(bytes_);
    }

private:
    std::string bytes_;
    std::size_t used_ = 0;
    std::size_t limit_;
};

std::size_t output_limit(const options& o) {
    return o.max_size > SIZE_MAX - step_size ? SIZE_MAX : static_cast<std::size_t>(o.max_size) + step_size;
}

// Feeds the next piece of input once zlib has used up the previous one.
struct feeder {
    const unsigned char* next;
    std::size_t left;
    void refill(z_stream& z) {
        if (z.avail_in != 0 || left == 0) return;
        const std::size_t n = std::min(left, piece_size);
        z.next_in = const_cast<unsigned char*>(next);
        z.avail_in = static_cast<uInt>(n);
        next += n;
        left -= n;
    }
    std::size_t remaining(const z_stream& z) const { return z.avail_in + left; }
    const unsigned char* position(const z_stream& z) const { return z.avail_in ? z.next_in : next; }
};

struct inflate_guard {
    z_stream& z;
    ~inflate_guard() { inflateEnd(&z); }
};
struct deflate_guard {
    z_stream& z;
    ~deflate_guard() { deflateEnd(&z); }
};
// A zlib stream's first two bytes: deflate with a window of at most 32 KiB, and a check sum of 31.
bool zlib_header(std::string_view input) {
    if (input.size() < 2) return true;  // too short to tell: zlib's own error says what is wrong
    const auto cmf = static_cast<unsigned char>(input[0]);
    const auto flg = static_cast<unsigned char>(input[1]);
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256u + flg) % 31 == 0;
}

struct decoder_guard {
    BrotliDecoderState* s;
    ~decoder_guard() { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

template <typename Wrapper>
std::string engine_zlib<Wrapper>::pack(std::string_view input) const {
    std::string out;
    out.reserve(input.size() / 2);
    z_stream z{};
    const int init = std::is_same_v<Wrapper, gzipper> ? deflateInit2(&z, -1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY)
                                                      : deflateInit(&z, -1);
    if (init != Z_OK) throw std::runtime_error("pack::engine_zlib::pack - cannot init_deflate, error: " + std::to_string(init));
    deflate_guard guard{z};
    feeder in{reinterpret_cast<const unsigned char*>(input.data()), input.size()};
    unsigned char area[step_size];
    for (;;) {
        in.refill(z);
        z.next_out = area;
        z.avail_out = step_size;
        const int r = deflate(&z, in.left == 0 ? Z_FINISH : Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(area), step_size - z.avail_out);
        if (r == Z_OK) continue;
        if (r == Z_STREAM_END) return out;
        throw std::runtime_error("pack::engine_zlib::pack - cannot pack, error: " + std::to_string(r));
    }
}

template <typename Wrapper>
std::string engine_zlib<Wrapper>::unpack(std::string_view input) const {
    unpack_report report;
    return unpack(input, report);
}

template <typename Wrapper>
std::string engine_zlib<Wrapper>::unpack(std::string_view input, unpack_report& report) const {
    report = {};
    constexpr bool gzip = std::is_same_v<Wrapper, gzipper>;
    const std::size_t limit = output_limit(options_);
    output out(input.size(), limit);
    z_stream z{};
    const int init = gzip ? inflateInit2(&z, 31) : inflateInit2(&z, zlib_header(input) ? 15 : -15);
    if (init != Z_OK)
        throw std::runtime_error("pack::engine_zlib::unpack - cannot inflateInit2, error: " + std::to_string(init));
    inflate_guard guard{z};
    feeder in{reinterpret_cast<const unsigned char*>(input.data()), input.size()};
    for (;;) {
        in.refill(z);
        std::size_t step = 0;
        z.next_out = out.room(step);
        z.avail_out = static_cast<uInt>(step);
        const int r = inflate(&z, Z_NO_FLUSH);
        out.commit(step - z.avail_out);
        if (out.size() > options_.max_size) {
            report.cut = true;
            return out.take();
        }
        if (r == Z_OK) continue;
        if (r == Z_STREAM_END) {
            const std::size_t rest = in.remaining(z);
            const unsigned char* p = in.position(z);
            // Every member of a gzip body is decoded; other bytes behind the stream are left.
            if (gzip && rest > 0 && p[0] == 0x1f && (rest < 2 || p[1] == 0x8b)) {
                inflateReset(&z);
                continue;
            }
            report.input_left = rest > 0;
            return out.take();
        }
        if (options_.partial) return out.take();
        throw std::runtime_error("pack::engine_zlib::unpack - cannot pack, error: " + std::to_string(r));
    }
}

template class engine_zlib<gzipper>;
template class engine_zlib<deflator>;

std::string engine_br::pack(std::string_view input) const {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;  // beyond the bound's own range
    std::string buffer(size, '\0');
    const BROTLI_BOOL ok = BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, input.size(),
                                                 reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                                                 reinterpret_cast<std::uint8_t*>(buffer.data()));
    if (!ok)
        throw std::runtime_error("pack::engine_br::pack - cannot BrotliEncoderCompress, error: " + std::to_string(ok));
    return buffer.substr(0, size);
}

std::string engine_br::unpack(std::string_view input) const {
    unpack_report report;
    return unpack(input, report);
}

std::string engine_br::unpack(std::string_view input, unpack_report& report) const {
    report = {};
    const std::size_t limit = output_limit(options_);
    // Brotli packs markup ten to fifteen times: reserving for that much spares the copies of the
    // result as it grows. Untouched reserved pages cost no memory.
    constexpr std::size_t expected_ratio = 16;
    const std::size_t guess = input.size() > SIZE_MAX / expected_ratio ? SIZE_MAX : input.size() * expected_ratio;
    output out(guess, limit);
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (s == nullptr) throw std::runtime_error("pack::engine_br::pack - cannot BrotliDecoderCreateInstance");
    decoder_guard guard{s};
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    for (;;) {
        std::size_t step = 0;
        std::uint8_t* next_out = out.room(step);
        std::size_t avail_out = step;
        const BrotliDecoderResult r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.commit(step - avail_out);
        if (out.size() > options_.max_size) {
            report.cut = true;
            return out.take();
        }
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            report.input_left = avail_in > 0;
            return out.take();
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // A damaged or truncated stream is treated as zlib's are: the prefix when partial, else an error.
        if (options_.partial) return out.take();
        throw std::runtime_error("pack::engine_br::unpack - cannot unpack, error: " +
                                 std::to_string(static_cast<int>(BrotliDecoderGetErrorCode(s))));
    }
}

std::string engine_zstd::pack(std::string_view input) const {
    std::string out(ZSTD_compressBound(input.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 3);
    if (ZSTD_isError(n))
        throw std::runtime_error(std::string("pack::engine_zstd::pack - cannot compress, error: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string engine_zstd::unpack(std::string_view input) const {
    unpack_report report;
    return unpack(input, report);
}

std::string engine_zstd::unpack(std::string_view input, unpack_report& report) const {
    report = {};
    const std::size_t limit = output_limit(options_);
    output out(input.size() * 4, limit);
    struct stream_guard {
        ZSTD_DStream* s;
        ~stream_guard() { ZSTD_freeDStream(s); }
    } guard{ZSTD_createDStream()};
    if (guard.s == nullptr) throw std::runtime_error("pack::engine_zstd::unpack - cannot create a stream");
    // Browsers refuse windows past 8 MiB; so does this reader, which bounds its own memory too.
    ZSTD_DCtx_setParameter(guard.s, ZSTD_d_windowLogMax, 23);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::size_t frame_left = 1;  // the decoder's hint: 0 once a frame ended
    for (;;) {
        std::size_t step = 0;
        ZSTD_outBuffer o{out.room(step), step, 0};
        const std::size_t r = ZSTD_decompressStream(guard.s, &o, &in);
        out.commit(o.pos);
        if (out.size() > options_.max_size) {
            report.cut = true;
            return out.take();
        }
        if (ZSTD_isError(r)) {
            if (options_.partial) return out.take();
            throw std::runtime_error(std::string("pack::engine_zstd::unpack - cannot unpack, error: ") +
                                     ZSTD_getErrorName(r));
        }
        frame_left = r;
        // The output had room left and the input is used up: nothing more to come.
        if (in.pos == in.size && o.pos < o.size) break;
    }
    if (frame_left != 0) {
        // The last frame stops short.
        if (options_.partial) return out.take();
        throw std::runtime_error("pack::engine_zstd::unpack - cannot unpack, error: the stream is truncated");
    }
    return out.take();
}

std::shared_ptr<engine> factory::create(const std::string& encoding, const options& o) {
    if (encoding == "gzip" || encoding == "gzip_partial") return std::make_shared<engine_zlib<gzipper>>(o);
    if (encoding == "br") return std::make_shared<engine_br>(o);
    if (encoding == "deflate") return std::make_shared<engine_zlib<deflator>>(o);
    if (encoding == "zstd") return std::make_shared<engine_zstd>(o);
    throw std::runtime_error("pack::factory::create - no engine for encoding " + encoding);
}

std::shared_ptr<engine> factory::create(std::int32_t type, const options& o) {
    switch (type) {
    case static_cast<std::int32_t>(engine_type::gzip): return std::make_shared<engine_zlib<gzipper>>(o);
    case static_cast<std::int32_t>(engine_type::br): return std::make_shared<engine_br>(o);
    case static_cast<std::int32_t>(engine_type::deflate): return std::make_shared<engine_zlib<deflator>>(o);
    case static_cast<std::int32_t>(engine_type::zstd): return std::make_shared<engine_zstd>(o);
    default: throw std::runtime_error("pack::factory::create - unknown engine type " + std::to_string(type));
    }
}

}  // namespace pack
