// Standard input to standard output through text_classifier::descramble, which is its own inverse:
// readable definitions become the scrambled files the classifier loads.
#include <iostream>
#include <iterator>
#include <string>

#include "libs.core/text_classifier/definitions.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    const std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const std::string out = text_classifier::descramble(in);
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    return std::cout.good() ? 0 : 1;
}
