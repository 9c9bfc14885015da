// The fast finders against the plain walks in key order, on random entries and inputs: the answer must
// be the same entry every time.
#include <random>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "libs.core/flt/httpb/addresses.hpp"
#include "libs.core/flt/httpb/patterns.hpp"

namespace {

namespace ip = utility::ip;

std::string as_text(httpb::hit h) { return h.found ? std::string(h.text) : std::string("<none>"); }

// Random patterns over a small alphabet, so that many of them match the random subjects.
std::string random_pattern(std::mt19937& rng, int depth = 0) {
    static const std::vector<std::string> atoms = {"a", "b", "c", "A", ".", "[ab]", "[^a]", "\\d", "1", "\\.", "(?:ab)", "\\bb"};
    std::string out;
    const int pieces = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < pieces; ++i) {
        std::string atom = (depth < 2 && rng() % 6 == 0) ? "(" + random_pattern(rng, depth + 1) + ")" : atoms[rng() % atoms.size()];
        switch (rng() % 6) {
            case 0: atom += "*"; break;
            case 1: atom += "+"; break;
            case 2: atom += "?"; break;
            case 3: atom += "{1,2}"; break;
            default: break;
        }
        out += atom;
    }
    if (rng() % 5 == 0) out += "|" + random_pattern(rng, depth + 1);
    if (depth == 0 && rng() % 8 == 0) out = "^" + out;
    if (depth == 0 && rng() % 8 == 0) out += "$";
    if (depth == 0 && rng() % 3 == 0) out = ".*" + out;
    return out;
}

std::string random_subject(std::mt19937& rng) {
    static const std::string chars = "abcAB1.-";
    std::string s;
    const auto n = rng() % 7;
    for (std::size_t i = 0; i < n; ++i) s += chars[rng() % chars.size()];
    return s;
}

TEST(RandomPatterns, TheCombinedSetAnswersTheFirstPatternTheWalkFinds) {
    std::mt19937 rng(20261216);
    std::size_t found = 0, total = 0;
    for (int round = 0; round < 200; ++round) {
        std::map<std::string, std::string> patterns;
        const auto n = 1 + rng() % 30;
        while (patterns.size() < n) {
            const auto p = random_pattern(rng);
            if (RE2(p, RE2::Quiet).ok()) patterns.emplace(p, "text of " + p);
        }
        for (const bool case_sensitive : {true, false}) {
            const httpb::pattern_list list(patterns, case_sensitive);
            for (int i = 0; i < 200; ++i) {
                const auto subject = random_subject(rng);
                const auto fast = list.find(subject);
                ASSERT_EQ(as_text(fast), as_text(list.find_each(subject))) << "subject '" << subject << "'";
                found += fast.found;
                ++total;
            }
        }
    }
    // The inputs must exercise both answers.
    EXPECT_GT(found, total / 10);
    EXPECT_LT(found, total - total / 10);
}

