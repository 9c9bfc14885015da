#pragma once
// The command line of every program: one table of options, read in the shape the program has always
// had. The background programs take Go-style flags (parse), the tools GNU long options (parse_long),
// and the two daemons look for their switches anywhere (find_switches). Every option is a text
// defaulting to empty, or to the default it was added with.
#include <optional>
#include <string>
#include <vector>

namespace utility::cli {

// The version every program of this build prints for --version, unless it has a build record of
// its own.
const std::string& version();

// The words every program answers before it reads a setting or touches a folder, a log, a lock or
// the network: -h and --help (-help too where `single_dash_help`) ask for the usage, --version for
// the version. The first such word after the program path decides; every other argument is left
// to the program.
enum class request { none, help, version };
request find_request(int argc, const char* const* argv, bool single_dash_help = false);

// Answers a request on standard output: the usage text, or "<program> <version>". Gives the exit
// code (0), or nothing when there was no request.
std::optional<int> answer(request r, const std::string& program, const std::string& usage,
                          const std::string& version_text = version());

class flag_set {
public:
    explicit flag_set(std::string program) : program_(std::move(program)) {}

    void add(std::string name, std::string help, std::string default_value = "");

    // The version -version and --version print (parse); version() unless set.
    void set_version(std::string text) { version_ = std::move(text); }
    // parse leaves the arguments after the options to the program instead of refusing them.
    void allow_arguments() { allow_arguments_ = true; }

    // Options written as a dash and a name, the value following as the next argument or after "=";
    // a doubled dash is accepted too. Options end at "--" or at the first argument that is not one;
    // an argument after them is refused unless allow_arguments was called.
    // Gives an exit code when the program must end now: 0 after -h, -help or -version (the usage text
    // on standard error, the version on standard output), 2 when the command line cannot be parsed,
    // after one line that says why and the usage text on standard error.
    std::optional<int> parse(int argc, const char* const* argv);

    // parse_long for a tool: --help and -h print the long-option usage on standard output, --version
    // the version, and end with 0; a command line the parser refuses prints its text and the usage on
    // standard error and ends with `bad_code`. Nothing when the program goes on.
    std::optional<int> parse_tool(int argc, const char* const* argv, int bad_code);

    // Options written as "--name value" or "--name=value" ("--name=" being the empty value), a
    // unique start of a name standing for it; any other argument is an error. Throws the parser's
    // error (a std::logic_error) with its text: "unrecognised option '--x'" and the like.
    void parse_long(int argc, const char* const* argv);

    // Marks as given every option whose name, after a doubled dash, is an argument as a whole,
    // the program path included; with `any_case` ASCII letters match in either case. Other arguments
    // are left alone.
    void find_switches(int argc, const char* const* argv, bool any_case = false);

    const std::string& get(const std::string& name) const;
    // Whether the command line named the option (after parse, parse_long or find_switches).
    bool given(const std::string& name) const;
    // "Usage of <program>:" and two lines per option, in name order.
    std::string usage() const;
    // "Usage: <program> [options]" and one line per long option, in name order.
    std::string long_usage() const;

private:
    struct flag {
        std::string name, help, value;
        bool given = false;
    };
    flag* find(const std::string& name);

    std::string program_;
    std::vector<flag> flags_;
    std::string version_ = version();
    bool allow_arguments_ = false;
};

}  // namespace utility::cli
