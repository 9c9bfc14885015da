// verifier: the updater's check of a downloaded ad-block or privacy list before it is installed.
// `verifier <file>` ends with 0 when the file reads as an EasyList list through the proxy's own list
// parser: at least one rule the engines take, and no more than one line in a hundred that is no list
// text at all (an error page, a binary file or a cut download in place of a list). Otherwise it ends
// with 1 and says why on standard error; a command line it cannot read ends it with 2.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "include.core/utility/cli/flags.hpp"
#include "libs.core/ads/rules.hpp"
#include "services/build/build.hpp"

namespace {

const char* const usage_text =
    "Usage: verifier <file>\n"
    "Checks one EasyList-format list: exit code 0 when it holds at least one rule and at most 1 % of its\n"
    "lines are unreadable, 1 otherwise (the reason on standard error), 2 for a bad command line.\n"
    "  -h, --help\tthis text\n"
    "  --version\tthe version\n";

int refuse(const std::string& reason) {
    std::fputs(("verifier: " + reason + "\n").c_str(), stderr);
    return 1;
}

int check(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return refuse("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(path + " is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse("cannot read " + path + ": " + std::strerror(errno));
    std::uint64_t lines = 0, rules = 0, unreadable = 0, first_unreadable = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++lines;
        switch (ads::block::read_list_line(line)) {
            case ads::block::line_reading::rule: ++rules; break;
            case ads::block::line_reading::unreadable:
                if (unreadable++ == 0) first_unreadable = lines;
                break;
            default: break;
        }
    }
    if (in.bad()) return refuse("cannot read " + path + ": read error");
    if (unreadable * 100 > lines) {
        return refuse(path + " is not an EasyList list: " + std::to_string(unreadable) + " of its " +
                      std::to_string(lines) + " lines are unreadable (more than 1 %), the first is line " +
                      std::to_string(first_unreadable));
    }
    if (rules == 0) return refuse(path + " holds no EasyList rule");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = utility::cli::answer(utility::cli::find_request(argc, argv, true), "verifier", usage_text,
                                         build::current().Number()))
        return *code;
    std::string wrong;
    if (argc < 2) wrong = "no file given";
    else if (argc > 2) wrong = "unexpected argument: " + std::string(argv[2]);
    else if (argv[1][0] == '-') wrong = "unknown option: " + std::string(argv[1]);
    else if (argv[1][0] == '\0') wrong = "the file name is empty";
    if (!wrong.empty()) {
        std::fputs(("verifier: " + wrong + "\n" + usage_text).c_str(), stderr);
        return 2;
    }
    return check(argv[1]);
}
