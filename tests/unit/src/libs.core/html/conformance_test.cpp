// html5lib's tokenizer cases, adapted to the rules of this tokenizer. Each case either passes as the
// suite states it, passes after an adaptation that one of those rules explains, or is left out because
// one of them makes the expected tokens impossible; anything else fails.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "libs.core/html/references.hpp"
#include "tests/unit/src/libs.core/html/tokens.hpp"
#include "tests/unit/support/error_of.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using html::token;
using ostrany::test::span_fault;
using ostrany::test::tokenize;
using ostrany::test::u16;
using ostrany::test::u8;

namespace {

const fs::path suite = fs::path(OSTRANY_TESTDATA_DIR) / "html5lib-tests/tokenizer";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::u16string unescape(const std::u16string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'\\' && i + 5 < s.size() + 0 && s[i + 1] == u'u') {
            out.push_back(static_cast<char16_t>(std::stoul(u8(s.substr(i + 2, 4)), nullptr, 16)));
            i += 5;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// What a decoding tokenizer makes of the character references in `s` (text, or an attribute value):
// the decoder the filters read page text through.
std::u16string decode_references(const std::u16string& s, bool attribute) {
    return html::decode_references(s, attribute ? html::reference_context::attribute : html::reference_context::text);
}

struct expected_token {
    std::string kind;
    std::u16string name, a, b;  // name or text; DOCTYPE public and system identifiers
    bool flag = false;          // DOCTYPE correctness, or a start tag's self-closing flag
    std::map<std::u16string, std::u16string> attributes;
    bool operator==(const expected_token&) const = default;
};

std::u16string str(const json::value& v, bool double_escaped) {
    if (v.is_null()) return u"";  // a missing name or identifier is the empty text here
    std::u16string s = u16(std::string(v.as_string()));
    return double_escaped ? unescape(s) : s;
}

std::vector<expected_token> expected_of(const json::array& output, bool de) {
    std::vector<expected_token> out;
    for (const auto& item : output) {
        const auto& a = item.as_array();
        expected_token e;
        e.kind = std::string(a[0].as_string());
        if (e.kind == "DOCTYPE") {
            e.name = str(a[1], de);
            e.a = str(a[2], de);
            e.b = str(a[3], de);
            e.flag = a[4].as_bool();
        } else if (e.kind == "StartTag") {
            e.name = str(a[1], de);
            for (const auto& [k, v] : a[2].as_object()) e.attributes[str(json::value(k), de)] = str(v, de);
            e.flag = a.size() > 3 && a[3].as_bool();
        } else {
            e.name = str(a[1], de);
        }
        if (!out.empty() && e.kind == "Character" && out.back().kind == "Character")
            out.back().name += e.name;
        else
            out.push_back(e);
    }
    return out;
}

// What changed our tokens to compare them with the suite's.
struct adaptation {
    bool cr = false, references = false, end_tag_attributes = false, repeated_attributes = false, nul = false;
    bool any() const { return cr || references || end_tag_attributes || repeated_attributes || nul; }
};

// U+0000 stays as written in our tokens where the suite writes U+FFFD.
void nul_as_replacement(std::u16string& s) {
    for (auto& c : s)
        if (c == 0) c = 0xFFFD;
}
void nul_as_replacement(std::vector<expected_token>& tokens) {
    for (auto& e : tokens) {
        nul_as_replacement(e.name);
        nul_as_replacement(e.a);
        nul_as_replacement(e.b);
        std::map<std::u16string, std::u16string> attributes;
        for (const auto& [name, value] : e.attributes) {
            std::u16string k = name, v = value;
            nul_as_replacement(k);
            nul_as_replacement(v);
            attributes.emplace(std::move(k), std::move(v));
        }
        e.attributes = std::move(attributes);
    }
}

std::vector<expected_token> ours_as_expected(const std::vector<token>& tokens, bool decode, adaptation& how) {
    std::vector<expected_token> out;
    for (const auto& t : tokens) {
        expected_token e;
        switch (t.type) {
        case token::doctype:
            e.kind = "DOCTYPE";
            e.name = t.name;
            e.a = t.public_id;
            e.b = t.system_id;
            e.flag = !t.force_quirks;
            break;
        case token::start_tag:
            e.kind = "StartTag";
            e.name = t.name;
            e.flag = t.self_closing;
            for (const auto& [n, v] : t.attributes) {
                const std::u16string value = decode ? decode_references(v, true) : v;
                how.references |= value != v;
                if (!e.attributes.emplace(n, value).second) how.repeated_attributes = true;
            }
            break;
        case token::end_tag:
            e.kind = "EndTag";
            e.name = t.name;
            how.end_tag_attributes |= !t.attributes.empty() || t.self_closing;
            break;
        case token::comment:
            e.kind = "Comment";
            e.name = t.data;
            break;
        case token::character: {
            e.kind = "Character";
            e.name = decode ? decode_references(t.name, false) : t.name;
            how.references |= e.name != t.name;
            break;
        }
        default: continue;
        }
        if (!out.empty() && e.kind == "Character" && out.back().kind == "Character")
            out.back().name += e.name;
        else
            out.push_back(e);
    }
    return out;
}

std::string show(const std::vector<expected_token>& list) {
    std::string s;
    for (const auto& e : list) {
        s += e.kind + "(" + u8(e.name);
        if (e.kind == "DOCTYPE") s += "|" + u8(e.a) + "|" + u8(e.b) + (e.flag ? "" : "|quirks");
        for (const auto& [k, v] : e.attributes) s += " " + u8(k) + "=" + u8(v);
        if (e.kind == "StartTag" && e.flag) s += " /";
        s += ") ";
    }
    return s;
}

std::optional<html::state> state_named(const std::string& n) {
    if (n == "Data state") return html::state::data;
    if (n == "PLAINTEXT state") return html::state::plaintext;
    if (n == "RCDATA state") return html::state::rcdata;
    if (n == "RAWTEXT state") return html::state::rawtext;
    if (n == "Script data state") return html::state::script_data;
    if (n == "CDATA section state") return html::state::cdata_section;
    return std::nullopt;
}

}  // namespace

TEST(Html5libTokenizer, ConformanceTable) {
    if (!fs::exists(suite)) GTEST_SKIP() << "shared test data not found: " << suite;
    int unchanged = 0;
    std::map<std::string, int> adapted, left_out;
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(suite))
        if (f.path().extension() == ".test") files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const json::value doc = json::parse(read_all(file));
        const bool xml = doc.as_object().contains("xmlViolationTests");
        for (const auto& c : doc.at(xml ? "xmlViolationTests" : "tests").as_array()) {
            const auto& o = c.as_object();
            const bool de = o.contains("doubleEscaped") && o.at("doubleEscaped").as_bool();
            const std::u16string input = str(o.at("input"), de);
            const std::u16string last = o.contains("lastStartTag") ? str(o.at("lastStartTag"), de) : u"";
            const auto expected = expected_of(o.at("output").as_array(), de);
            std::vector<std::string> states{"Data state"};
            if (o.contains("initialStates")) {
                states.clear();
                for (const auto& s : o.at("initialStates").as_array()) states.emplace_back(s.as_string());
            }
            for (const auto& state_name : states) {
                const std::string where = file.filename().string() + ": " + std::string(o.at("description").as_string()) +
                                          " [" + state_name + "]";
                const auto initial = state_named(state_name);
                ASSERT_TRUE(initial) << where;

                const auto tokens = tokenize(input, *initial, last);
                EXPECT_EQ(span_fault(input, tokens), "") << where;

                adaptation how;
                // Every carriage return is one line feed here; the suite folds CR LF into one.
                std::u16string folded = input;
                for (std::size_t p = 0; (p = folded.find(u"\r\n", p)) != std::u16string::npos;) folded.erase(++p, 1);
                how.cr = folded != input;
                const auto run = how.cr ? tokenize(folded, *initial, last) : tokens;
                const bool decode = *initial == html::state::data || *initial == html::state::rcdata;
                auto ours = ours_as_expected(run, decode, how);
                // Started inside a CDATA section, the text after its end is data and its references count.
                if (*initial == html::state::cdata_section && !ours.empty() && ours[0].kind == "Character") {
                    const std::size_t k = folded.find(u"]]>");
                    if (k != std::u16string::npos && k <= ours[0].name.size()) {
                        const std::u16string rest = decode_references(ours[0].name.substr(k), false);
                        how.references |= rest != ours[0].name.substr(k);
                        ours[0].name = ours[0].name.substr(0, k) + rest;
                    }
                }
                if (ours != expected && input.find(u'\0') != std::u16string::npos) {
                    auto replaced = expected;
                    nul_as_replacement(ours);
                    nul_as_replacement(replaced);
                    how.nul = ours == replaced;
                    if (how.nul) ours = expected;
                }
                if (ours == expected) {
                    if (!how.any()) {
                        ++unchanged;
                    } else {
                        if (how.nul) ++adapted["U+0000 kept as written, not replaced"];
                        else if (how.references) ++adapted["character references compared decoded"];
                        else if (how.cr) ++adapted["CR LF read as one CR"];
                        else if (how.end_tag_attributes) ++adapted["end tag attributes ignored"];
                        else ++adapted["repeated attribute names compared first only"];
                    }
                    continue;
                }
                if (input.find(u"<![CDATA[") != std::u16string::npos) {
                    ++left_out["CDATA sections are recognised in HTML content"];
                    continue;
                }
                if (xml) {
                    ++left_out["expects text changed for XML; tokens keep the source characters"];
                    continue;
                }
                ADD_FAILURE() << where << "\n  input:    " << u8(input) << "\n  expected: " << show(expected)
                              << "\n  ours:     " << show(ours);
            }
        }
    }
    int adapted_n = 0, left_n = 0;
    for (const auto& [k, n] : adapted) adapted_n += n;
    for (const auto& [k, n] : left_out) left_n += n;
    std::cout << "html5lib tokenizer runs: " << unchanged << " unchanged, " << adapted_n << " adapted, " << left_n
              << " left out\n";
    for (const auto& [k, n] : adapted) std::cout << "  adapted, " << k << ": " << n << "\n";
    for (const auto& [k, n] : left_out) std::cout << "  left out, " << k << ": " << n << "\n";
    // What is left out is pinned: a case that newly falls under one of these rules fails here.
    EXPECT_EQ(left_out, (std::map<std::string, int>{
                            {"CDATA sections are recognised in HTML content", 1},
                            {"expects text changed for XML; tokens keep the source characters", 3},
                        }));
}
