#pragma once
// Certificates made at test time: an authority, and leaf certificates it signs (EC P-256).
#include <string>

namespace ostrany::test {

struct issued {
    std::string key;          // PEM private key
    std::string certificate;  // PEM certificate
    std::string both() const { return key + certificate; }
};

// A self-signed authority with the given common name.
issued make_authority(const std::string& common_name);
// An intermediate authority signed by `authority`.
issued make_intermediate(const issued& authority, const std::string& common_name);
// A leaf for `common_name` signed by `authority`; `client` selects clientAuth instead of serverAuth.
issued make_leaf(const issued& authority, const std::string& common_name, bool client);

}  // namespace ostrany::test
