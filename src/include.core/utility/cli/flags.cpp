#include "include.core/utility/cli/flags.hpp"

#include <unistd.h>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include <algorithm>
#include <string_view>

#include "include.core/utility/text/text.hpp"
#include "platform/files/files.hpp"

namespace po = boost::program_options;

namespace utility::cli {

namespace {

void write_stderr(const std::string& s) { (void)utility::write_all(STDERR_FILENO, s, "standard error"); }
void write_stdout(const std::string& s) { (void)utility::write_all(STDOUT_FILENO, s, "standard output"); }

// Boost.Program_options refuses "--name=" (nothing after the "="); a program that builds its
// children's arguments as "--name=" + path writes that for an empty path, which must read as the
// empty value, as "--name ''" already does. The arguments after the program name, each "--name="
// split in two; nothing after a lone "--" changes.
std::vector<std::string> with_empty_values(int argc, const char* const* argv) {
    std::vector<std::string> out;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") options_end = true;
        if (!options_end && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
            out.emplace_back(a.substr(0, a.size() - 1));
            out.emplace_back();
        } else {
            out.emplace_back(a);
        }
    }
    return out;
}

}  // namespace

const std::string& version() {
    static const std::string text = OSTRANY_VERSION;
    return text;
}

request find_request(int argc, const char* const* argv, bool single_dash_help) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        if (a == "-h" || a == "--help" || (single_dash_help && a == "-help")) return request::help;
        if (a == "--version") return request::version;
    }
    return request::none;
}

std::optional<int> answer(request r, const std::string& program, const std::string& usage,
                          const std::string& version_text) {
    switch (r) {
        case request::help: write_stdout(usage); return 0;
        case request::version: write_stdout(program + " " + version_text + "\n"); return 0;
        default: return std::nullopt;
    }
}

void flag_set::add(std::string name, std::string help, std::string default_value) {
    flags_.push_back(flag{std::move(name), std::move(help), std::move(default_value)});
}

flag_set::flag* flag_set::find(const std::string& name) {
    for (auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

const std::string& flag_set::get(const std::string& name) const {
    static const std::string none;
    for (const auto& f : flags_)
        if (f.name == name) return f.value;
    return none;
}

bool flag_set::given(const std::string& name) const {
    return std::any_of(flags_.begin(), flags_.end(), [&](const flag& f) { return f.name == name && f.given; });
}

std::string flag_set::usage() const {
    std::string out = "Usage of " + program_ + ":\n";
    auto sorted = flags_;
    std::sort(sorted.begin(), sorted.end(), [](const flag& a, const flag& b) { return a.name < b.name; });
    for (const auto& f : sorted) {
        out += "  -" + f.name + " string\n    \t" + f.help;
        if (!f.value.empty()) out += " (default \"" + f.value + "\")";
        out += "\n";
    }
    return out;
}

std::optional<int> flag_set::parse(int argc, const char* const* argv) {
    // Options end at "--" or at the first argument that is not one; what follows is left alone.
    int end = 1;
    for (; end < argc; ++end) {
        const std::string_view a = argv[end];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') break;
        std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
        const bool inline_value = name.find('=') != std::string_view::npos;
        name = name.substr(0, name.find('='));
        if (name == "h" || name == "help" || name == "version") continue;
        if (!find(std::string(name))) {
            write_stderr("flag provided but not defined: -" + std::string(name) + "\n" + usage());
            return 2;
        }
        if (!inline_value) {
            if (end + 1 >= argc) {
                write_stderr("flag needs an argument: -" + std::string(name) + "\n" + usage());
                return 2;
            }
            ++end;
        }
    }
    po::options_description desc;
    desc.add_options()("help", "")("h", "")("version", "");
    for (const auto& f : flags_) desc.add_options()(f.name.c_str(), po::value<std::string>(), f.help.c_str());
    const int style = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                      po::command_line_style::long_allow_next | po::command_line_style::allow_long_disguise;
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(end, argv).options(desc).style(style).run(), vm);
    } catch (const po::error& e) {
        write_stderr(std::string(e.what()) + "\n" + usage());
        return 2;
    }
    if (vm.count("help") || vm.count("h")) {
        write_stderr(usage());
        return 0;
    }
    if (vm.count("version")) {
        write_stdout(program_ + " " + version_ + "\n");
        return 0;
    }
    // Help and the version are answered whatever follows; anything else after the options is refused.
    if (!allow_arguments_ && end < argc && !(std::string_view(argv[end]) == "--" && end + 1 == argc)) {
        const int stray = std::string_view(argv[end]) == "--" ? end + 1 : end;
        write_stderr("unexpected argument: " + std::string(argv[stray]) + "\n" + usage());
        return 2;
    }
    for (auto& f : flags_) {
        if (!vm.count(f.name)) continue;
        f.value = vm[f.name].as<std::string>();
        f.given = true;
    }
    return std::nullopt;
}

std::string flag_set::long_usage() const {
    std::string out = "Usage: " + program_ + " [options]\n";
    auto sorted = flags_;
    std::sort(sorted.begin(), sorted.end(), [](const flag& a, const flag& b) { return a.name < b.name; });
    for (const auto& f : sorted) out += "  --" + f.name + " <value>\t" + f.help + "\n";
    out += "  --help\tthis text\n  --version\tthe version\n";
    return out;
}

std::optional<int> flag_set::parse_tool(int argc, const char* const* argv, int bad_code) {
    if (auto code = answer(find_request(argc, argv), program_, long_usage(), version_)) return code;
    try {
        parse_long(argc, argv);
    } catch (const std::logic_error& e) {
        write_stderr(std::string(e.what()) + "\n" + long_usage());
        return bad_code;
    }
    return std::nullopt;
}

void flag_set::parse_long(int argc, const char* const* argv) {
    po::options_description desc("options");
    for (const auto& f : flags_) desc.add_options()(f.name.c_str(), po::value<std::string>(), f.help.c_str());
    po::variables_map vm;
    // The default style: "--name value", "--name=value" and unique starts of the names; no argument
    // stands without a name.
    const po::positional_options_description no_positionals;
    po::store(po::command_line_parser(with_empty_values(argc, argv)).options(desc).positional(no_positionals).run(),
              vm);
    po::notify(vm);
    for (auto& f : flags_) {
        if (!vm.count(f.name)) continue;
        f.value = vm[f.name].as<std::string>();
        f.given = true;
    }
}

void flag_set::find_switches(int argc, const char* const* argv, bool any_case) {
    for (auto& f : flags_) {
        const std::string word = "--" + f.name;
        for (int i = 0; i < argc && !f.given; ++i) {
            const std::string arg = argv[i] ? argv[i] : "";
            f.given = any_case ? text::ascii_lower(arg) == text::ascii_lower(word) : arg == word;
        }
    }
}

}  // namespace utility::cli
