#include <iostream>

#include "libs.core/hash/validator/siftcheck.hpp"

int main(int argc, char** argv) { return hash::validator::run(argc, argv, std::cerr); }
