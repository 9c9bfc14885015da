#include "libs/crypto_ca/tls_parser.hpp"

namespace crypto::tls {

std::vector<std::uint8_t> parser1::parse(std::string_view) { return {0}; }

std::shared_ptr<parser> parser_factory::construct() { return std::make_shared<parser1>(); }

}  // namespace crypto::tls
