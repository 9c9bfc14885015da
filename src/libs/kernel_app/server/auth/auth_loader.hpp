#pragma once
// auth.json: the local users and address labels of the verifiers, and the directory settings.
#include "include.core/records/auth_config.hpp"
#include "libs/kernel_app/folders.hpp"

namespace kernel::settings { class node; }

namespace kernel {

class auth_loader {
public:
    explicit auth_loader(br::folders folders) : folders_(std::move(folders)) {}
    auth::verifier_config load();

private:
    static void load_local_users(auth::verifier_config& config, const settings::node& value);
    static void load_user_labels(auth::verifier_config& config, const settings::node& value);

    br::folders folders_;
};

}  // namespace kernel

class ldap_loader {
public:
    explicit ldap_loader(br::folders folders) : folders_(std::move(folders)) {}
    ldap1::options load();

private:
    static void load_active_directory(ldap1::options& options, const kernel::settings::node& value);

    br::folders folders_;
};
