// One change to a valid installation, and the text the start-up reports for it.
#include <functional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "include.core/utility/json/place.hpp"
#include "installation.hpp"
#include "pem_maker.hpp"

namespace {

using test_settings::installation;
namespace json = boost::json;

json::object& obj(json::object& o, const char* key) { return o[key].as_object(); }
json::object& user0(installation& i) {
    return obj(i.auth, "local_users_list")["users"].as_array()[0].as_object();
}

struct refusal {
    const char* name;
    std::function<void(installation&)> change;
    std::string text;  // "{etc}" stands for the etc folder
    std::string line = {};  // the line read before the text; none when empty
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

std::string expand(std::string text, const std::string& etc) {
    for (auto pos = text.find("{etc}"); pos != std::string::npos; pos = text.find("{etc}"))
        text.replace(pos, 5, etc);
    return text;
}

// A FIFO beside the etc folder, named "{etc}/../fifo" in the texts: reading it would block.
std::string fifo_in(installation& i) {
    const std::string path = i.folders.etc + "/../fifo";
    ::mkfifo(path.c_str(), 0600);
    return path;
}

const std::string no_access = ", please check if the NETWORK SERVICE has the access rights to read that file";
const std::string no_listeners =
    "cfg::load_network - no network listeners are configured, at least one listener must be enabled in the Admin "
    "UI/Proxy Settings/Network";

void both_disabled(installation& i) {
    obj(i.network, "plain_proxy") = {{"enable", false}};
    obj(i.network, "secure_proxy") = {{"enable", false}};
}

const refusal refusals[] = {
    // network.json
    {"network_missing", [](installation& i) { i.json_text["network.json"] = std::nullopt; },
     "utility::json::read_contents - file not found at {etc}/network.json"},
    {"network_not_json", [](installation& i) { i.json_text["network.json"] = "{\"threads\": 4,}"; },
     "utility::json::read_file - cannot parse contents as json, file: {etc}/network.json",
     "failed in settings file {etc}/network.json at line 1, column 15: syntax error"},
    {"network_array", [](installation& i) { i.json_text["network.json"] = "[]"; }, "not an object"},
    {"threads_string", [](installation& i) { i.network["threads"] = "4"; },
     "{etc}/network.json: \"threads\" must be an integer within signed 32 bits"},
    {"threads_beyond_32_bits", [](installation& i) { i.network["threads"] = 3000000000LL; },
     "{etc}/network.json: \"threads\" must be an integer within signed 32 bits"},
    {"threads_fraction", [](installation& i) { i.network["threads"] = 2.5; },
     "{etc}/network.json: \"threads\" must be an integer within signed 32 bits"},
    {"debugging_missing", [](installation& i) { i.network.erase("debugging"); },
     "{etc}/network.json: \"debugging\" is missing"},
    {"include_not_string", [](installation& i) { obj(i.network, "debugging")["includes"] = {"a", 1}; },
     "{etc}/network.json: \"debugging.includes[1]\" must be a string"},
    {"origin_keep_alive_missing", [](installation& i) { obj(i.network, "origin").erase("keep_alive"); },
     "{etc}/network.json: \"origin.keep_alive\" is missing"},
    {"origin_keep_alive_number", [](installation& i) { obj(i.network, "origin")["keep_alive"] = 1; },
     "{etc}/network.json: \"origin.keep_alive\" must be true or false"},
    {"port_number", [](installation& i) { obj(i.network, "plain_proxy")["port"] = 8080; },
     "{etc}/network.json: \"plain_proxy.port\" must be a string"},
    {"secure_proxy_missing", [](installation& i) { i.network.erase("secure_proxy"); },
     "{etc}/network.json: \"secure_proxy\" is missing"},
    {"secure_certificate_missing", [](installation& i) { obj(i.network, "secure_proxy").erase("certificate"); },
     "{etc}/network.json: \"secure_proxy.certificate\" is missing"},
    {"plain_template_missing", [](installation& i) { i.files["templates/bypass/plain.html"] = std::nullopt; },
     "load_file - file not found at {etc}/templates/bypass/plain.html"},
    {"token_template_missing", [](installation& i) { i.files["templates/bypass/token.html"] = std::nullopt; },
     "load_file - file not found at {etc}/templates/bypass/token.html"},
    {"token_template_empty", [](installation& i) { i.files["templates/bypass/token.html"] = ""; },
     "load_macro - empty file:{etc}/templates/bypass/token.html"},
    {"no_listener", both_disabled, no_listeners},
    // Everything the listeners need is read before the listener count is checked.
    {"no_listener_token_missing",
     [](installation& i) { both_disabled(i); i.files["templates/bypass/token.html"] = std::nullopt; },
     "load_file - file not found at {etc}/templates/bypass/token.html"},
    {"no_listener_bad_decrypt_mode", [](installation& i) { both_disabled(i); i.decrypt["mode"] = 3; },
     "decryption_loader - mode value is unexpected",
     "failed in settings file {etc}/decrypt.json at mode (value 3)"},
    {"no_listener_myca_missing", [](installation& i) { both_disabled(i); i.files["myca.pem"] = std::nullopt; },
     "myca_pem - empty file:{etc}/myca.pem" + no_access,
     "failed in settings file {etc}/myca.pem, which is missing"},
    {"no_listener_bad_auth_mode", [](installation& i) { both_disabled(i); i.auth["mode"] = 7; },
     "auth_loader::load_mode - auth mode is unexpected",
     "failed in settings file {etc}/auth.json at mode (value 7)"},
    {"secure_pem_missing", [](installation& i) { i.files["secure_proxy.pem"] = std::nullopt; },
     "secure_proxy.pem - empty file:{etc}/secure_proxy.pem" + no_access,
     "failed in settings file {etc}/secure_proxy.pem, which is missing"},
    {"secure_pem_named_missing",
     [](installation& i) { obj(i.network, "secure_proxy")["certificate"] = i.folders.etc + "/other.pem"; },
     "secure_proxy.pem - empty file:{etc}/other.pem" + no_access,
     "failed in settings file {etc}/other.pem, which is missing"},
    {"secure_pem_certificate_only",
     [](installation& i) { i.files["secure_proxy.pem"] = test_pem::get().certificate; },
     "load_listener - secure proxy certificate does not contain private key"},
    {"secure_pem_key_only", [](installation& i) { i.files["secure_proxy.pem"] = test_pem::get().rsa_pkcs8; },
     "load_listener - secure proxy certificate does not contain certificate"},
    {"secure_pem_neither", [](installation& i) { i.files["secure_proxy.pem"] = "not a pem file\n"; },
     "load_listener - secure proxy certificate does not contain private key"},
    // Files named by settings are read only when they are regular files, and never beyond 10 MiB.
    {"myca_device", [](installation& i) { obj(i.decrypt, "ca")["pem"] = "/dev/zero"; },
     "myca_pem - empty file:/dev/zero" + no_access,
     "failed in settings file /dev/zero, which cannot be read: it is not a regular file"},
    {"myca_fifo", [](installation& i) { obj(i.decrypt, "ca")["pem"] = fifo_in(i); },
     "myca_pem - empty file:{etc}/../fifo" + no_access,
     "failed in settings file {etc}/../fifo, which cannot be read: it is not a regular file"},
    {"myca_folder", [](installation& i) { obj(i.decrypt, "ca")["pem"] = i.folders.etc; },
     "myca_pem - empty file:{etc}" + no_access,
     "failed in settings file {etc}, which cannot be read: it is not a regular file"},
    {"myca_oversized",
     [](installation& i) { i.files["myca.pem"] = test_pem::get().rsa_pkcs8 + std::string(10485760, '\n'); },
     "myca_pem - file is bigger than 10MB: {etc}/myca.pem"},
    {"secure_pem_fifo", [](installation& i) { obj(i.network, "secure_proxy")["certificate"] = fifo_in(i); },
     "secure_proxy.pem - empty file:{etc}/../fifo" + no_access,
     "failed in settings file {etc}/../fifo, which cannot be read: it is not a regular file"},
    {"secure_pem_device", [](installation& i) { obj(i.network, "secure_proxy")["certificate"] = "/dev/zero"; },
     "secure_proxy.pem - empty file:/dev/zero" + no_access,
     "failed in settings file /dev/zero, which cannot be read: it is not a regular file"},
    {"clientca_fifo", [](installation& i) { obj(i.auth, "client_ca")["pem"] = fifo_in(i); },
     "clientca_pem - not a regular file: {etc}/../fifo"},

    // auth.json
    {"auth_missing", [](installation& i) { i.json_text["auth.json"] = std::nullopt; },
     "utility::json::read_contents - file not found at {etc}/auth.json"},
    {"auth_mode_5", [](installation& i) { i.auth["mode"] = 5; }, "auth_loader::load_mode - auth mode is unexpected",
     "failed in settings file {etc}/auth.json at mode (value 5)"},
    {"auth_mode_negative", [](installation& i) { i.auth["mode"] = -1; },
     "auth_loader::load_mode - auth mode is unexpected",
     "failed in settings file {etc}/auth.json at mode (value -1)"},
    {"auth_mode_missing", [](installation& i) { i.auth.erase("mode"); }, "{etc}/auth.json: \"mode\" is missing"},
    {"active_directory_missing", [](installation& i) { i.auth.erase("active_directory"); },
     "{etc}/auth.json: \"active_directory\" is missing"},
    {"dc_ports_differ", [](installation& i) { obj(i.auth, "active_directory")["dc2port"] = 636; },
     "load_active_directory - dc1port is not the same as dc2port",
     "failed in settings file {etc}/auth.json at active_directory.dc2port (value 636)"},
    {"dc_ports_differ_without_dc2",
     [](installation& i) {
         obj(i.auth, "active_directory")["dc2addr"] = "";
         obj(i.auth, "active_directory")["dc2port"] = 636;
     },
     "load_active_directory - dc1port is not the same as dc2port",
     "failed in settings file {etc}/auth.json at active_directory.dc2port (value 636)"},
    {"bind_pass_missing", [](installation& i) { obj(i.auth, "active_directory").erase("bind_pass"); },
     "{etc}/auth.json: \"active_directory.bind_pass\" is missing"},
    {"bind_pass_number", [](installation& i) { obj(i.auth, "active_directory")["bind_pass"] = 1234; },
     "{etc}/auth.json: \"active_directory.bind_pass\" must be a string"},
    {"enabled_user_without_password", [](installation& i) { user0(i).erase("password"); },
     "{etc}/auth.json: \"local_users_list.users[0].password\" is missing"},
    {"user_not_object", [](installation& i) { obj(i.auth, "local_users_list")["users"] = {"alice"}; },
     "{etc}/auth.json: \"local_users_list.users[0]\" must be an object"},
    {"labels_missing", [](installation& i) { obj(i.auth, "user_labelling").erase("labels"); },
     "{etc}/auth.json: \"user_labelling.labels\" is missing"},
    {"client_ca_missing", [](installation& i) { i.auth.erase("client_ca"); },
     "{etc}/auth.json: \"client_ca\" is missing"},
    {"client_ca_key_only", [](installation& i) { i.files["client_auth_ca.pem"] = test_pem::get().ec_sec1; },
     "clientca_pem is not empty and it does not contain any certificate"},

    // decrypt.json and the CA file
    {"decrypt_missing", [](installation& i) { i.json_text["decrypt.json"] = std::nullopt; },
     "utility::json::read_contents - file not found at {etc}/decrypt.json"},
    {"decrypt_mode_3", [](installation& i) { i.decrypt["mode"] = 3; }, "decryption_loader - mode value is unexpected",
     "failed in settings file {etc}/decrypt.json at mode (value 3)"},
    {"decrypt_mode_checked_first",
     [](installation& i) {
         i.decrypt["mode"] = -1;
         i.decrypt.erase("trusted");
         i.decrypt.erase("ca");
     },
     "decryption_loader - mode value is unexpected",
     "failed in settings file {etc}/decrypt.json at mode (value -1)"},
    {"trusted_number", [](installation& i) { i.decrypt["trusted"] = {"gambling", 23}; },
     "{etc}/decrypt.json: \"trusted[1]\" must be a string"},
    {"targets_missing", [](installation& i) { i.decrypt.erase("targets"); },
     "{etc}/decrypt.json: \"targets\" is missing"},
    {"ca_ttl_string", [](installation& i) { obj(i.decrypt, "ca")["cache_ttl"] = "3600"; },
     "{etc}/decrypt.json: \"ca.cache_ttl\" must be an integer within signed 32 bits"},
    {"myca_missing", [](installation& i) { i.files["myca.pem"] = std::nullopt; },
     "myca_pem - empty file:{etc}/myca.pem" + no_access,
     "failed in settings file {etc}/myca.pem, which is missing"},
    {"myca_named_missing", [](installation& i) { obj(i.decrypt, "ca")["pem"] = i.folders.etc + "/ca/other.pem"; },
     "myca_pem - empty file:{etc}/ca/other.pem" + no_access,
     "failed in settings file {etc}/ca/other.pem, which is missing"},
    {"myca_empty", [](installation& i) { i.files["myca.pem"] = ""; }, "myca_pem - empty file:{etc}/myca.pem" + no_access,
     "failed in settings file {etc}/myca.pem, which is empty"},
    {"myca_ec_key", [](installation& i) { i.files["myca.pem"] = test_pem::get().ec_sec1 + test_pem::get().certificate; },
     "load_listener - file does not contain private key"},
    {"myca_encrypted_key",
     [](installation& i) { i.files["myca.pem"] = test_pem::get().encrypted_pkcs8 + test_pem::get().certificate; },
     "load_listener - file does not contain private key"},
    {"myca_certificate_only", [](installation& i) { i.files["myca.pem"] = test_pem::get().certificate; },
     "load_listener - file does not contain private key"},
    {"myca_key_only", [](installation& i) { i.files["myca.pem"] = test_pem::get().rsa_pkcs1; },
     "load_listener - file does not contain certificate"},
    {"myca_key_without_end_line",
     [](installation& i) {
         std::string key = test_pem::get().rsa_pkcs8;
         key.erase(key.find("-----END"));
         i.files["myca.pem"] = key + test_pem::get().certificate;
     },
     "load_listener - file does not contain private key"},
    {"myca_certificate_without_end_line",
     [](installation& i) {
         std::string cert = test_pem::get().certificate;
         cert.erase(cert.find("-----END"));
         i.files["myca.pem"] = test_pem::get().rsa_pkcs8 + cert;
     },
     "load_listener - file does not contain certificate"},
};

class Refusal : public ::testing::TestWithParam<refusal> {};

TEST_P(Refusal, IsReportedWithItsText) {
    installation inst;
    GetParam().change(inst);
    inst.write();

    // Warnings of the load go to a captured log, which must hold no secret either.
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));

    std::string what, line;
    try {
        inst.load_all();
    } catch (const std::exception& e) {
        what = e.what();
        line = utility::json::failure_line(e);
    }
    spdlog::set_default_logger(previous);

    EXPECT_EQ(what, expand(GetParam().text, inst.folders.etc));
    EXPECT_EQ(line, expand(GetParam().line, inst.folders.etc));
    EXPECT_EQ(line.find("/usr/"), std::string::npos);
    for (const std::string& secret :
         {std::string(test_settings::user_password), std::string(test_settings::bind_password),
          test_settings::secret_marker_of(test_pem::get().rsa_pkcs8),
          test_settings::secret_marker_of(test_pem::get().ec_sec1)}) {
        EXPECT_EQ(what.find(secret), std::string::npos);
        EXPECT_EQ(log.str().find(secret), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(OneChange, Refusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
