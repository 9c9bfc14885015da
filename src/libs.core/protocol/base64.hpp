#pragma once
// Base64 lives with the shared text helpers; this name stays for the units that still include it here.
#include "include.core/utility/text/base64.hpp"
