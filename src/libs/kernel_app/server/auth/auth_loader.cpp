#include "libs/kernel_app/server/auth/auth_loader.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>


#include "libs/kernel_app/server/settings.hpp"

namespace kernel {

namespace {

// The stored form is 64 bytes of PBKDF2 output in strict base64: 86 characters, the last of them
// carrying 2 bits, and "==".
bool is_stored_digest(const std::string& text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() != 88 || text.compare(86, 2, "==") != 0) return false;
    for (std::size_t i = 0; i < 86; ++i)
        if (alphabet.find(text[i]) == std::string_view::npos) return false;
    return alphabet.find(text[85]) % 16 == 0;
}

}  // namespace

auth::verifier_config auth_loader::load() {
    const auto file = settings::load(folders_.etc, "auth.json");
    auth::verifier_config config;
    load_local_users(config, file.root().at("local_users_list"));
    load_user_labels(config, file.root().at("user_labelling"));
    return config;
}

void auth_loader::load_local_users(auth::verifier_config& config, const settings::node& value) {
    config.cache_enable = value.at("cache_enable").boolean();
    config.cache_ttl = value.at("cache_ttl").int32();
    for (const auto& user : value.at("users").elements()) {
        if (!user.at("enable").boolean()) continue;  // a disabled entry needs no other key
        auto name = user.at("name").string();
        auto password = user.at("password").string();
        if (name.empty() || password.empty()) continue;
        // A password written as typed would refuse the user for ever without a word; the text itself is
        // never logged.
        if (!is_stored_digest(password))
            spdlog::warn("auth.json: the password of local user \"{}\" is not a stored digest (the 88 characters "
                         "that ostrany-password prints), so this user cannot sign in",
                         name);
        config.users[std::move(name)] = std::move(password);  // a later entry of the same name wins
    }
}

void auth_loader::load_user_labels(auth::verifier_config& config, const settings::node& value) {
    for (const auto& entry : value.at("labels").elements()) {
        if (!entry.at("enable").boolean()) continue;
        auto label = entry.at("label").string();
        auto address = entry.at("ipaddr").string();
        if (label.empty() || address.empty()) continue;
        config.labels[std::move(address)] = std::move(label);  // a later entry of the same address wins
    }
}

}  // namespace kernel

ldap1::options ldap_loader::load() {
    const auto file = kernel::settings::load(folders_.etc, "auth.json");
    ldap1::options options;
    load_active_directory(options, file.root().at("active_directory"));
    return options;
}

void ldap_loader::load_active_directory(ldap1::options& options, const kernel::settings::node& value) {
    options.search_cache_time = value.at("search_cache_time").int32();

    // Compared unsigned: a negative time-out is as unusable as a huge one.
    const auto timeout = static_cast<std::uint32_t>(value.at("search_timeout").int32());
    const std::int64_t search_timeout = timeout == 0 ? 10 : (timeout > 60 ? 60 : timeout);
    options.dc1.search_timeout = search_timeout;
    options.dc2.search_timeout = search_timeout;

    options.dc1.address = value.at("dc1addr").string();
    options.dc1.port = value.at("dc1port").int32();
    options.dc2.address = value.at("dc2addr").string();
    const auto dc2port = value.at("dc2port");
    options.dc2.port = dc2port.int32();
    if (options.dc1.port != options.dc2.port) dc2port.refuse("load_active_directory - dc1port is not the same as dc2port");

    if (value.at("bind_type").int32() != 0) {
        options.bind_user = value.at("bind_user").string();
        options.bind_pass = value.at("bind_pass").string();
    }
    options.base_dn = value.at("base_dn").string();
    options.connection_type = 0;
}
