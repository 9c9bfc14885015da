#include "services/ostrany/cluster/common/certs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "libs/crypto_ca/leaf.hpp"
#include "platform/files/files.hpp"
#include "services/ostrany/cluster/common/log.hpp"

namespace cluster::common {

namespace ossl = crypto::ossl;

namespace {

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) { log(level::debug, module_common, f, std::forward<A>(a)...); }
template <class... A>
void err(fmt::format_string<A...> f, A&&... a) { log(level::error, module_common, f, std::forward<A>(a)...); }

// The reason of the newest OpenSSL error, the queue cleared.
std::string openssl_reason(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    std::string text = fallback;
    if (code) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

struct pem_block {
    std::string type;
    std::string der;
};

// The PEM blocks of the text in order; text between blocks is skipped.
std::vector<pem_block> pem_blocks(const std::string& text) {
    std::vector<pem_block> out;
    ossl::bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX))));
    if (!bio) return out;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
        out.push_back(pem_block{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return out;
}

EVP_PKEY* decode_key(const std::string& der, const char* structure, const char* keytype) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (!ctx) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::size_t len = der.size();
    const bool ok = OSSL_DECODER_from_data(ctx, &p, &len) == 1 && len == 0;
    OSSL_DECODER_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    ERR_clear_error();
    return key;
}

std::string name_text(const X509_NAME* name) {
    ossl::bio bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

std::string time_text(const ASN1_TIME* t) {
    ossl::bio bio(BIO_new(BIO_s_mem()));
    ASN1_TIME_print(bio.get(), t);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

// A uniformly random serial of 128 bits; 0 is drawn again.
utility::error draw_serial(ossl::bignum& out) {
    unsigned char bytes[16];
    for (;;) {
        if (RAND_bytes(bytes, sizeof bytes) != 1) return utility::error(openssl_reason("cannot draw random bytes"));
        out.reset(BN_bin2bn(bytes, sizeof bytes, nullptr));
        if (!out) return utility::error(openssl_reason("cannot make a serial number"));
        if (!BN_is_zero(out.get())) return {};
    }
}

// A certificate of the authority for the key: the subject carries the authority's country,
// organisation, unit, locality and province and the common name, and it is valid for 360 days from an
// hour ago.
utility::error mint(const RootCa& ca, const ossl::bignum& serial, EVP_PKEY* key, const std::string& common_name,
                    int extended_usage, std::vector<std::string> alt_names, ossl::x509& out) {
    ossl::name subject(X509_NAME_new());
    if (!subject) return utility::error(openssl_reason("cannot make a certificate"));
    const X509_NAME* issuer = X509_get_issuer_name(ca.Certificate.get());
    for (int nid : {NID_countryName, NID_organizationName, NID_organizationalUnitName, NID_localityName,
                    NID_stateOrProvinceName}) {
        for (int i = X509_NAME_get_index_by_NID(issuer, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(issuer, nid, i)) {
            const X509_NAME_ENTRY* e = X509_NAME_get_entry(issuer, i);
            const ASN1_STRING* d = X509_NAME_ENTRY_get_data(e);
            X509_NAME_add_entry_by_NID(subject.get(), nid, ASN1_STRING_type(d), ASN1_STRING_get0_data(d),
                                       ASN1_STRING_length(d), -1, 0);
        }
    }
    // Given as a plain UTF-8 string so that long host texts are not refused by the name-length table;
    // an empty name is left out.
    if (!common_name.empty() &&
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0) != 1)
        return utility::error(openssl_reason("cannot set the common name"));

    const std::time_t not_before = std::time(nullptr) - 3600;
    ossl::asn1_time from(ASN1_TIME_set(nullptr, not_before));
    ossl::asn1_time until(ASN1_TIME_set(nullptr, not_before + 360L * 24 * 3600));
    if (!from || !until) return utility::error(openssl_reason("cannot set the validity"));

    crypto::leaf::request r;
    r.key = key;
    r.serial = serial.get();
    r.subject = subject.get();
    r.not_before = from.get();
    r.not_after = until.get();
    r.alt_names = std::move(alt_names);
    r.extended_usage = extended_usage;
    r.key_usage = true;
    // Names the issuer's key when it carries an identifier, for chain building.
    r.key_identifier = true;
    try {
        out = crypto::leaf::mint(r, ca.Certificate.get(), ca.PrivateKey.get());
    } catch (const std::exception& e) {
        return utility::error(e.what());
    }
    return {};
}

std::vector<std::string> split_host_text(const std::string& host) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = host.find(',', start);
        std::string piece = host.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

int local_address_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                  [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                      delete static_cast<std::string*>(ptr);
                                                  });
    return index;
}

}  // namespace

