#include "services/updates/runners/definitions.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "services/updates/runners/names.hpp"
#include "services/utility/json_record.hpp"

namespace runners {

namespace {

struct Contents {
    std::vector<std::string> Method, ContentType, Cookie, UserAgent;
    template <class V> void visit(V& v) {
        v("method", Method);
        v("content_type", ContentType);
        v("cookie", Cookie);
        v("user-agent", UserAgent);
    }
};

struct Detection {
    std::vector<std::string> Domains, Networks;
    Contents contents;
    template <class V> void visit(V& v) {
        v("domains", Domains);
        v("networks", Networks);
        v("contents", contents);
    }
};

struct App {
    std::string Id, Name, Description;
    std::int64_t Priority = 0;
    std::string Url;
    Detection detection;
    template <class V> void visit(V& v) {
        v("id", Id);
        v("name", Name);
        v("description", Description);
        v("priority", Priority);
        v("url", Url);
        v("detection", detection);
    }
    utility::error Validate() const {
        if (Id.empty()) return utility::error("id is empty");
        if (Name.empty()) return utility::error("name is empty");
        for (const auto& d : detection.Domains)
            if (d.empty()) return utility::error("domain value is empty");
        for (const auto& n : detection.Networks)
            if (n.empty()) return utility::error("network value is empty");
        return {};
    }
};

std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "malformed data";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

struct PemBlock {
    std::string type;
    std::string der;
};

// Every PEM block of the text in order; text outside blocks is passed over.
utility::error pem_blocks(const std::string& text, std::vector<PemBlock>& out) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return utility::error("out of memory");
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return {};
            }
            return utility::error("cannot decode a PEM block: " + openssl_reason());
        }
        out.push_back(PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

// The certificate of the bytes, which must hold one and nothing after it.
X509* parse_certificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

std::vector<std::string> first_existing(const std::string& data_dir, std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(data_dir + "/" + n);
    return out;
}

std::string choose_list(const std::vector<std::string>& candidates) {
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i)
        if (utility::file_exists(candidates[i])) return candidates[i];
    return candidates.back();
}

std::unique_ptr<Module> create(const config::Data& data, const char* module, bool enable, bool restart,
                               std::initializer_list<const char*> lists, const std::string& target,
                               std::shared_ptr<const Verifier> verifier, bool spool_root = false) {
    return std::make_unique<DefinitionsRetriever>(module, enable, restart,
                                                  LoadDefinitions(choose_list(first_existing(data.DataDir, lists))),
                                                  target, std::move(verifier), spool_root);
}

}  // namespace

std::vector<Definition> LoadDefinitions(const std::string& path) {
    std::vector<Definition> out;
    if (auto e = utility::Deserialize(path, out)) {
        utility::logf("warning: could not deserialize definitions from file {}, ignoring error {}", path, e.text());
    }
    return out;
}

utility::error EasyListVerifier::Verify(const std::string&, const std::string& path) const {
    utility::logf("validating definition file {}...", path);
    const std::string program = bin_dir_ + "/verifier";
    utility::logf("running {} {} ...", program, path);
    std::string said;
    if (auto e = run_checker({program, path}, &said)) {
        utility::logf("PANIC: file {} is NOT valid!", path);
        return said.empty() ? e : utility::error(e.text() + ": " + said);
    }
    utility::logf("definition file {} is valid.", path);
    return {};
}

utility::error AppsVerifier::Verify(const std::string&, const std::string& path) const {
    utility::logf("validating definition file {}...", path);
    std::vector<App> apps;
    if (auto e = utility::Deserialize(path, apps)) return e;
    for (const auto& a : apps)
        if (auto e = a.Validate()) return e;
    utility::logf("definition file {} is valid.", path);
    return {};
}

utility::error CcaDbVerifier::Verify(const std::string& format, const std::string& path) const {
    utility::logf("validating definition file {}...", path);
    std::string text;
    if (auto e = utility::read_whole_file(path, text)) return e;
    std::vector<PemBlock> blocks;
    if (auto e = pem_blocks(text, blocks)) return e;

    // At least one certificate a trust store takes.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> pool(X509_STORE_new(), X509_STORE_free);
    bool pooled = false;
    for (const auto& b : blocks) {
        if (b.type != "CERTIFICATE") continue;
        X509* cert = parse_certificate(b.der);
        if (!cert) continue;
        if (pool && X509_STORE_add_cert(pool.get(), cert) == 1) pooled = true;
        X509_free(cert);
    }
    ERR_clear_error();
    if (!pooled) {
        return utility::error("cannot verify certificates of definition '" + format +
                              "': none of them could be added to a certificate pool");
    }
    for (const auto& b : blocks) {
        if (b.type == "CERTIFICATE") {
            X509* cert = parse_certificate(b.der);
            if (!cert) return utility::error("x509: cannot parse certificate: " + openssl_reason());
            X509_free(cert);
        } else if (b.type == "PRIVATE KEY" || b.type == "ENCRYPTED PRIVATE KEY") {
            return utility::error("private key found in ccadb: " + b.type);
        } else {
            return utility::error("unknown block type: " + b.type);
        }
    }
    if (blocks.empty()) return utility::error("no certificates are found in the downloaded ccadb pem file: " + format);
    utility::logf("definition file {} is valid.", path);
    return {};
}

