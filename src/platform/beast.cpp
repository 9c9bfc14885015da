// Boost.Beast's non-template parts (the HTTP parser among them), compiled once here (separate compilation)
// rather than in every unit that includes Beast.
#include <boost/beast/src.hpp>