std::string Minted::certificate_pem() const {
    ossl::bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), Certificate.get());
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

std::string Minted::key_pem() const {
    ossl::bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), PrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

utility::error ParsePrivateKey(const std::string& der, pkey& out) {
    if (EVP_PKEY* k = decode_key(der, "type-specific", "RSA")) {
        out.reset(k);
        return {};
    }
    if (EVP_PKEY* k = decode_key(der, "PrivateKeyInfo", nullptr)) {
        pkey key(k);
        if (EVP_PKEY_is_a(k, "RSA") || EVP_PKEY_is_a(k, "EC")) {
            out = std::move(key);
            return {};
        }
        return utility::error("found unknown private key type in PKCS#8 wrapping");
    }
    if (EVP_PKEY* k = decode_key(der, "type-specific", "EC")) {
        out.reset(k);
        return {};
    }
    return utility::error("failed to parse private key");
}

utility::error NewPrivateKey(pkey& out) {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    if (!k) return utility::error(openssl_reason("cannot generate an RSA key"));
    out.reset(k);
    return {};
}

utility::error NewRootCa(const std::string& path, std::shared_ptr<const RootCa>& out) {
    debug("Constructing RootCA authority...");
    debug("Loading RootCA authority private key and certificate from '{}'...", path);
    std::string text;
    if (auto e = utility::read_whole_file(path, text)) return e;
    const auto blocks = pem_blocks(text);
    if (blocks.empty()) return utility::error("failed to find any PEM data in the RootCA file " + path);
    auto ca = std::make_shared<RootCa>();
    if (auto e = ParsePrivateKey(blocks[0].der, ca->PrivateKey)) return e;
    if (blocks.size() < 2) return utility::error("failed to find the RootCA certificate after its key in " + path);
    const auto* p = reinterpret_cast<const unsigned char*>(blocks[1].der.data());
    ca->Certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(blocks[1].der.size())));
    if (!ca->Certificate) return utility::error(openssl_reason("failed to parse the RootCA certificate"));
    if (!EVP_PKEY_is_a(ca->PrivateKey.get(), "RSA")) return utility::error("the RootCA private key is not an RSA key");
    debug("Both RootCA authority private key and certificate loaded successfully.");
    debug("Issuer: {}", name_text(X509_get_issuer_name(ca->Certificate.get())));
    debug("Subject: {}", name_text(X509_get_subject_name(ca->Certificate.get())));
    debug("Not before: {}", time_text(X509_get0_notBefore(ca->Certificate.get())));
    debug("Not after: {}", time_text(X509_get0_notAfter(ca->Certificate.get())));
    debug("IsCA: {}", X509_check_ca(ca->Certificate.get()) ? "true" : "false");
    out = std::move(ca);
    return {};
}

utility::error CreateCaPool(const std::string& path, CaPool& out) {
    out.clear();
    std::string text;
    if (auto e = utility::read_whole_file(path, text)) {
        err("Cannot read the trusted Root CA certificate from {}, error: {}", path, e.text());
        return e;
    }
    for (const auto& b : pem_blocks(text)) {
        if (b.type != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
        ossl::x509 cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
        ERR_clear_error();
        if (cert) out.push_back(std::move(cert));
    }
    if (out.empty()) {
        const std::string text2 = "Cannot append trusted Root CA from " + path + " to the pool";
        err("{}", text2);
        return utility::error(text2);
    }
    return {};
}

std::string pool_pem(const CaPool& pool) {
    ossl::bio bio(BIO_new(BIO_s_mem()));
    for (const auto& c : pool) PEM_write_bio_X509(bio.get(), c.get());
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    return mem ? std::string(mem->data, mem->length) : std::string();
}

std::string OurHostname() {
    char buf[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        log(level::warning, module_common,
            "Cannot get the host name '{}'. Connection will only be available by ip address",
            utility::errno_text(errno));
        return "";
    }
    return buf;
}

std::string address_text(const sockaddr* address) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buf, sizeof buf);
    } else if (address->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
        }
    }
    return buf;
}

