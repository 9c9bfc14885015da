#include "libs.core/av/updater_exe/updater.hpp"

int main(int argc, char** argv) { return av::updater_exe::main_entry(argc, argv); }
