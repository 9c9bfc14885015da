// The checks of the updater's modules on their own: the name rules, the trusted-CA bundle, the
// category CSV files and their packed form, the geo-IP records and the application definitions.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "services/updates/runners/blocklists.hpp"
#include "services/updates/runners/categories.hpp"
#include "services/updates/runners/definitions.hpp"
#include "services/updates/runners/geoip.hpp"
#include "services/updates/runners/names.hpp"
#include "temp_tree.hpp"
#include "updates/capture_log.hpp"

namespace {

TEST(UpdaterNames, PlainNames) {
    const struct {
        const char* name;
        bool plain;       // id and format
        bool file_name;   // names of an index
    } cases[] = {
        {"easylist", true, true},      {"ccadb.pem", true, true},    {"IP2-lite_v1", true, true},
        {"xn--p1ai", true, true},      {"", false, false},           {".", false, false},
        {"..", false, false},          {"...", true, true},          {"../x", false, false},
        {"a/b", false, false},         {"a\\b", false, false},       {"c:x", false, false},
        {"a b", false, true},          {"list+1", false, true},      {"/abs", false, false},
        {"caf\xc3\xa9", false, true},  {"tab\there", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runners::plain_name(c.name), c.plain) << c.name;
        EXPECT_EQ(runners::plain_file_name(c.name), c.file_name) << c.name;
    }
    EXPECT_FALSE(runners::plain_file_name(std::string("a\0b", 3)));
    EXPECT_FALSE(runners::plain_name(std::string("a\0b", 3)));
}

TEST(UpdaterNames, SpoolFoldersOfOtherModules) {
    for (const char* kept : {"adblock", "privacy", "apps", "categories", "categories_custom", "categories_manual",
                             "categories_ai", "iwf", "ctiru", "geoip", "safe_browsing", "clamav", "iwf.temp",
                             "categories.bak", "clamav.temp", "adult"}) {
        EXPECT_TRUE(runners::reserved_spool_name(kept)) << kept;
    }
    for (const char* free : {"ccadb", "ccadb_intermediate", "IWF", "iwf2", "iwf.old", ".temp", "bak", "xiwf"}) {
        EXPECT_FALSE(runners::reserved_spool_name(free)) << free;
    }
}

// A fresh self-signed certificate and its key, as PEM texts.
struct Pem {
    std::string certificate, key;
};

Pem make_certificate() {
    Pem out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test ca"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    auto text = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return s;
    };
    out.certificate = text([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.key = text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::string block(const std::string& type, const std::string& base64 = "AAECAwQFBgcICQ==") {
    return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

class UpdaterFiles : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& content) {
        return tree_.write(name, content);
    }
    std::string path(const std::string& name) const { return tree_.path(name); }
    services_test::temp_tree tree_;
};

TEST_F(UpdaterFiles, TrustedCaBundleBlocks) {
    const Pem a = make_certificate(), b = make_certificate();
    const std::string pool_error =
        "cannot verify certificates of definition 'ccadb.pem': none of them could be added to a certificate pool";
    const struct {
        const char* name;
        std::string content;
        std::string error;
    } cases[] = {
        {"two certificates with text between", "Issuer: test\n" + a.certificate + "\n# next\n" + b.certificate, ""},
        {"a certificate and its key", a.certificate + a.key, "private key found in ccadb: PRIVATE KEY"},
        {"an encrypted key", a.certificate + block("ENCRYPTED PRIVATE KEY"),
         "private key found in ccadb: ENCRYPTED PRIVATE KEY"},
        {"an RSA key block", a.certificate + block("RSA PRIVATE KEY"), "unknown block type: RSA PRIVATE KEY"},
        {"a revocation list after certificates", a.certificate + b.certificate + block("X509 CRL"),
         "unknown block type: X509 CRL"},
        {"a certificate block that is not one", a.certificate + block("CERTIFICATE"), "x509: cannot parse certificate"},
        {"empty", "", pool_error},
        {"only a key", a.key, pool_error},
        {"only text", "no blocks here\n", pool_error},
    };
    for (const auto& c : cases) {
        updates_test::capture_log log;
        const auto e = runners::CcaDbVerifier().Verify("ccadb.pem", file("bundle.pem", c.content));
        const auto lines = log.lines();
        if (c.error.empty()) {
            EXPECT_FALSE(e) << c.name << ": " << e.text();
        } else {
            ASSERT_TRUE(e) << c.name;
            EXPECT_EQ(e.text().substr(0, c.error.size()), c.error) << c.name;
        }
        // The key's body is never shown.
        for (const auto& l : lines) EXPECT_EQ(l.find(a.key.substr(28, 40)), std::string::npos) << l;
    }
}

TEST_F(UpdaterFiles, CategoryCsvFiles) {
    const struct {
        const char* content;
        const char* error;  // after the path, "" when valid
    } cases[] = {
        {"name,categories\nexample.com,4\nx.com,-9223372036854775808\n", ""},
        {"name,categories\r\n\r\nexample.com,+4\r\n", ""},
        {"", ""},
        {"name,categories,extra\nexample.com,4,1\n", " does not contain two items [name categories extra]"},
        {"name,categories\nexample.com,4,9\n", ": record on line 2: wrong number of fields (3 instead of 2)"},
        {"name,categories\nexample.com,12a\n", " as int64, error: parsing \"12a\": invalid syntax"},
        {"name,categories\nexample.com,\n", " as int64, error: parsing \"\": invalid syntax"},
        {"name,categories\nexample.com,9223372036854775808\n", " as int64, error: parsing \"9223372036854775808\": "
                                                                "value out of range"},
        {"name,categories\nexample.com,+-4\n", " as int64, error: parsing \"+-4\": invalid syntax"},
        {"name,categories\n\"example.com,4\n", ": parse error on line 2, column 1: quoted field is not closed"},
    };
    for (const auto& c : cases) {
        const std::string path = file("com.csv", c.content);
        const auto e = runners::verifyCsvFile(path);
        if (!*c.error) {
            EXPECT_FALSE(e) << c.content << ": " << e.text();
            continue;
        }
        ASSERT_TRUE(e) << c.content;
        EXPECT_NE(e.text().find(path), std::string::npos) << e.text();
        EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    }
    EXPECT_EQ(runners::verifyCsvFile(path("missing.csv")).text().substr(0, 20), "failed to open file ");
}

TEST_F(UpdaterFiles, PackedCsvFiles) {
    const std::string csv = "name,categories\nexample.com,4\n";
    std::string packed(compressBound(csv.size()), '\0');
    uLongf n = packed.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(csv.data()),
                       csv.size()),
              Z_OK);
    packed.resize(n);
    std::string bad_sum = packed;
    bad_sum.back() ^= 1;
    const struct {
        const char* name;
        std::string content;
        const char* error;
    } cases[] = {
        {"whole", packed, ""},
        {"cut short", packed.substr(0, packed.size() - 5), "failed to decompress data: unexpected EOF"},
        {"wrong stream checksum", bad_sum, "failed to decompress data: zlib: "},
        {"not zlib", "plain text", "failed to create zlib reader: zlib: invalid header"},
        {"empty", "", "failed to create zlib reader: zlib: invalid header"},
    };
    for (const auto& c : cases) {
        const std::string out = path("com.csv");
        const auto e = runners::unpackFile(file("com.pack", c.content), out);
        if (!*c.error) {
            ASSERT_FALSE(e) << c.name << ": " << e.text();
            std::ifstream in(out, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), csv);
            continue;
        }
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e.text().substr(0, std::string(c.error).size()), c.error) << c.name << ": " << e.text();
    }
    EXPECT_EQ(runners::unpackFile(path("missing.pack"), path("x.csv")).text().substr(0, 27),
              "failed to open source file:");
}

