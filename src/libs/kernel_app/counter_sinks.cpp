#include "libs/kernel_app/counter_sinks.hpp"

#include <memory>

#include "libs/crypto_ca/counters.hpp"
#include "libs/network_origin/counters.hpp"
#include "libs/perf/counters.hpp"

namespace kernel_app {

namespace {

class ca_sink final : public crypto::counters::sink {
public:
    void certificate_imitated(std::chrono::microseconds elapsed) override {
        perf::ca::certificate_imitated(static_cast<std::uint64_t>(elapsed.count()) / 1000);
    }
    void certificate_faked(std::chrono::microseconds elapsed) override {
        perf::ca::certificate_faked(static_cast<std::uint64_t>(elapsed.count()) / 1000);
    }
    void cache_size(std::uint32_t n) override { perf::ca::cache_size(n); }
    void faked_cache_size(std::uint32_t n) override { perf::ca::faked_cache_size(n); }
};

class origin_sink final : public network::origin::counter_sink {
public:
    void plain_connection_opened() override { perf::origin::plain_connection_opened(); }
    void plain_connection_closed() override { perf::origin::plain_connection_closed(); }
    void secure_connection_opened() override { perf::origin::secure_connection_opened(); }
    void secure_connection_closed() override { perf::origin::secure_connection_closed(); }
    void bytes_read(std::uint64_t n) override { perf::origin::bytes_read(n); }
    void bytes_written(std::uint64_t n) override { perf::origin::bytes_written(n); }
};

// Lives for the whole process: origin connections may still be closing when the application goes.
origin_sink the_origin_sink;

}  // namespace

void install_counter_sinks() {
    crypto::counters::install(std::make_shared<ca_sink>());
    network::origin::install_counter_sink(&the_origin_sink);
}

void remove_counter_sinks() {
    crypto::counters::install(nullptr);
    network::origin::install_counter_sink(nullptr);
}

}  // namespace kernel_app
