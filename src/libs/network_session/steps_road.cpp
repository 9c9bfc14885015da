#include "libs/network_session/session.hpp"
#include "libs/network_session/steps.hpp"

// The steps into the road states: each gives its state the parts it uses.
namespace network::steps {

}  // namespace network::steps
