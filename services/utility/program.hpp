#pragma once
// What every background program's entry point shares: its command line and its way out.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/utility/error.hpp"

namespace utility {

// Options written as a dash and a name, the value following as the next argument or after "=";
// a doubled dash is accepted too. Every option is a text defaulting to empty.
class flag_set {
public:
    explicit flag_set(std::string program) : program_(std::move(program)) {}

    void add(std::string name, std::string help, std::string default_value = "");

    // Parses the arguments. Gives an exit code when the program must end now: 0 after -h or -help,
    // 2 when the command line cannot be parsed; the usage text has then gone to standard error.
    std::optional<int> parse(int argc, const char* const* argv);

    const std::string& get(const std::string& name) const;
    std::string usage() const;

private:
    struct flag {
        std::string name, help, value;
    };
    std::string program_;
    std::vector<flag> flags_;
};

// The command line of the one-shot programs that run one action per start.
struct ActionArgs {
    std::string ConfigFile;
    std::string Action;
    std::string Product;

    // "Command line arguments:" and one line for each value.
    void Dump() const;
};

// Defines -product, -action (with `actions` as its help text) and -config and parses the arguments;
// gives an exit code when the program must end now, as flag_set::parse does.
std::optional<int> ConstructActionArgs(const std::string& program, const std::string& actions, int argc,
                                       const char* const* argv, ActionArgs& out);

// Runs the body of a program: files are created with umask 022; an error ends the program with
// "Fatal error: <text>" and exit code 1, an escaped exception likewise.
int run_main(const std::function<error()>& body);

}  // namespace utility
