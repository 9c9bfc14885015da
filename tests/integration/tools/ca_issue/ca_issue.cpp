// ca_issue fake <ca-file> <host> <out-prefix>
// ca_issue imitate <ca-file> <origin-certificate-pem> <out-prefix>
// Builds an authority from a CA file (key and certificate in one text, as the listener passes it),
// issues one site certificate and writes <out-prefix>.key and <out-prefix>.crt.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "libs/crypto_ca/ca.hpp"

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: ca_issue fake|imitate <ca-file> <host|origin.pem> <out-prefix>\n";
        return 2;
    }
    try {
        const std::string mode = argv[1];
        const std::string ca_text = read(argv[2]);
        auto ca = crypto::ca_factory::construct({true, 3600}, ca_text, ca_text);
        crypto::ca::result made;
        if (mode == "fake") {
            made = ca->fake(argv[3]);
        } else if (mode == "imitate") {
            const std::string origin = read(argv[3]);
            made = ca->imitate_pem(origin);
            // A second imitation of the same certificate comes from the cache.
            if (!ca->imitate_pem(origin).cached) throw std::runtime_error("second imitation was not cached");
        } else {
            std::cerr << "unknown mode " << mode << "\n";
            return 2;
        }
        write(std::string(argv[4]) + ".key", made.key);
        write(std::string(argv[4]) + ".crt", made.cert);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Fatal error: " << e.what() << "\n";
        return 1;
    }
}
