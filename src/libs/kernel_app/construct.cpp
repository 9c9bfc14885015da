#include "libs/kernel_app/construct.hpp"

#include <filesystem>
#include <stdexcept>

#include <boost/json.hpp>

#include "include.core/utility/json/json.hpp"
#include "libs.core/i8n/library.hpp"
#include "libs/history/collector.hpp"
#include "libs/network_server/limiter.hpp"
#include "libs/network_session/responder.hpp"

namespace {

std::int64_t read_int32(const boost::json::object& obj, const char* key) {
    return static_cast<std::int64_t>(obj.at(key).to_number<std::int32_t>());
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
    auto root = utility::json::load_object(folders.etc + "/network.json");
    const auto& client = root.at("client").as_object();
    network::limiter_settings s;
    s.enable_limits = client.at("enable_limits").as_bool();
    s.total_connections_max = read_int32(client, "total_connections_max");
    s.single_connections_max = read_int32(client, "single_connections_max");
    s.single_connections_per_sec = read_int32(client, "single_connections_per_sec");
    auto limiter = network::limiter_factory::instance(s);
    if (!limiter) throw std::runtime_error("kernel_app::construct_limiter - cannot network::limiter_factory::instance");
    return limiter;
}

std::shared_ptr<network::throttler> construct_throttler(const br::folders& folders) {
    auto root = utility::json::load_object(folders.etc + "/network.json");
    const auto& client = root.at("client").as_object();
    network::throttler_settings s;
    s.enable_limits = client.at("enable_limits").as_bool();
    s.single_bandwidth_per_sec = read_int32(client, "single_bandwidth_per_sec");
    s.single_bandwidth_cap_after = read_int32(client, "single_bandwidth_cap_after");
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
