#pragma once
// The OpenLDAP connection of one look-up on one controller: opened, configured and bound (SASL GSSAPI),
// searched for each group, unbound when it is dropped.
#include <memory>

#include "libs.core/ldap/resolver.hpp"

namespace protocol::ldap {

// Connect, bind and search each give up after this long.
inline constexpr int timeout_seconds = 5;

std::shared_ptr<ldap1::iconnection> connection_factory(const ldap1::server& settings);

}  // namespace protocol::ldap