utility::error ServerCertificate::GenerateCertificate(const std::string& server_name,
                                                      const std::string& local_address, Minted& out) {
    struct waiter {
        std::atomic<int>& n;
        ~waiter() { --n; }
    };
    if (waiting_.fetch_add(1) >= max_waiting) {
        --waiting_;
        const utility::error e("too many handshakes are waiting for a certificate");
        err("ServerCertificate refuses the handshake, error: {}", e.text());
        return e;
    }
    waiter w{waiting_};
    std::lock_guard lock(mutex_);
    const std::string host = server_name.empty() ? local_address : server_name;
    debug("ServerCertificate is generating the new mimicked certificate for '{}'", host);
    Minted m;
    if (auto e = NewPrivateKey(m.PrivateKey)) {
        err("ServerCertificate cannot generate new private key, error: {}", e.text());
        return e;
    }
    ossl::bignum serial;
    if (auto e = draw_serial(serial)) {
        err("Cannot generate serial number for server certificate, error: {}", e.text());
        return e;
    }
    if (auto e = mint(*ca_, serial, m.PrivateKey.get(), host, NID_server_auth, split_host_text(host), m.Certificate)) {
        err("CertificationAuthority cannot create server certificate, error: {}", e.text());
        return e;
    }
    out = std::move(m);
    return {};
}

void ServerCertificate::install(SSL_CTX* ctx) { SSL_CTX_set_cert_cb(ctx, &ServerCertificate::certificate_callback, this); }

void ServerCertificate::set_local_address(SSL* ssl, const std::string& address) {
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, local_address_index()));
    SSL_set_ex_data(ssl, local_address_index(), new std::string(address));
}

namespace {

// The connection's local address as the certificate names it without a server name.
std::string local_address_of(SSL* ssl) {
    if (const auto* given = static_cast<const std::string*>(SSL_get_ex_data(ssl, local_address_index()))) return *given;
    if (const int fd = SSL_get_fd(ssl); fd >= 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return address_text(reinterpret_cast<sockaddr*>(&ss));
    }
    return "";
}

// The minted certificate alone is the chain.
int use(SSL* ssl, const Minted& m) {
    if (SSL_use_certificate(ssl, m.Certificate.get()) != 1 || SSL_use_PrivateKey(ssl, m.PrivateKey.get()) != 1 ||
        SSL_clear_chain_certs(ssl) != 1) {
        ERR_clear_error();
        return 0;
    }
    return 1;
}

bool valid_now(const Minted& m) {
    return X509_cmp_current_time(X509_get0_notBefore(m.Certificate.get())) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(m.Certificate.get())) > 0;
}

}  // namespace

int ServerCertificate::certificate_callback(SSL* ssl, void* self) {
    auto* generator = static_cast<ServerCertificate*>(self);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    Minted m;
    if (generator->GenerateCertificate(sni ? sni : "", local_address_of(ssl), m)) return 0;
    return use(ssl, m);
}

// One greeting's certificate, made on the generator's thread.
struct ServerCertificate::job {
    std::string server_name;
    std::string local_address;
    bool done = false;
    std::shared_ptr<const Minted> minted;  // empty when minting failed
    std::function<void()> resume;
};

namespace {

int job_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                  [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                      delete static_cast<std::shared_ptr<ServerCertificate::job>*>(ptr);
                                                  });
    return index;
}

