#pragma once
// The HTTP protocol code in one include.
#include "include.core/records/http_headers.hpp"
#include "include.core/records/request.hpp"
#include "include.core/utility/text/base64.hpp"
#include "libs.core/protocol/chunks.hpp"
#include "libs.core/protocol/content.hpp"
#include "libs.core/protocol/factory.hpp"
#include "libs.core/protocol/target.hpp"