TEST_F(UpdaterFiles, APackInflatesToTheCapAtMostAndAFailureLeavesNoFile) {
    // Zeros pack about a thousand to one: 4 MiB become some 4 KiB, whatever sizes anyone claims.
    const std::string zeros(4 << 20, '\0');
    std::string packed(compressBound(zeros.size()), '\0');
    uLongf n = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(zeros.data()),
                        zeros.size(), 9),
              Z_OK);
    packed.resize(n);
    ASSERT_LT(packed.size(), 16384u);
    const std::string pack = file("com.pack", packed);
    const std::string out = path("com.csv");
    const auto e = runners::unpackFile(pack, out, 1 << 20);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "failed to decompress data: it inflates to more than 1048576 bytes");
    EXPECT_FALSE(std::filesystem::exists(out));
    // Exactly at the cap is fine.
    ASSERT_FALSE(runners::unpackFile(pack, out, zeros.size()));
    EXPECT_EQ(std::filesystem::file_size(out), zeros.size());
    // A stream cut short leaves no file either.
    EXPECT_TRUE(runners::unpackFile(file("cut.pack", packed.substr(0, packed.size() / 2)), out));
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(UpdaterGeoRecords, Validators) {
    using R = std::vector<std::string>;
    const struct {
        R record;
        const char* v4;  // error of the IPv4 check, "" when valid
        const char* v6;
    } cases[] = {
        {{"0", "16777215", "-", "-"}, "", ""},
        {{"16777216", "16777471", "US", "United States"}, "", ""},
        {{"-5", "+7", "AU", "x"}, "", ""},
        {{"1.2.3.4", "5", "US", "x"}, "parsing \"1.2.3.4\": invalid syntax", ""},
        {{"1", "2a", "US", "x"}, "parsing \"2a\": invalid syntax", ""},
        {{"1", "99999999999999999999", "US", "x"}, "parsing \"99999999999999999999\": value out of range", ""},
        {{"1", "2", "X", "x"}, "wrong country code 'X'", "wrong country code 'X'"},
        {{"1", "2", "", "x"}, "wrong country code ''", "wrong country code ''"},
        {{"2001:db8::", "2001:db8::ff", "DE", "x"}, "parsing \"2001:db8::\": invalid syntax", ""},
    };
    for (const auto& c : cases) {
        updates_test::capture_log log;
        EXPECT_EQ(runners::ValidateGeoRecord4(c.record).text(), c.v4) << c.record[0];
        EXPECT_EQ(runners::ValidateGeoRecord6(c.record).text(), c.v6) << c.record[0];
    }
}

