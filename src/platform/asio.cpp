// Boost.Asio is compiled once here (separate compilation) so its bulk is not rebuilt in every unit.
#include <boost/asio/impl/src.hpp>
