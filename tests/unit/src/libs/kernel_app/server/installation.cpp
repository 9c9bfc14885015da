#include "installation.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pem_maker.hpp"

namespace test_settings {

namespace fs = std::filesystem;

installation::installation() {
    std::string tmpl = (fs::temp_directory_path() / "ostrany-settings-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "var");
    folders.bin = (root / "bin").string();
    folders.etc = (root / "etc").string();
    folders.var = (root / "var").string();

    network = boost::json::parse(R"({
        "threads": 4,
        "debugging": {"flags": 0, "includes": [], "excludes": []},
        "origin": {"parallel_n": 2, "cipher_list": "", "cipher_suits": "", "verify": "winstore",
                   "min_proto": "no_sslv3", "keep_alive": true, "allow_legacy": false},
        "plain_proxy": {"enable": true, "address": "127.0.0.1", "port": "3128"},
        "secure_proxy": {"enable": true, "address": "127.0.0.1", "port": "3129", "certificate": ""},
        "client": {"enable_limits": true, "total_connections_max": 50000, "single_connections_max": 5000,
                   "single_connections_per_sec": 100, "single_bandwidth_per_sec": 125000000,
                   "single_bandwidth_cap_after": 0}
    })").as_object();

    auth = boost::json::parse(R"({
        "mode": 1,
        "local_users_list": {"cache_enable": true, "cache_ttl": 7200,
                             "users": [{"enable": true, "name": "alice", "password": ""}]},
        "user_labelling": {"labels": [{"enable": true, "label": "bob", "ipaddr": "10.0.0.2"}]},
        "active_directory": {"search_cache_time": 28800, "search_timeout": 10, "dc1addr": "dc1.example.test",
                             "dc1port": 389, "dc2addr": "dc2.example.test", "dc2port": 389, "bind_type": 1,
                             "bind_user": "svc@example.test", "bind_pass": "", "base_dn": "dc=example,dc=test"},
        "client_ca": {"username": 0, "pem": ""}
    })").as_object();
    auth["local_users_list"].as_object()["users"].as_array()[0].as_object()["password"] = user_password;
    auth["active_directory"].as_object()["bind_pass"] = bind_password;

    decrypt = boost::json::parse(R"({
        "mode": 2,
        "trusted": ["banking_insurance_finance", "health_medicine_fitness"],
        "targets": ["intercept.example.test"],
        "ca": {"cache_enable": true, "cache_ttl": 3600, "pem": ""}
    })").as_object();

    const auto& pem = test_pem::get();
    files["templates/bypass/plain.html"] = "<a href=\"{{BYPASS_URL}}\">continue</a>";
    files["templates/bypass/token.html"] = "<form>token</form>";
    files["myca.pem"] = pem.rsa_pkcs8 + pem.certificate;
    files["secure_proxy.pem"] = pem.ec_sec1 + pem.certificate;
}

installation::~installation() {
    std::error_code ec;
    fs::remove_all(root, ec);
}

namespace {
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace

void installation::write() const {
    const fs::path etc = folders.etc;
    const std::map<std::string, const boost::json::object*> objects{
        {"network.json", &network}, {"auth.json", &auth}, {"decrypt.json", &decrypt}};
    for (const auto& [name, object] : objects) {
        std::error_code ec;
        fs::remove(etc / name, ec);
        const auto replaced = json_text.find(name);
        if (replaced == json_text.end()) put(etc / name, boost::json::serialize(*object));
        else if (replaced->second) put(etc / name, *replaced->second);
    }
    for (const auto& [name, text] : files) {
        std::error_code ec;
        fs::remove(etc / name, ec);
        if (text) put(etc / name, *text);
    }
}

network::server_config installation::load_all() const {
    ldap_loader(folders).load();
    kernel::auth_loader(folders).load();
    return kernel::network_loader(folders).load();
}

std::string secret_marker_of(const std::string& pem) {
    // A line from the middle of the base64 body: no legitimate text would hold it.
    const auto first = pem.find('\n');
    const auto second = pem.find('\n', first + 1);
    return pem.substr(first + 1, second - first - 1);
}

}  // namespace test_settings
