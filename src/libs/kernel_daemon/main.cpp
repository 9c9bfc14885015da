#include "libs/kernel_daemon/daemon.hpp"

int main(int argc, char** argv) { return kernel_daemon::main_entry(argc, argv); }
