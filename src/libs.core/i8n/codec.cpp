#include "libs.core/i8n/codec.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <unicode/ucnv.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace i8n {

namespace {

std::int32_t length32(std::size_t n) {
    // The converter counts in signed 32 bits.
    if (n > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("i8n::codec - text of 2^31 or more units cannot be converted in one call");
    return static_cast<std::int32_t>(n);
}

}  // namespace

bool utf8_to_utf16(const char* bytes, std::size_t length, u16text& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    const auto* const end = s + length;
    out.resize(length);  // UTF-8 never needs more code units than bytes
    char16_t* d = out.data();
    while (s < end) {
#ifdef __SSE2__
        // Plain ASCII sixteen bytes at a time, widened in registers.
        while (end - s >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            if (_mm_movemask_epi8(v) != 0) break;
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
            s += 16;
            d += 16;
        }
#endif
        // Plain ASCII eight bytes at a time.
        while (end - s >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s, 8);
            if (w & 0x8080808080808080ULL) break;
            for (int i = 0; i < 8; ++i) d[i] = s[i];
            s += 8;
            d += 8;
        }
        if (s >= end) break;
        const unsigned c = *s;
        if (c < 0x80) {
            *d++ = static_cast<char16_t>(c);
            ++s;
            continue;
        }
        const std::ptrdiff_t left = end - s;
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || (s[1] & 0xC0) != 0x80) return false;
            *d++ = static_cast<char16_t>(((c & 0x1F) << 6) | (s[1] & 0x3F));
            s += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3) return false;
            const unsigned c1 = s[1];
            const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned hi = c == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
            if (c1 < lo || c1 > hi || (s[2] & 0xC0) != 0x80) return false;
            *d++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (s[2] & 0x3F));
            s += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4) return false;
            const unsigned c1 = s[1];
            const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
            if (c1 < lo || c1 > hi || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return false;
            const std::uint32_t cp =
                ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
            *d++ = static_cast<char16_t>(0xD7C0 + (cp >> 10));
            *d++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
            s += 4;
        } else {
            return false;
        }
    }
    out.resize(static_cast<std::size_t>(d - out.data()));
    return true;
}

codec::codec(const std::string& encoding) : encoding_(encoding) {
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(encoding.c_str(), &status);
    if (U_FAILURE(status) || converter_ == nullptr) {
        if (converter_ != nullptr) ucnv_close(converter_);
        converter_ = nullptr;
        throw std::runtime_error("i8n::codec - cannot open ICU convertor for encoding '" + encoding +
                                 "', error " + std::to_string(static_cast<int>(status)));
    }
    UErrorCode name_status = U_ZERO_ERROR;
    const char* name = ucnv_getName(converter_, &name_status);
    utf8_ = U_SUCCESS(name_status) && name != nullptr && std::strcmp(name, "UTF-8") == 0;
}

codec::~codec() {
    std::lock_guard lock(mutex_);
    ucnv_close(converter_);
}

std::shared_ptr<u16text> codec::decode(const char* bytes, std::size_t length) {
    std::lock_guard lock(mutex_);
    auto out = std::make_shared<u16text>();
    if (length == 0) return out;
    const std::int32_t n = length32(length);
    if (utf8_ && utf8_to_utf16(bytes, length, *out)) return out;

    // One pass into room for one code unit per byte, which holds nearly every encoding's output; the
    // measuring pass runs only when that is not enough, or to report a failure in the usual terms.
    out->resize(length);
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t got = ucnv_toUChars(converter_, reinterpret_cast<UChar*>(out->data()), n, bytes, n, &status);
    if (U_SUCCESS(status) && got > 0) {
        out->resize(static_cast<std::size_t>(got));
        return out;
    }
    return decode_exact(bytes, length);
}

std::shared_ptr<u16text> codec::decode_exact(const char* bytes, std::size_t length) {
    const std::int32_t n = length32(length);
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t need = ucnv_toUChars(converter_, nullptr, 0, bytes, n, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR)
        throw std::runtime_error(
            "i8n::codec::decode - cannot calculate the size of buffer, required to convert from target encoding '" +
            encoding_ + "' to UNICODE, error " + std::to_string(static_cast<int>(status)));
    if (need == 0)
        throw std::runtime_error(
            "i8n::codec::decode - unexpected zero sized buffer, required to convert from target encoding '" +
            encoding_ + "' to UNICODE, length " + std::to_string(length));
    auto out = std::make_shared<u16text>(static_cast<std::size_t>(need), u'\0');
    status = U_ZERO_ERROR;
    ucnv_toUChars(converter_, reinterpret_cast<UChar*>(out->data()), need, bytes, n, &status);
    if (status > U_ZERO_ERROR)
        throw std::runtime_error("i8n::codec::decode - cannot convert from target encoding '" + encoding_ +
                                 "' to UNICODE, error " + std::to_string(static_cast<int>(status)));
    return out;
}

std::shared_ptr<std::string> codec::encode(const char16_t* text, std::size_t length) {
    std::lock_guard lock(mutex_);
    auto out = std::make_shared<std::string>();
    if (length == 0) return out;
    const std::int32_t n = length32(length);
    const auto* src = reinterpret_cast<const UChar*>(text);
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t need = ucnv_fromUChars(converter_, nullptr, 0, src, n, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR)
        throw std::runtime_error(
            "localization::codec::encode - cannot calculate the size of buffer, required to convert from UNICODE to "
            "target encoding '" +
            encoding_ + "', error " + std::to_string(static_cast<int>(status)));
    if (need == 0)
        throw std::runtime_error(
            "localization::codec::encode - unexpected zero sized buffer, required to convert from UNICODE to target "
            "encoding '" +
            encoding_ + "', length " + std::to_string(length));
    out->resize(static_cast<std::size_t>(need));
    status = U_ZERO_ERROR;
    ucnv_fromUChars(converter_, out->data(), need, src, n, &status);
    if (status > U_ZERO_ERROR)
        throw std::runtime_error("localization::codec::encode - cannot convert from UNICODE to target encoding '" +
                                 encoding_ + "', error " + std::to_string(static_cast<int>(status)));
    return out;
}

std::shared_ptr<icodec> codec_factory::create(const std::string& encoding) {
    return std::make_shared<codec>(encoding);
}

}  // namespace i8n
