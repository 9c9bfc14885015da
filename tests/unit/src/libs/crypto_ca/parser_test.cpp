#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/crypto_ca/tls_parser.hpp"

namespace {

TEST(GreetingParser, AnyFirstBytesGiveOneRecord) {
    const std::string hello("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);
    for (const std::string& bytes : {std::string(), std::string("\x16", 1), std::string("GET / HTTP/1.1\r\n\r\n"),
                                     hello, std::string(70000, '\xff')}) {
        auto parser = crypto::tls::parser_factory::construct();
        EXPECT_EQ(parser->parse(bytes), std::vector<std::uint8_t>{0}) << bytes.size() << " bytes";
    }
}

}  // namespace
