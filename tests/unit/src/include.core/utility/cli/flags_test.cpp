// The one command-line table in its three shapes: the background programs' Go-style flags, the tools'
// GNU long options and the daemons' switches.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "include.core/utility/cli/flags.hpp"
#include "tests/unit/support/error_of.hpp"

namespace {

using utility::cli::flag_set;

std::vector<const char*> argv_of(const std::vector<std::string>& args) {
    std::vector<const char*> out;
    for (const auto& a : args) out.push_back(a.c_str());
    return out;
}
// The pointers point into args: a list that dies with the statement would leave them dangling.
std::vector<const char*> argv_of(std::vector<std::string>&&) = delete;

flag_set program_flags() {
    flag_set f("prog");
    f.add("config", "full path to config file");
    f.add("product", "ostrany or halvane", "ostrany");
    return f;
}

TEST(GoStyleFlags, ValuesExitCodesAndTheEndOfOptions) {
    struct row {
        std::vector<std::string> args;
        std::optional<int> code;
        std::string config, product;
    };
    const row rows[] = {
        {{"prog"}, std::nullopt, "", "ostrany"},
        {{"prog", "-config", "a.json", "-product=halvane"}, std::nullopt, "a.json", "halvane"},
        {{"prog", "--config=a.json", "--product", "x"}, std::nullopt, "a.json", "x"},
        // Options end at the first argument that is not one, and at "--".
        {{"prog", "rest", "-config", "a.json"}, std::nullopt, "", "ostrany"},
        {{"prog", "--", "-config", "a.json"}, std::nullopt, "", "ostrany"},
        {{"prog", "-h"}, 0, "", "ostrany"},
        {{"prog", "-config", "a", "-help"}, 0, "", "ostrany"},
        {{"prog", "-bogus"}, 2, "", "ostrany"},
        {{"prog", "-config"}, 2, "", "ostrany"},
    };
    for (const auto& r : rows) {
        auto f = program_flags();
        const auto argv = argv_of(r.args);
        ::testing::internal::CaptureStderr();
        const auto code = f.parse(static_cast<int>(argv.size()), argv.data());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, r.code) << r.args.back();
        EXPECT_EQ(err.empty(), !r.code) << r.args.back();
        if (r.code) continue;
        EXPECT_EQ(f.get("config"), r.config) << r.args.back();
        EXPECT_EQ(f.get("product"), r.product) << r.args.back();
    }
}

TEST(GoStyleFlags, UsageListsTheOptionsInNameOrder) {
    flag_set f("prog");
    f.add("product", "ostrany or halvane", "ostrany");
    f.add("config", "full path to config file");
    EXPECT_EQ(f.usage(),
              "Usage of prog:\n"
              "  -config string\n    \tfull path to config file\n"
              "  -product string\n    \tostrany or halvane (default \"ostrany\")\n");
    const std::vector<std::string> args{"prog", "-bogus"};
    const auto argv = argv_of(args);
    ::testing::internal::CaptureStderr();
    (void)f.parse(2, argv.data());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "flag provided but not defined: -bogus\n" + f.usage());
}

TEST(LongOptions, FormsPrefixesAndTheParsersTexts) {
    struct row {
        std::vector<std::string> args;
        std::string error, domain;
        bool domain_given;
    };
    const row rows[] = {
        {{"t", "--domain", "a.com"}, "", "a.com", true},
        {{"t", "--domain=a.com"}, "", "a.com", true},
        {{"t", "--dom", "a.com"}, "", "a.com", true},
        {{"t", "--domain="}, "", "", true},
        {{"t", "--definitions", "db"}, "", "", false},
        {{"t", "--verbose"}, "unrecognised option '--verbose'", "", false},
        {{"t", "--d", "x"}, "option '--d' is ambiguous and matches '--definitions', and '--domain'", "", false},
        {{"t", "extra"}, "too many positional options have been specified on the command line", "", false},
    };
    for (const auto& r : rows) {
        flag_set f("t");
        f.add("domain", "domain name to categorize");
        f.add("definitions", "full path to definitions folder");
        const auto argv = argv_of(r.args);
        EXPECT_EQ(ostrany::test::error_of([&] { f.parse_long(static_cast<int>(argv.size()), argv.data()); }), r.error)
            << r.args.back();
        if (!r.error.empty()) continue;
        EXPECT_EQ(f.get("domain"), r.domain) << r.args.back();
        EXPECT_EQ(f.given("domain"), r.domain_given) << r.args.back();
    }
}

TEST(Switches, WholeArgumentsAnywhereThePathIncluded) {
    struct row {
        std::vector<std::string> args;
        bool any_case, console, debug;
    };
    const row rows[] = {
        {{"d", "x", "--debug", "--console"}, false, true, true},
        {{"--console"}, false, true, false},
        {{"d", "--Console", "-console", "--console ", "console", "--debug=1"}, false, false, false},
        {{"d", "--CoNsOlE"}, true, true, false},
        {{"d", "--consol", "--console=1"}, true, false, false},
    };
    for (const auto& r : rows) {
        flag_set f("d");
        f.add("console", "run in the foreground");
        f.add("debug", "debug lines");
        const auto argv = argv_of(r.args);
        f.find_switches(static_cast<int>(argv.size()), argv.data(), r.any_case);
        EXPECT_EQ(f.given("console"), r.console) << r.args.back();
        EXPECT_EQ(f.given("debug"), r.debug) << r.args.back();
    }
}

}  // namespace