TEST_F(UpdaterFiles, GeoTableStreams) {
    const struct {
        const char* kind;
        const char* content;
        const char* error;
        const char* line;  // a log line the failure leaves, "" for none
    } cases[] = {
        {"DB1LITECSV", "\"0\",\"10\",\"-\",\"-\"\n\"11\",\"20\",\"US\",\"United States\"\n", "",
         "verified 2 records in CSV file '"},
        {"DB1LITECSV", "", "", "verified 0 records in CSV file '"},
        {"DB1LITECSV", "\"1\",\"2\",\"US\"\n", "record has less than 4 fileds, CSV is not valid '[1 2 US]'", ""},
        {"DB1LITECSVIPV6", "\"0\",\"5\",\"-\",\"-\"\n\"6\",\"9\",\"X\",\"x\"\n", "wrong country code 'X'",
         "record 1 is not valid '[6 9 X x]', error: wrong country code 'X'"},
        {"DB1LITECSV", "\"1\",\"2\",\"US\",\"x\"\n\"3\",\"4\",\"DE\"\n", "record on line 2: wrong number of fields",
         "unable to parse CSV file '"},
    };
    for (const auto& c : cases) {
        updates_test::capture_log log;
        const auto e = runners::GeoIpVerifier().Verify(c.kind, file("t.csv", c.content));
        const auto lines = log.lines();
        if (!*c.error) {
            EXPECT_FALSE(e) << c.content << e.text();
        } else {
            ASSERT_TRUE(e) << c.content;
            EXPECT_EQ(e.text().substr(0, std::string(c.error).size()), c.error) << e.text();
        }
        if (*c.line) {
            bool seen = false;
            for (const auto& l : lines) seen = seen || l.rfind(c.line, 0) == 0;
            EXPECT_TRUE(seen) << c.line;
        }
    }
}

