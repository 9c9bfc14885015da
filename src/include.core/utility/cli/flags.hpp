#pragma once
// The command line of every program: one table of options, read in the shape the program has always
// had. The background programs take Go-style flags (parse), the tools GNU long options (parse_long),
// and the two daemons look for their switches anywhere (find_switches). Every option is a text
// defaulting to empty, or to the default it was added with.
#include <optional>
#include <string>
#include <vector>

namespace utility::cli {

class flag_set {
public:
    explicit flag_set(std::string program) : program_(std::move(program)) {}

    void add(std::string name, std::string help, std::string default_value = "");

    // Options written as a dash and a name, the value following as the next argument or after "=";
    // a doubled dash is accepted too. Options end at "--" or at the first argument that is not one.
    // Gives an exit code when the program must end now: 0 after -h or -help, 2 when the command line
    // cannot be parsed; the usage text has then gone to standard error.
    std::optional<int> parse(int argc, const char* const* argv);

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

private:
    struct flag {
        std::string name, help, value;
        bool given = false;
    };
    flag* find(const std::string& name);

    std::string program_;
    std::vector<flag> flags_;
};

}  // namespace utility::cli
