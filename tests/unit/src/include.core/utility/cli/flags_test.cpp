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
        // Options end at the first argument that is not one, and at "--": what follows is refused.
        {{"prog", "rest", "-config", "a.json"}, 2, "", "ostrany"},
        {{"prog", "-config", "a.json", "rest"}, 2, "", "ostrany"},
        {{"prog", "--", "-config", "a.json"}, 2, "", "ostrany"},
        {{"prog", "-config", "a.json", "--"}, std::nullopt, "a.json", "ostrany"},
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

TEST(GoStyleFlags, ArgumentsLeftToTheProgramAndTheVersion) {
    auto f = program_flags();
    f.allow_arguments();
    const std::vector<std::string> args{"prog", "-config", "a.json", "rest", "-bogus"};
    const auto argv = argv_of(args);
    EXPECT_EQ(f.parse(static_cast<int>(argv.size()), argv.data()), std::nullopt);
    EXPECT_EQ(f.get("config"), "a.json");

    for (const char* word : {"-version", "--version"}) {
        auto g = program_flags();
        g.set_version("1.2 (x)");
        const std::vector<std::string> words{"prog", word};
        const auto v = argv_of(words);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(g.parse(2, v.data()), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "prog 1.2 (x)\n");
    }
    // The one line that says why, then the usage.
    auto h = program_flags();
    const std::vector<std::string> stray_args{"prog", "stray"};
    const auto stray = argv_of(stray_args);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.parse(2, stray.data()), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unexpected argument: stray\n" + h.usage());
}

TEST(Requests, HelpAndVersionWordsAfterThePath) {
    using utility::cli::find_request;
    using utility::cli::request;
    struct row {
        std::vector<std::string> args;
        bool single_dash;
        request r;
    };
    const row rows[] = {
        {{"p"}, false, request::none},
        {{"--help"}, false, request::none},  // the program path is not a word
        {{"p", "--console", "--help"}, false, request::help},
        {{"p", "-h"}, false, request::help},
        {{"p", "-help"}, false, request::none},
        {{"p", "-help"}, true, request::help},
        {{"p", "--version", "-h"}, false, request::version},
        {{"p", "--Help", "--versions", "-version"}, false, request::none},
    };
    for (const auto& r : rows) {
        const auto argv = argv_of(r.args);
        EXPECT_EQ(find_request(static_cast<int>(argv.size()), argv.data(), r.single_dash), r.r) << r.args.back();
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(utility::cli::answer(request::version, "p", "usage\n", "9"), 0);
    EXPECT_EQ(utility::cli::answer(request::help, "p", "usage\n", "9"), 0);
    EXPECT_EQ(utility::cli::answer(request::none, "p", "usage\n", "9"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "p 9\nusage\n");
}

TEST(LongOptions, ToolsAnswerHelpAndRefuseWithTheUsage) {
    auto make = [] {
        flag_set f("t");
        f.add("domain", "domain name to categorize");
        return f;
    };
    struct row {
        std::vector<std::string> args;
        std::optional<int> code;
        std::string out, err_first_line;
    };
    const row rows[] = {
        {{"t", "--domain", "a"}, std::nullopt, "", ""},
        {{"t", "--domain", "a", "--help"}, 0, make().long_usage(), ""},
        {{"t", "-h"}, 0, make().long_usage(), ""},
        {{"t", "--version"}, 0, "t " + utility::cli::version() + "\n", ""},
        {{"t", "--bogus"}, 3, "", "unrecognised option '--bogus'"},
        {{"t", "--domain", "a", "extra"}, 3, "", "too many positional options have been specified on the command line"},
    };
    for (const auto& r : rows) {
        auto f = make();
        const auto argv = argv_of(r.args);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto code = f.parse_tool(static_cast<int>(argv.size()), argv.data(), 3);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, r.code) << r.args.back();
        EXPECT_EQ(out, r.out) << r.args.back();
        EXPECT_EQ(err, r.err_first_line.empty() ? "" : r.err_first_line + "\n" + f.long_usage()) << r.args.back();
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
