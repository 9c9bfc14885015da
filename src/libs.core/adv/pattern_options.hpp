#pragma once
// How every acl pattern is compiled: case-sensitive, bytes read as bytes (the grammar reads narrow text
// that way, and a byte that is no UTF-8 must not make "." miss and let a request slip past a rule).
#include <re2/re2.h>

namespace adv {

RE2::Options pattern_options();

}  // namespace adv
