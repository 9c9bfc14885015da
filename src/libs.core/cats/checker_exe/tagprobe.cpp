#include "libs.core/cats/checker_exe/tagprobe.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include "include.core/cats/names.hpp"
#include "include.core/utility/cli/empty_values.hpp"
#include "include.core/utility/text/text.hpp"
#include "libs.core/cats/csv.hpp"

namespace po = boost::program_options;

namespace cats::checker {

namespace {

// Only "A" to "Z" change, whatever the locale: the database holds ASCII names.
using utility::text::ascii_lower;

}  // namespace

options parse_options(int argc, const char* const* argv) {
    po::options_description desc("options");
    desc.add_options()("domain", po::value<std::string>(), "domain name to categorize")(
        "definitions", po::value<std::string>(), "full path to definitions folder");
    po::variables_map vm;
    // The default style: "--name value", "--name=value" and unique prefixes of the names; any other
    // argument is an error.
    const po::positional_options_description no_positionals;
    po::store(po::command_line_parser(utility::cli::with_empty_values(argc, argv))
                  .options(desc)
                  .positional(no_positionals)
                  .run(),
              vm);
    po::notify(vm);

    options o;
    if (vm.count("domain")) o.domain = ascii_lower(vm["domain"].as<std::string>());
    if (o.domain.empty()) throw std::invalid_argument("domain parameter is required");
    if (vm.count("definitions")) o.definitions = vm["definitions"].as<std::string>();
    if (o.definitions.empty()) throw std::invalid_argument("definitions parameter is required");
    return o;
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
        const options o = parse_options(argc, argv);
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
