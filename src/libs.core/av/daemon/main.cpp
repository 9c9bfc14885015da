#include "libs.core/av/daemon/daemon.hpp"

int main(int argc, char** argv) { return av::daemon::main_entry(argc, argv); }