TEST_F(UpdaterFiles, GeoIpTokenOfTheEdition) {
    services_test::scoped_env unset("MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN", std::nullopt);
    tree_.write("etc/geoip.json", R"({"apikey": "root-key", "ip2location_api_key": "other"})");
    tree_.write("etc/tessoly/geoip.json", R"({"ip2location_api_key": "halvane-key", "apikey": "other"})");
    config::Data data;
    data.DataDir = tree_.root();
    updates_test::capture_log log;
    for (const char* product : {"ostrany", "pellaro", ""}) {
        data.Product = product;
        EXPECT_EQ(runners::getGeoipAuthToken(data), "root-key") << product;
    }
    data.Product = "halvane";
    EXPECT_EQ(runners::getGeoipAuthToken(data), "halvane-key");
    tree_.write("etc/tessoly/geoip.json", R"({"apikey": "other"})");
    EXPECT_EQ(runners::getGeoipAuthToken(data), "");
    services_test::scoped_env set("MERVOSS_TESMARQ_UPDATER_IP2LOCATIONTOKEN", std::string("\t env-key "));
    EXPECT_EQ(runners::getGeoipAuthToken(data), "env-key");
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "warning: authentication token to download database from www.ip2location.com is empty"),
              1);
}

TEST_F(UpdaterFiles, DatabaseLocations) {
    services_test::scoped_env no_cats("MERVOSS_TESMARQ_UPDATER_CATEGORIESURL", std::nullopt);
    services_test::scoped_env no_iwf("MERVOSS_TESMARQ_UPDATER_IWFURL", std::nullopt);
    tree_.write("etc/categories.json", R"({"db_url": "https://root.example/cats"})");
    tree_.write("etc/iwf.json", R"({"db_url": "https://root.example/iwf"})");
    tree_.write("etc/tessoly/iwf.json", R"({"DB_URL": "https://tessoly.example/iwf"})");
    config::Data data;
    data.DataDir = tree_.root();
    updates_test::capture_log log;
    for (const char* product : {"ostrany", "halvane"}) {
        data.Product = product;
        const bool halvane = data.Product == "halvane";
        EXPECT_EQ(runners::CategoriesRetriever(data, true).location(), "https://root.example/cats");
        EXPECT_EQ(runners::HashListRetriever(data, true, runners::iwf_kind).location(),
                  halvane ? "https://tessoly.example/iwf" : "https://root.example/iwf");
        EXPECT_EQ(runners::HashListRetriever(data, true, runners::ctiru_kind).location(), "");
    }
    // The settings folder's categories file wins in every edition; the environment wins over both.
    tree_.write("etc/tessoly/categories.json", R"({"db_url": "https://tessoly.example/cats"})");
    data.Product = "ostrany";
    EXPECT_EQ(runners::CategoriesRetriever(data, true).location(), "https://tessoly.example/cats");
    services_test::scoped_env env("MERVOSS_TESMARQ_UPDATER_CATEGORIESURL", std::string("  file:///srv/cats \t"));
    EXPECT_EQ(runners::CategoriesRetriever(data, true).location(), "file:///srv/cats");
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning: URL to download CTIRU database is empty"), 2);
}

TEST_F(UpdaterFiles, ApplicationDefinitions) {
    const struct {
        const char* content;
        const char* error;
    } cases[] = {
        {R"([{"id":"a","name":"A","priority":3,"detection":{"domains":["a.example"],"networks":["10.0.0.0/8"]}}])", ""},
        {R"([{"ID":"a","NAME":"A","Detection":{"Domains":["a.example"]},"other":1}])", ""},
        {"[]", ""},
        {R"([{"id":"","name":"A"}])", "id is empty"},
        {R"([{"id":"a","name":""}])", "name is empty"},
        {R"([{"id":"a","name":"A","detection":{"domains":["x",""]}}])", "domain value is empty"},
        {R"([{"id":"a","name":"A","detection":{"networks":[""]}}])", "network value is empty"},
        {R"([{"id":"a","name":"A","priority":"high"}])", "json: cannot unmarshal"},
        {"{", "json: "},
    };
    for (const auto& c : cases) {
        updates_test::capture_log log;
        const auto e = runners::AppsVerifier().Verify("apps.json", file("apps.json", c.content));
        if (!*c.error) {
            EXPECT_FALSE(e) << c.content << ": " << e.text();
        } else {
            ASSERT_TRUE(e) << c.content;
            EXPECT_NE(e.text().find(c.error), std::string::npos) << c.content << ": " << e.text();
        }
    }
}

}  // namespace
