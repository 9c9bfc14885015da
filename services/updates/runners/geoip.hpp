#pragma once
// The geo-IP country tables (IP2Location LITE DB1, IPv4 and IPv6), each downloaded at most once a day
// as a zip archive from the provider's download service, unpacked, checked record by record and
// swapped in when its content changed.
#include <memory>
#include <string>
#include <vector>

#include "services/updates/config/config.hpp"
#include "services/updates/runners/module.hpp"
#include "services/updates/runners/retriever.hpp"

namespace runners {

// The provider's download service; MERVOSS_TESMARQ_UPDATER_GEOIPURL replaces it (tests).
inline constexpr const char* geoip_service = "https://www.ip2location.com";
inline constexpr const char* geoip_site_name = "www.ip2location.com";

// Records of at least four fields: the range's first and last address and its country code.
class GeoIpVerifier final : public Verifier {
public:
    utility::error Verify(const std::string& kind, const std::string& path) const override;
};

// One record's checks: IPv4 ranges are decimal numbers, every country code is two letters or "-".
utility::error ValidateGeoRecord4(const std::vector<std::string>& record);
utility::error ValidateGeoRecord6(const std::vector<std::string>& record);

struct GeoIpTable {
    std::string kind;     // the provider's database code
    std::string csvName;  // the file inside the archive
    std::string csvPath;  // the installed table

    // replaced tells whether the table was, checked whether it was due.
    utility::error Retrieve(const std::string& token, bool& replaced, bool& checked) const;
};

GeoIpTable CreateGeoIpRetriever4(const config::Data& data);
GeoIpTable CreateGeoIpRetriever6(const config::Data& data);

// The token of the edition's settings file, replaced by MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN.
std::string getGeoipAuthToken(const config::Data& data);

class GeoIpRetriever final : public Module {
public:
    explicit GeoIpRetriever(const config::Data& data);

protected:
    Outcome retrieve_enabled() override;

private:
    const config::Data& data_;
    GeoIpTable g4_, g6_;
};

std::unique_ptr<Module> CreateGeoIpRetriever(const config::Data& data);

}  // namespace runners
