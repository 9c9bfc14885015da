#include "libs.core/cats/checker_exe/tagprobe.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "include.core/cats/names.hpp"
#include "include.core/utility/cli/flags.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/cats/csv.hpp"

namespace cats::checker {

namespace cli = utility::cli;

namespace {

cli::flag_set tagprobe_flags() {
    cli::flag_set flags("tagprobe");
    flags.add("domain", "domain name to categorize");
    flags.add("definitions", "full path to definitions folder");
    return flags;
}

options options_of(const cli::flag_set& flags) {
    options o;
    o.domain = utility::text::ascii_lower(flags.get("domain"));
    if (o.domain.empty()) throw std::invalid_argument("domain parameter is required");
    o.definitions = flags.get("definitions");
    if (o.definitions.empty()) throw std::invalid_argument("definitions parameter is required");
    return o;
}

}  // namespace

options parse_options(int argc, const char* const* argv) {
    auto flags = tagprobe_flags();
    flags.parse_long(argc, argv);
    return options_of(flags);
}

std::string format_categories(std::uint64_t mask) {
    std::vector<std::string> names = int64_to_vector(mask);
    std::sort(names.begin(), names.end());
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ':';
        out += names[i];
    }
    return out + "]";
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    try {
        auto flags = tagprobe_flags();
        // Help and the version first; an unreadable command line with the usage after its reason.
        out.flush();
        err.flush();
        if (auto code = flags.parse_tool(argc, argv, 1)) return *code;
        const options o = options_of(flags);
        const auto kernel = csv::kernel_factory(o.definitions);
        const std::string result = format_categories(kernel->detect(o.domain));
        out << result << std::flush;
        return 0;
    } catch (const std::exception& e) {
        err << e.what() << '\n' << std::flush;
    } catch (...) {
        err << "unknown failure\n" << std::flush;
    }
    return 1;
}

}  // namespace cats::checker
