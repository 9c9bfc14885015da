#pragma once
// Where the geo-IP country tables live below var/spool. The definition updater writes them there and
// the proxy's engines configuration looks for them there, so both take the names from this header.
#include <string_view>

namespace geoip::spool {

// var/spool/<module>/<provider>/<table>
inline constexpr std::string_view module = "geoip";
// One fixed folder named after the data provider.
inline constexpr std::string_view provider = "ip2location";
inline constexpr std::string_view table_v4 = "db/ip4/IP2LOCATION-LITE-DB1.CSV";
inline constexpr std::string_view table_v6 = "db/ip6/IP2LOCATION-LITE-DB1.IPV6.CSV";

}  // namespace geoip::spool
