// MB/s of unpacking a 10 MB HTML body (gzip, Brotli) and of decoding it to UTF-16 (UTF-8, windows-1252),
// each beside the bare library call on the same input: one inflate into a buffer of the known size,
// BrotliDecoderDecompress, and ucnv_toUChars.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <unicode/ucnv.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bench/text/corpus.hpp"
#include "libs.core/i8n/codec.hpp"
#include "libs.core/pack/pack.hpp"

namespace {

// Best of several runs, in MB/s of `bytes`.
double rate(std::size_t bytes, const std::function<void()>& f) {
    double best = 1e99;
    for (int i = 0; i < 7; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return bytes / best / 1e6;
}

void report(const char* what, double ours, const char* peer_name, double peer) {
    std::printf("%-34s ours %8.1f MB/s   %-24s %8.1f MB/s   ours/peer %.2f\n", what, ours, peer_name, peer, ours / peer);
}

volatile std::size_t sink;

}  // namespace

int main() {
    const std::string body = bench::html_body(10 << 20);
    std::printf("body: %zu bytes of HTML (output MB/s)\n", body.size());
    const pack::options opts{UINT64_MAX, false};

    const std::string gz = pack::factory::create("gzip", opts)->pack(body);
    const auto gzip = pack::factory::create("gzip", opts);
    std::string out(body.size(), '\0');
    // The bare calls write into a buffer of the known size, once already touched ("warm") and once freshly
    // allocated, as a caller that returns the bytes must ("fresh"); our unpack allocates its result.
    auto gunzip = [&](char* dst) {
        z_stream z{};
        inflateInit2(&z, 31);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
        z.avail_in = static_cast<uInt>(gz.size());
        z.next_out = reinterpret_cast<Bytef*>(dst);
        z.avail_out = static_cast<uInt>(body.size());
        inflate(&z, Z_FINISH);
        sink = z.total_out;
        inflateEnd(&z);
    };
    const double gz_ours = rate(body.size(), [&] { sink = gzip->unpack(gz).size(); });
    report("gzip unpack", gz_ours, "zlib inflate, fresh", rate(body.size(), [&] {
               std::unique_ptr<char[]> dst(new char[body.size()]);
               gunzip(dst.get());
           }));
    report("gzip unpack", gz_ours, "zlib inflate, warm",
           rate(body.size(), [&] {
               z_stream z{};
               inflateInit2(&z, 31);
               z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
               z.avail_in = static_cast<uInt>(gz.size());
               z.next_out = reinterpret_cast<Bytef*>(out.data());
               z.avail_out = static_cast<uInt>(out.size());
               inflate(&z, Z_FINISH);
               sink = z.total_out;
               inflateEnd(&z);
           }));

    std::string br(BrotliEncoderMaxCompressedSize(body.size()), '\0');
    std::size_t br_size = br.size();
    BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, body.size(), reinterpret_cast<const uint8_t*>(body.data()), &br_size,
                          reinterpret_cast<uint8_t*>(br.data()));
    br.resize(br_size);
    const auto brotli = pack::factory::create("br", opts);
    auto unbrotli = [&](char* dst) {
        std::size_t n = body.size();
        BrotliDecoderDecompress(br.size(), reinterpret_cast<const uint8_t*>(br.data()), &n, reinterpret_cast<uint8_t*>(dst));
        sink = n;
    };
    const double br_ours = rate(body.size(), [&] { sink = brotli->unpack(br).size(); });
    report("brotli unpack", br_ours, "Brotli one-shot, fresh", rate(body.size(), [&] {
               std::unique_ptr<char[]> dst(new char[body.size()]);
               unbrotli(dst.get());
           }));
    report("brotli unpack", br_ours, "Brotli one-shot, warm",
           rate(body.size(), [&] {
               std::size_t n = out.size();
               BrotliDecoderDecompress(br.size(), reinterpret_cast<const uint8_t*>(br.data()), &n,
                                       reinterpret_cast<uint8_t*>(out.data()));
               sink = n;
           }));

    std::u16string units(body.size() + 16, u'\0');
    for (const char* name : {"utf-8", "windows-1252"}) {
        auto codec = i8n::codec_factory::create(name);
        UErrorCode st = U_ZERO_ERROR;
        UConverter* cv = ucnv_open(name, &st);
        const std::string what = std::string(name) + " decode (input MB/s)";
        auto bare = [&](char16_t* dst) {
            UErrorCode s = U_ZERO_ERROR;
            sink = ucnv_toUChars(cv, reinterpret_cast<UChar*>(dst), static_cast<int32_t>(body.size() + 16), body.data(),
                                 static_cast<int32_t>(body.size()), &s);
        };
        {
            UErrorCode s = U_ZERO_ERROR;
            const int32_t n = ucnv_toUChars(cv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                            body.data(), static_cast<int32_t>(body.size()), &s);
            const bool same = *codec->decode(body.data(), body.size()) == units.substr(0, n);
            std::printf("%s: output identical to ICU's: %s\n", name, same ? "yes" : "NO");
        }
        const double ours = rate(body.size(), [&] { sink = codec->decode(body.data(), body.size())->size(); });
        report(what.c_str(), ours, "ucnv_toUChars, fresh", rate(body.size(), [&] {
                   std::unique_ptr<char16_t[]> dst(new char16_t[body.size() + 16]);
                   bare(dst.get());
               }));
        report(what.c_str(), ours, "ucnv_toUChars, warm", rate(body.size(), [&] { bare(units.data()); }));
        ucnv_close(cv);
    }
    return 0;
}
