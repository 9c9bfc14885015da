#pragma once
// The certificate files of the start-up settings: the interception CA and the client-certificate authorities.
#include <string>

#include <boost/json/fwd.hpp>

#include "include.core/records/auth_config.hpp"
#include "include.core/records/decryption_config.hpp"
#include "libs/kernel_app/folders.hpp"

namespace kernel {

// Reads the `ca` object of decrypt.json and the CA file it names (empty: <etc>/myca.pem).
network::ca_config load_myca(const std::string& etc, const boost::json::value& ca);

// Reads the `client_ca` object of auth.json; the authorities file may still be missing or empty here.
network::cca_config load_clientca(const br::folders& folders);

}  // namespace kernel

// The CA file's text; an empty path means <etc>/myca.pem. A file that yields nothing is refused.
std::string myca_pem(const std::string& etc, const std::string& path);

// The client authorities' path to use (empty: <etc>/client_auth_ca.pem); a non-empty file must hold a certificate.
std::string clientca_pem(const std::string& etc, const std::string& path);
