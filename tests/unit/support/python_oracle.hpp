#pragma once
// Runs a Python oracle script of the test tree and reads the JSON object it prints on each line.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ostrany::test {

// `script` is relative to the source tree, `args` are appended as they are. Empty, with the reason in
// `why`, when python3 is missing or prints anything but JSON objects.
inline std::vector<boost::json::object> python_oracle(const std::string& script, const std::string& args, std::string& why) {
    const std::string cmd = "python3 '" + std::string(OSTRANY_SOURCE_DIR) + "/" + script + "' " + args + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe) {
        why = "cannot start python3";
        return {};
    }
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
    std::vector<boost::json::object> cases;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const auto end = out.find('\n', pos);
        const auto line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object()) {
            why = "python3 did not give the cases: " + out.substr(0, 300);
            return {};
        }
        cases.push_back(std::move(v.as_object()));
    }
    return cases;
}

}  // namespace ostrany::test
