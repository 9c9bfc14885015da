#include "services/updates/runners/geoip.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "include.core/geoip/provider.hpp"
#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/updates/runners/download.hpp"
#include "services/updates/runners/indexed_db.hpp"
#include "services/updates/runners/state.hpp"
#include "services/utility/csv.hpp"
#include "services/utility/http.hpp"
#include "services/utility/json_record.hpp"

namespace runners {

namespace {

struct GeoIpConfigHalvane {
    std::string Key;
    template <class V> void visit(V& v) { v("ip2location_api_key", Key); }
};

struct GeoIpConfigOstranyRoot {
    std::string Key;
    template <class V> void visit(V& v) { v("apikey", Key); }
};

utility::error country_code(const std::string& code) {
    if (code.size() > 1 || code == "-") return {};
    utility::logf("unable to parse 'country code' in line '{}'", code);
    return utility::error("wrong country code '" + code + "'");
}

GeoIpTable table(const config::Data& data, const char* kind, std::string_view rel) {
    const std::string name(std::filesystem::path(rel).filename().string());
    return GeoIpTable{kind, name,
                      data.DataDir + "/var/spool/" + std::string(geoip::spool::module) + "/" +
                          std::string(geoip::spool::provider) + "/" + std::string(rel)};
}

}  // namespace

utility::error ValidateGeoRecord4(const std::vector<std::string>& record) {
    if (auto e = parse_int64(record[0])) {
        utility::logf("unable to parse 'from' in column '{}'", record[0]);
        return e;
    }
    if (auto e = parse_int64(record[1])) {
        utility::logf("unable to parse 'to' in column '{}'", record[1]);
        return e;
    }
    return country_code(record[2]);
}

utility::error ValidateGeoRecord6(const std::vector<std::string>& record) { return country_code(record[2]); }

utility::error GeoIpVerifier::Verify(const std::string& kind, const std::string& path) const {
    utility::logf("verifying definition files by reading records from {} ...", path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        utility::logf("unable to open CSV file '{}'", path);
        return utility::os_error("open", path, errno);
    }
    // Records are checked as they are read: the file is never held whole.
    const auto validate = kind == "DB1LITECSV" ? ValidateGeoRecord4 : ValidateGeoRecord6;
    utility::csv_reader reader(in);
    std::vector<std::string> record;
    std::size_t count = 0;
    for (; reader.next(record); ++count) {
        if (record.size() < 4) {
            return utility::error("record has less than 4 fileds, CSV is not valid '" + fields_text(record) + "'");
        }
        if (auto e = validate(record)) {
            utility::logf("record {} is not valid '{}', error: {}", count, fields_text(record), e.text());
            return e;
        }
    }
    if (reader.error() || in.bad()) {
        utility::logf("unable to parse CSV file '{}'", path);
        return reader.error() ? reader.error() : utility::os_error("read", path, errno);
    }
    utility::logf("verified {} records in CSV file '{}'", count, path);
    return {};
}

utility::error GeoIpTable::Retrieve(const std::string& token, bool& replaced, bool& checked) const {
    replaced = checked = false;
    const auto state = GetState(csvPath);
    if (!is_due(state, 24)) return {};
    checked = true;
    const std::string folder = std::filesystem::path(csvPath).parent_path().string();
    if (!utility::folder_exists(folder)) {
        // With its parents: a fresh installation has none of the provider's folders yet.
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return utility::os_error("mkdir", folder, ec.value());
    }
    const char* base = std::getenv("MERVOSS_TESMARQ_UPDATER_GEOIPURL");
    const std::string service = base && *base ? trim_blanks(base) : std::string(geoip_service);
    const std::string source = service + "/download/?token=" + utility::http::escape_query_value(token) + "&file=" + utility::http::escape_query_value(kind);
    const std::string archive = csvPath + ".zip";
    if (auto e = Downloader().Download(source, archive)) return e;

    const std::string temp = folder + "/temp";
    if (auto e = utility::recreate_folder(temp)) return e;
    if (auto e = Unpacker().Unpack(temp, archive)) {
        // What the refused archive unpacked, and the archive itself, leave the disk at once.
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
        ::unlink(archive.c_str());
        return e;
    }
    const std::string fresh = temp + "/" + csvName;
    if (auto e = GeoIpVerifier().Verify(kind, fresh)) return e;

    return install_if_changed(fresh, csvPath, state, replaced);
}

GeoIpTable CreateGeoIpRetriever4(const config::Data& data) {
    return table(data, "DB1LITECSV", geoip::spool::table_v4);
}

GeoIpTable CreateGeoIpRetriever6(const config::Data& data) {
    return table(data, "DB1LITECSVIPV6", geoip::spool::table_v6);
}

std::string getGeoipAuthToken(const config::Data& data) {
    std::string token;
    if (data.Product == "halvane") {
        GeoIpConfigHalvane settings;
        (void)utility::Deserialize(data.DataDir + "/etc/tessoly/geoip.json", settings);
        token = settings.Key;
    } else {
        GeoIpConfigOstranyRoot settings;
        (void)utility::Deserialize(data.DataDir + "/etc/geoip.json", settings);
        token = settings.Key;
    }
    const char* env = std::getenv("MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN");
    if (env && *env) token = trim_blanks(env);
    if (token.empty())
        utility::logf("warning: authentication token to download database from {} is empty", geoip_site_name);
    return token;
}

GeoIpRetriever::GeoIpRetriever(const config::Data& data)
    : Module("geoip", data.params.runners.GeoIp.Enable),
      data_(data),
      g4_(CreateGeoIpRetriever4(data)),
      g6_(CreateGeoIpRetriever6(data)) {}

Outcome GeoIpRetriever::retrieve_enabled() {
    const std::string token = getGeoipAuthToken(data_);
    if (token.empty()) return Outcome{failed, utility::error("authentication token is empty"), false};
    bool any = false, checked = false;
    const std::pair<const GeoIpTable*, const char*> tables[] = {{&g4_, "geoip_v4"}, {&g6_, "geoip_v6"}};
    for (const auto& [t, name] : tables) {
        bool replaced = false, due = false;
        if (auto e = t->Retrieve(token, replaced, due)) {
            utility::logf("warning: ignoring failed {} update, error: {}", name, e.text());
        }
        any = any || replaced;
        checked = checked || due;
    }
    if (any) return Outcome{need_reload, {}, false};
    return Outcome{up_to_date, {}, !checked};
}

std::unique_ptr<Module> CreateGeoIpRetriever(const config::Data& data) { return std::make_unique<GeoIpRetriever>(data); }

}  // namespace runners