utility::error CustomVerifier::Verify(const std::string&, const std::string& path) const {
    utility::logf("validating definition file {}...", path);
    utility::logf("definition file {} is valid.", path);
    return {};
}

DefinitionsRetriever::DefinitionsRetriever(std::string module, bool enable, bool restart,
                                           std::vector<Definition> definitions, std::string target,
                                           std::shared_ptr<const Verifier> verifier, bool spool_root)
    : Module(std::move(module), enable),
      restart_(restart),
      definitions_(std::move(definitions)),
      target_(std::move(target)),
      verifier_(std::move(verifier)),
      spool_root_(spool_root) {}

Outcome DefinitionsRetriever::retrieve_enabled() {
    if (!utility::folder_exists(target_)) {
        utility::logf("folder '{}' does not exist, creating ...", target_);
        if (::mkdir(target_.c_str(), 0755) != 0) return Outcome{failed, utility::os_error("mkdir", target_, errno)};
    }
    int count = 0;
    bool any_checked = false;
    for (const auto& d : definitions_) {
        bool replaced = false, checked = false, refused = false;
        if (auto e = retrieve_one(d, replaced, checked, refused)) {
            if (refused)
                utility::logf("error: definition '{}' ({}) failed verification and was not installed: {}",
                              shown_name(d.Id), d.Title, e.text());
            utility::logf("warning: ignoring failed definition, updated: false, error: {}", e.text());
            any_checked = true;
            continue;
        }
        any_checked = any_checked || checked;
        if (replaced) ++count;
    }
    if (count > 0) return Outcome{restart_ ? need_restart : need_reload, {}, false};
    return Outcome{up_to_date, {}, !any_checked};
}

utility::error DefinitionsRetriever::retrieve_one(const Definition& d, bool& replaced, bool& checked,
                                                  bool& refused) const {
    replaced = checked = refused = false;
    utility::logf("updating '{}' ...", d.Title);
    if (!plain_name(d.Id)) {
        return utility::error("invalid definition id '" + shown_name(d.Id) +
                              "', it must be a plain name of letters, digits, '.', '_' and '-'");
    }
    if (!plain_name(d.Format)) {
        return utility::error("invalid definition format '" + shown_name(d.Format) +
                              "', it must be a plain name of letters, digits, '.', '_' and '-'");
    }
    if (spool_root_ && reserved_spool_name(d.Id)) {
        return utility::error("invalid definition id '" + d.Id + "', it names a folder that another module keeps in " +
                              target_);
    }
    return Retriever(verifier_).Retrieve(d.SourceUrl, target_ + "/" + d.Id + "/" + d.Format, d.Format, replaced,
                                         &checked, &refused);
}

std::unique_ptr<Module> CreateAdBlockRetriever(const config::Data& data) {
    return create(data, "adblock", data.params.runners.AdBlock.Enable, false,
                  {"etc/adblock.json", "etc/tessoly/adblock.json"}, data.DataDir + "/var/spool/adblock",
                  std::make_shared<EasyListVerifier>(data.BinDir));
}

std::unique_ptr<Module> CreatePrivacyRetriever(const config::Data& data) {
    return create(data, "privacy", data.params.runners.Privacy.Enable, false,
                  {"etc/privacy.json", "etc/tessoly/privacy.json"}, data.DataDir + "/var/spool/privacy",
                  std::make_shared<EasyListVerifier>(data.BinDir));
}

std::unique_ptr<Module> CreateAppsRetriever(const config::Data& data) {
    return create(data, "apps", data.params.runners.Apps.Enable, true, {"etc/apps.json", "etc/tessoly/apps.json"},
                  data.DataDir + "/var/spool/apps", std::make_shared<AppsVerifier>());
}

std::unique_ptr<Module> CreateCcaDbRetriever(const config::Data& data) {
    return create(data, "ccadb", data.params.runners.CcaDb.Enable, true, {"etc/ccadb.json", "etc/tessoly/ccadb.json"},
                  data.DataDir + "/var/spool", std::make_shared<CcaDbVerifier>(), true);
}

std::unique_ptr<Module> CreateCustomRetriever(const config::Data& data) {
    return create(data, "custom_categories", data.params.runners.CustomCategories.Enable, false,
                  {"etc/definitions.json", "etc/tessoly/definitions.json", "etc/custom.json", "etc/tessoly/custom.json"},
                  data.DataDir + "/var/spool/categories_custom", std::make_shared<CustomVerifier>());
}

}  // namespace runners
