#include "libs.core/av/server/server.hpp"

namespace av {

namespace {

class idle_server final : public server {};

}  // namespace

std::shared_ptr<server> server_factory::construct() { return std::make_shared<idle_server>(); }

}  // namespace av
