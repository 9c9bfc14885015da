#pragma once
// The start-up settings loaders the application object runs while it builds the services.
#include "libs/kernel_app/server/auth/auth_loader.hpp"
#include "libs/kernel_app/server/ca/ca_loader.hpp"
#include "libs/kernel_app/server/decryption/decryption_loader.hpp"
#include "libs/kernel_app/server/network/network_loader.hpp"
