#include "include.core/utility/uuid/random_uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace utility {

std::string random_uuid_string() {
    // Each call reads the system's random source, so no generator state is shared between threads.
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

}  // namespace utility