std::uint32_t mask_of(std::uint32_t prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

bool leading_bits_equal(const ip::address_v6& a, const ip::address_v6& b, std::uint32_t prefix) {
    const auto x = a.to_bytes(), y = b.to_bytes();
    for (std::uint32_t bit = 0; bit < prefix; ++bit) {
        const auto i = bit / 8, shift = 7 - bit % 8;
        if (((x[i] >> shift) & 1) != ((y[i] >> shift) & 1)) return false;
    }
    return true;
}

// Addresses near a few bases, so that entries overlap and candidates fall on their edges.
ip::address_v4 near_v4(std::mt19937& rng) {
    static const std::uint32_t bases[] = {0x0A000000, 0x0A0000F0, 0xC0A80000, 0, 0xFFFFFF00};
    return ip::address_v4(bases[rng() % 5] + (rng() % 3 == 0 ? rng() : rng() % 300));
}

ip::address_v6 near_v6(std::mt19937& rng) {
    ip::address_v6::bytes_type b{};
    b[0] = 0x20;
    b[1] = 0x01;
    b[2] = static_cast<unsigned char>(rng() % 2);
    for (std::size_t i = 13; i < 16; ++i) b[i] = static_cast<unsigned char>(rng() % 3 == 0 ? rng() : rng() % 4);
    if (rng() % 4 == 0) b[rng() % 16] = static_cast<unsigned char>(rng());
    return ip::address_v6(b, rng() % 3);
}

TEST(RandomAddresses, RangesAndSubnetsAnswerTheFirstCoveringEntryInKeyOrder) {
    std::mt19937 rng(45);
    for (int round = 0; round < 300; ++round) {
        std::map<ip::range_v4, std::string> r4;
        std::map<ip::range_v6, std::string> r6;
        std::map<ip::subnet_v4, std::string> s4;
        std::map<ip::subnet_v6, std::string> s6;
        std::map<ip::address_v4, std::string> e4;
        std::map<ip::address_v6, std::string> e6;
        const auto n = 1 + rng() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            auto a = near_v4(rng), b = near_v4(rng);
            if (b < a) std::swap(a, b);
            r4[{a, b}] = "r4 " + std::to_string(i);
            auto c = near_v6(rng), d = near_v6(rng);
            if (d < c) std::swap(c, d);
            r6[{c, d}] = "r6 " + std::to_string(i);
            s4[{near_v4(rng), static_cast<std::uint32_t>(rng() % 33)}] = "s4 " + std::to_string(i);
            s6[{near_v6(rng), static_cast<std::uint32_t>(rng() % 3 ? 100 + rng() % 29 : rng() % 129)}] = "s6 " + std::to_string(i);
            e4[near_v4(rng)] = "e4 " + std::to_string(i);
            e6[near_v6(rng)] = "e6 " + std::to_string(i);
        }
        const httpb::range_v4_set fr4(r4);
        const httpb::range_v6_set fr6(r6);
        const httpb::subnet_v4_set fs4(s4);
        const httpb::subnet_v6_set fs6(s6);
        const httpb::exact_v4_set fe4(e4);
        const httpb::exact_v6_set fe6(e6);
        // The walks of the plain form: subnets of one network keep the later text.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> networks;
        for (const auto& [s, text] : s4) {
            const auto mask = mask_of(s.prefix);
            networks[{s.address.to_uint() & mask, mask}] = text;
        }
        for (int i = 0; i < 100; ++i) {
            const auto a = near_v4(rng);
            std::string want = "<none>";
            for (const auto& [r, text] : r4)
                if (r.from <= a && a <= r.to) {
                    want = text;
                    break;
                }
            ASSERT_EQ(as_text(httpb::find_range_v4(fr4, a)), want) << a.to_string();
            want = "<none>";
            for (const auto& [key, text] : networks)
                if ((a.to_uint() & key.second) == key.first) {
                    want = text;
                    break;
                }
            ASSERT_EQ(as_text(httpb::find_subnet_v4(fs4, a)), want) << a.to_string();
            const auto it4 = e4.find(a);
            ASSERT_EQ(as_text(httpb::find_exact_v4(fe4, a)), it4 == e4.end() ? "<none>" : it4->second);

            const auto b = near_v6(rng);
            want = "<none>";
            for (const auto& [r, text] : r6)
                if (!(b < r.from) && !(r.to < b)) {
                    want = text;
                    break;
                }
            ASSERT_EQ(as_text(httpb::find_range_v6(fr6, b)), want) << b.to_string();
            want = "<none>";
            for (const auto& [s, text] : s6)
                if (leading_bits_equal(s.address, b, s.prefix)) {
                    want = text;
                    break;
                }
            ASSERT_EQ(as_text(httpb::find_subnet_v6(fs6, b)), want) << b.to_string();
            const auto it6 = e6.find(b);
            ASSERT_EQ(as_text(httpb::find_exact_v6(fe6, b)), it6 == e6.end() ? "<none>" : it6->second);
        }
    }
}

}  // namespace