std::shared_ptr<ServerCertificate::job> job_of(SSL* ssl) {
    const auto* held = static_cast<std::shared_ptr<ServerCertificate::job>*>(SSL_get_ex_data(ssl, job_index()));
    return held ? *held : nullptr;
}

}  // namespace

ServerCertificate::~ServerCertificate() {
    std::deque<std::shared_ptr<job>> left;
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
        left.swap(queue_);
    }
    jobs_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& j : left) {
        std::function<void()> resume;
        {
            std::lock_guard lock(jobs_mutex_);
            j->done = true;
            resume = std::move(j->resume);
        }
        if (resume) resume();
    }
}

void ServerCertificate::install_deferred(SSL_CTX* ctx) {
    SSL_CTX_set_cert_cb(ctx, &ServerCertificate::deferred_callback, this);
}

int ServerCertificate::deferred_callback(SSL* ssl, void* self) {
    auto* generator = static_cast<ServerCertificate*>(self);
    if (const auto j = job_of(ssl)) {
        // Run again after the generator's thread has finished this greeting's certificate.
        std::lock_guard lock(generator->jobs_mutex_);
        if (!j->done) return -1;
        return j->minted ? use(ssl, *j->minted) : 0;
    }
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto j = std::make_shared<job>();
    j->server_name = sni ? sni : "";
    j->local_address = local_address_of(ssl);
    const std::string host = j->server_name.empty() ? j->local_address : j->server_name;
    {
        std::lock_guard lock(generator->jobs_mutex_);
        if (generator->stopping_) return 0;
        if (generator->pending_ > 0) {
            // Greetings wait already: one for a host text that has a valid certificate takes that.
            const auto last = generator->last_.find(host);
            if (last != generator->last_.end() && valid_now(*last->second)) return use(ssl, *last->second);
            if (generator->pending_ >= max_waiting) {
                err("ServerCertificate refuses the handshake, error: {}",
                    "too many handshakes are waiting for a certificate");
                return 0;
            }
        }
        if (!generator->thread_.joinable()) generator->thread_ = std::thread([generator] { generator->generate_loop(); });
        SSL_set_ex_data(ssl, job_index(), new std::shared_ptr<job>(j));
        generator->queue_.push_back(j);
        ++generator->pending_;
    }
    generator->jobs_changed_.notify_one();
    return -1;
}

void ServerCertificate::resume_when_ready(SSL* ssl, std::function<void()> resume) {
    const auto j = job_of(ssl);
    {
        std::lock_guard lock(jobs_mutex_);
        if (j && !j->done) {
            j->resume = std::move(resume);
            return;
        }
    }
    // Finished already (or never asked for): the handshake goes on, and takes the outcome.
    resume();
}

void ServerCertificate::generate_loop() {
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
        jobs_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const auto j = queue_.front();
        queue_.pop_front();
        lock.unlock();
        auto m = std::make_shared<Minted>();
        const bool ok = !GenerateCertificate(j->server_name, j->local_address, *m);
        lock.lock();
        j->done = true;
        if (ok) {
            j->minted = m;
            last_[j->server_name.empty() ? j->local_address : j->server_name] = m;
        }
        --pending_;
        auto resume = std::move(j->resume);
        lock.unlock();
        if (resume) resume();
        lock.lock();
    }
}

utility::error ClientCertificate::GenerateCert(Minted& out) {
    std::lock_guard lock(mutex_);
    ossl::bignum serial;
    if (auto e = draw_serial(serial)) {
        err("Cannot generate serial number for client certficate, error: {}", e.text());
        return e;
    }
    const std::string host = OurHostname();
    debug("Hostname for the client certificate is '{}'", host);
    Minted m;
    if (auto e = NewPrivateKey(m.PrivateKey)) {
        err("Cannot generate the new private key for client certificate, error: {}", e.text());
        return e;
    }
    if (auto e = mint(*ca_, serial, m.PrivateKey.get(), host, NID_client_auth, {}, m.Certificate)) {
        err("Cannot create client certificate, error: {}", e.text());
        return e;
    }
    out = std::move(m);
    return {};
}

}  // namespace cluster::common
