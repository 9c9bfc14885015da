#include <iostream>

#include "libs.core/cats/checker_exe/tagprobe.hpp"

int main(int argc, char** argv) { return cats::checker::run(argc, argv, std::cout, std::cerr); }
