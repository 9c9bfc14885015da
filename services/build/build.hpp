#pragma once
// The version record every background program prints in its start-up line.
#include <string>
#include <string_view>

namespace build {

struct Build {
    std::string Version;
    std::string Platform;
    std::string System;
    std::string Distrib;

    // "<Version> (<Platform>, <System>, <Distrib>)"
    std::string Number() const;
};

// Splits a build string at "-": the first four parts are the fields, later parts are ignored.
// An empty string gives "0.0.0.0", "amd64", "windows", "windows".
Build ConstructBuild(std::string_view build_string);

// The build string this program was built with.
std::string_view build_string();

// ConstructBuild(build_string()).
const Build& current();

// "<title> <Number()> is starting..."
std::string starting_line(std::string_view title);

}  // namespace build
