#include "libs/kernel_app/construct.hpp"

#include <filesystem>
#include <stdexcept>


#include "libs/kernel_app/server/settings.hpp"
#include "libs.core/i8n/library.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_session/responder.hpp"

namespace {

// network.json, whose `client` object the limiter and the throttler each read at start.
kernel::settings::document network_settings(const br::folders& folders) {
    return kernel::settings::load(folders.etc, "network.json");
}

}  // namespace

namespace kernel {

std::shared_ptr<i8n::ilibrary> construct_i8n(const br::folders& folders) {
    // The system ICU carries its data built in, so a missing data file is no longer fatal; the data
    // folder is still pointed at the installation for a file that is there.
    const std::string path = folders.bin + "/icudt51l.dat";
    return i8n::factory::construct(path);
}

std::shared_ptr<network::responder> construct_responder(const br::folders& folders) {
    auto responder = network::responder_factory::construct(folders.etc);
    if (!responder) throw std::runtime_error("kernel_app::construct_responder - cannot network::responder_factory::construct");
    return responder;
}

std::shared_ptr<network::limiter> construct_limiter(const br::folders& folders) {
    const auto file = network_settings(folders);
    const auto client = file.root().at("client");
    network::limiter_settings s;
    s.enable_limits = client.at("enable_limits").boolean();
    s.total_connections_max = client.at("total_connections_max").int32();
    s.single_connections_max = client.at("single_connections_max").int32();
    s.single_connections_per_sec = client.at("single_connections_per_sec").int32();
    auto limiter = network::limiter_factory::instance(s);
    if (!limiter) throw std::runtime_error("kernel_app::construct_limiter - cannot network::limiter_factory::instance");
    return limiter;
}

std::shared_ptr<network::throttler> construct_throttler(const br::folders& folders) {
    const auto file = network_settings(folders);
    const auto client = file.root().at("client");
    network::throttler_settings s;
    s.enable_limits = client.at("enable_limits").boolean();
    s.single_bandwidth_per_sec = client.at("single_bandwidth_per_sec").int32();
    s.single_bandwidth_cap_after = client.at("single_bandwidth_cap_after").int32();
    auto throttler = network::throttler_factory::instance(s);
    if (!throttler)
        throw std::runtime_error("kernel_app::construct_throttler - cannot network::throttler_factory::instance");
    return throttler;
}

}  // namespace kernel

namespace kernel_app {

std::shared_ptr<history::collector> construct_history(const br::folders& folders) {
    auto collector = history::collector_factory::construct(folders.var + "/log");
    if (!collector) throw std::runtime_error("kernel_app::construct_history - cannot history::collector_factory::construct");
    return collector;
}

}  // namespace kernel_app
