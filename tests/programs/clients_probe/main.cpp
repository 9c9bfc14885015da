// clients_probe gsb --addr A --port P [--cache S] [--timeout-ms N] [--log LEVEL] [URL...]
// clients_probe av --sockets DIR [--temp DIR] [--timeout-ms N] [--log LEVEL] [--parallel] [--clients N]
//                  [FILE...]
// Each URL is checked, each file's contents scanned, and the answer printed as one JSON line. Without
// operands they are read from standard input, one a line, each answered before the next is read. With
// --parallel every file is scanned at once, each on a thread of its own; with --clients N the i-th file in
// the name of client "c<i mod N>", otherwise all in one name. The clients' log goes to
// standard error; a failed construction prints "error: <text>" there and exits 2.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "libs.core/av/client/client.hpp"
#include "libs.core/gsb/checker.hpp"

namespace {

struct arguments {
    std::map<std::string, std::string> options;
    bool parallel = false;
    std::vector<std::string> operands;
};

arguments parse(int argc, char** argv) {
    arguments a;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--parallel") a.parallel = true;
        else if (arg.rfind("--", 0) == 0 && i + 1 < argc) a.options[arg.substr(2)] = argv[++i];
        else a.operands.push_back(arg);
    }
    return a;
}

std::string option(const arguments& a, const std::string& name, const std::string& fallback = "") {
    const auto it = a.options.find(name);
    return it == a.options.end() ? fallback : it->second;
}

void print(const boost::json::object& o) {
    std::cout << boost::json::serialize(o) << std::endl;
}

std::vector<std::string> operands_or_lines(const arguments& a, bool& from_stdin) {
    from_stdin = a.operands.empty();
    return a.operands;
}

int run_gsb(const arguments& a) {
    const auto timeout = std::chrono::milliseconds(std::stoll(option(a, "timeout-ms", "2000")));
    const auto checker = gsb::factory::create(option(a, "addr"), std::stoll(option(a, "port", "0")),
                                              std::stoll(option(a, "cache", "600")), timeout);
    auto check = [&](const std::string& url) {
        const auto r = checker->check(url);
        print({{"safe", r.safe}, {"url", r.url}, {"threats", r.threats}, {"error", r.error}});
    };
    bool from_stdin = false;
    for (const auto& url : operands_or_lines(a, from_stdin)) check(url);
    if (from_stdin)
        for (std::string line; std::getline(std::cin, line);) check(line);
    return 0;
}

int run_av(const arguments& a) {
    flt::cfg::av_engine config;
    config.mode = 1;
    config.socket_folder = option(a, "sockets");
    config.temp_folder = option(a, "temp", "/tmp");
    const auto timeout = std::chrono::milliseconds(
        std::stoll(option(a, "timeout-ms", std::to_string(av::client_factory::default_call_timeout.count()))));
    const auto client = av::client_factory::construct(config, timeout);
    const auto clients = std::stoull(option(a, "clients", "0"));
    auto scan = [&](const std::string& file, std::size_t i = 0) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto r = clients ? client->scan_buf(bytes.data(), bytes.size(), "c" + std::to_string(i % clients))
                               : client->scan_buf(bytes.data(), bytes.size());
        return boost::json::object{{"safe", r.safe}, {"reason", r.reason}};
    };
    if (a.parallel) {
        std::vector<boost::json::object> answers(a.operands.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < a.operands.size(); ++i)
            threads.emplace_back([&, i] { answers[i] = scan(a.operands[i], i); });
        for (auto& t : threads) t.join();
        for (const auto& o : answers) print(o);
        return 0;
    }
    bool from_stdin = false;
    for (const auto& file : operands_or_lines(a, from_stdin)) print(scan(file));
    if (from_stdin)
        for (std::string line; std::getline(std::cin, line);) print(scan(line));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: clients_probe gsb|av [options] [operands]\n");
        return 2;
    }
    const std::string what = argv[1];
    const auto a = parse(argc, argv);
    auto logger = spdlog::stderr_logger_mt("probe");
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::from_str(option(a, "log", "info")));
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    try {
        if (what == "gsb") return run_gsb(a);
        if (what == "av") return run_av(a);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "unknown client %s\n", what.c_str());
    return 2;
}
