#include "libs.core/ldap/connection.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <ldap.h>
#include <sasl/sasl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs.core/ldap/filter.hpp"

namespace protocol::ldap {

namespace {

std::string code_text(int code) {
    return std::to_string(code) + ", '" + ldap_err2string(code) + "'";
}

// The controller did not answer in time, could not be reached, refused the connection or answered the
// bind with a refusal (a positive result code is the controller's own answer; negative ones are local,
// apart from those three).
bool unreachable(int code) {
    return code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT || code == LDAP_CONNECT_ERROR || code > 0;
}

// GSSAPI asks nothing through the callbacks; any prompt gets its default (empty) answer.
int no_prompts(LDAP*, unsigned, void*, void* prompts) {
    for (auto* p = static_cast<sasl_interact_t*>(prompts); p && p->id != SASL_CB_LIST_END; ++p) {
        p->result = p->defresult ? p->defresult : "";
        p->len = p->defresult ? static_cast<unsigned>(std::strlen(p->defresult)) : 0;
    }
    return LDAP_SUCCESS;
}

// Initial credentials of the bind user, kept in a private in-memory cache (never the default one).
// The SASL context the GSSAPI bind runs in exists only inside the bind, so the cache is handed over
// as this thread's GSSAPI credentials cache for the time of the bind (`use`).
class bind_credentials {
public:
    bind_credentials(const ldap1::bind_identity& id, const std::string& password) : id_(id) {
        static std::atomic<unsigned long> serial{0};
        cache_name_ = "MEMORY:ostrany-ldap-" + std::to_string(++serial) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this));
        check(krb5_init_context(&context_));
        std::string realm = id.realm();
        if (realm.empty()) {
            char* def = nullptr;
            check(krb5_get_default_realm(context_, &def));
            realm = def;
            krb5_free_default_realm(context_, def);
        }
        // The user is one name component: a "/" in it does not make a service principal.
        check(krb5_build_principal(context_, &principal_, static_cast<unsigned>(realm.size()), realm.c_str(),
                                   id.user.c_str(), nullptr));
        krb5_creds creds{};
        check(krb5_get_init_creds_password(context_, &creds, principal_, password.c_str(), nullptr, nullptr, 0,
                                           nullptr, nullptr));
        const auto stored = [&] {
            krb5_error_code rc = krb5_cc_resolve(context_, cache_name_.c_str(), &cache_);
            if (!rc) rc = krb5_cc_initialize(context_, cache_, principal_);
            if (!rc) rc = krb5_cc_store_cred(context_, cache_, &creds);
            return rc;
        }();
        krb5_free_cred_contents(context_, &creds);
        check(stored);
    }
    ~bind_credentials() { release(); }
    bind_credentials(const bind_credentials&) = delete;
    bind_credentials& operator=(const bind_credentials&) = delete;

    // While it lives, GSSAPI calls of this thread take their credentials from the private cache.
    class use {
    public:
        explicit use(const bind_credentials& c) {
            OM_uint32 minor = 0;
            const char* old = nullptr;
            if (GSS_ERROR(gss_krb5_ccache_name(&minor, c.cache_name_.c_str(), &old))) {
                throw std::runtime_error("cannot bind to LDAP host with user name '" + c.id_.user + "', domain '" +
                                         c.id_.domain_text() +
                                         "' with LDAP_AUTH_NEGOTIATE, error: cannot use its credentials cache");
            }
            if (old) previous_ = old;
            had_previous_ = old != nullptr;
        }
        ~use() {
            OM_uint32 minor = 0;
            gss_krb5_ccache_name(&minor, had_previous_ ? previous_.c_str() : nullptr, nullptr);
        }
        use(const use&) = delete;
        use& operator=(const use&) = delete;

    private:
        std::string previous_;
        bool had_previous_ = false;
    };

private:
    [[noreturn]] void fail(const std::string& what) {
        release();
        throw std::runtime_error("cannot bind to LDAP host with user name '" + id_.user + "', domain '" +
                                 id_.domain_text() + "' with LDAP_AUTH_NEGOTIATE, error " + what);
    }
    void check(krb5_error_code rc) {
        if (!rc) return;
        std::string text = std::to_string(rc);
        if (context_) {
            const char* message = krb5_get_error_message(context_, rc);
            text += ", '" + std::string(message) + "'";
            krb5_free_error_message(context_, message);
        }
        fail(text);
    }
    void release() {
        if (cache_) krb5_cc_destroy(context_, cache_);
        cache_ = nullptr;
        if (principal_) krb5_free_principal(context_, principal_);
        principal_ = nullptr;
        if (context_) krb5_free_context(context_);
        context_ = nullptr;
    }

    ldap1::bind_identity id_;
    std::string cache_name_;
    krb5_context context_ = nullptr;
    krb5_principal principal_ = nullptr;
    krb5_ccache cache_ = nullptr;
};

// A handle takes its certificate demand from libldap's process-wide settings when it is opened, and its
// TLS context is the process-wide one, made at the first TLS connection: so the demand goes there, once,
// before any LDAPS session is opened.
void demand_certificates() {
    static const int rc = [] {
        int demand = LDAP_OPT_X_TLS_DEMAND;
        return ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    }();
    if (rc != LDAP_OPT_SUCCESS) {
        throw std::runtime_error("ldap::connection_base::set_require_cert - error: " + code_text(rc) +
                                 ", cannot set LDAP_OPT_X_TLS_REQUIRE_CERT to LDAP_OPT_X_TLS_DEMAND");
    }
}

class connection_ldap final : public ldap1::iconnection {
public:
    explicit connection_ldap(const ldap1::server& s) : base_(s.base_dn), size_limit_(static_cast<int>(s.size_limit)) {
        const auto uri = ldap1::construct_uri(s.connection_type, s.address, s.port);
        // Type 2 is LDAPS: the controller's certificate is checked against the authorities of libldap's
        // usual settings (LDAPTLS_CACERT, ldap.conf, the system store), whatever TLS_REQCERT says.
        if (s.connection_type == 2) demand_certificates();
        if (const int rc = ldap_initialize(&session_, uri.c_str()); rc != LDAP_SUCCESS || !session_) {
            session_ = nullptr;
            throw std::runtime_error("ldap::connection::constructor - error: " + code_text(rc) +
                                     ", ldap_initialize call failed");
        }
        int version = LDAP_VERSION3;
        set(LDAP_OPT_PROTOCOL_VERSION, &version, "ldap::connection_base::set_version - error: ",
            ", cannot set LDAP_OPT_PROTOCOL_VERSION to LDAP_VERSION3");
        set(LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "ldap::connection_base::disable_referrals - error: ",
            ", cannot disable LDAP_OPT_REFERRALS");
        if (s.time_limit != 0) {
            int limit = static_cast<int>(s.time_limit);
            set(LDAP_OPT_TIMELIMIT, &limit, "ldap::connection_base::set_timelimit - error: ",
                ", cannot set LDAP_OPT_TIMELIMIT to " + std::to_string(limit));
        }
        if (s.size_limit != 0) {
            int limit = static_cast<int>(s.size_limit);
            set(LDAP_OPT_SIZELIMIT, &limit, "ldap::connection_base::set_sizelimit - error: ",
                ", cannot set LDAP_OPT_SIZELIMIT to " + std::to_string(limit));
        }
        timeval limit{timeout_seconds, 0};
        set(LDAP_OPT_NETWORK_TIMEOUT, &limit, "ldap::connection_base::set_network_timeout - error: ",
            ", cannot set LDAP_OPT_NETWORK_TIMEOUT");
        set(LDAP_OPT_TIMEOUT, &limit, "ldap::connection_base::set_timeout - error: ", ", cannot set LDAP_OPT_TIMEOUT");
        // The service principal is ldap/<configured address>, never a name from a reverse look-up.
        set(LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON, "ldap::connection_base::set_nocanon - error: ",
            ", cannot set LDAP_OPT_X_SASL_NOCANON");
        try {
            bind(s);
        } catch (...) {
            // The bind user's credentials can fail before the bind: the session goes all the same.
            if (session_) ldap_unbind_ext_s(session_, nullptr, nullptr);
            session_ = nullptr;
            throw;
        }
    }

    ~connection_ldap() override {
        if (session_) ldap_unbind_ext_s(session_, nullptr, nullptr);
    }

    std::vector<ldap1::entry> search(const std::string& filter, const std::vector<std::string>& attributes) override {
        ldap1::check_attributes(filter, attributes);
        std::vector<char*> names;
        for (const auto& a : attributes) names.push_back(const_cast<char*>(a.c_str()));
        names.push_back(nullptr);
        timeval limit{timeout_seconds, 0};
        LDAPMessage* result = nullptr;
        const int rc = ldap_search_ext_s(session_, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names.data(),
                                         0, nullptr, nullptr, &limit, size_limit_, &result);
        std::vector<ldap1::entry> entries;
        switch (ldap1::classify_search(rc)) {
            case ldap1::search_outcome::entries:
                entries = walk(result);
                break;
            case ldap1::search_outcome::empty:
                break;
            case ldap1::search_outcome::timeout:
                if (result) ldap_msgfree(result);
                throw ldap1::ldap_search_timeout(
                    "ldap::connection::perform_search - timeout while searching for filter " + filter);
            case ldap1::search_outcome::failed:
                if (result) ldap_msgfree(result);
                throw std::runtime_error("ldap::connection::perform_search - search failed for filter '" + filter +
                                         "', error, " + code_text(rc));
        }
        if (result) ldap_msgfree(result);
        return entries;
    }

private:
    void set(int option, const void* value, const std::string& prefix, const std::string& suffix) {
        if (const int rc = ldap_set_option(session_, option, value); rc != LDAP_OPT_SUCCESS) {
            ldap_unbind_ext_s(session_, nullptr, nullptr);
            session_ = nullptr;
            throw std::runtime_error(prefix + code_text(rc) + suffix);
        }
    }

    [[noreturn]] void failed_bind(int rc, const std::string& text) {
        ldap_unbind_ext_s(session_, nullptr, nullptr);
        session_ = nullptr;
        if (unreachable(rc)) throw ldap1::ldap_unreachable(text, rc == LDAP_TIMEOUT);
        throw std::runtime_error(text);
    }

    void bind(const ldap1::server& s) {
        if (s.bind_user.empty()) {
            // The proxy's own principal: its client keytab (KRB5_CLIENT_KTNAME) or default credentials.
            const int rc = ldap_sasl_interactive_bind_s(session_, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                                        no_prompts, nullptr);
            if (rc != LDAP_SUCCESS) {
                failed_bind(rc, "cannot bind to LDAP host with default credentials of this process "
                                "with LDAP_AUTH_NEGOTIATE, error: " + code_text(rc));
            }
            return;
        }
        const auto id = ldap1::split_bind_user(s.bind_user);
        const bind_credentials credentials(id, s.bind_pass);
        int rc = LDAP_SUCCESS;
        {
            const bind_credentials::use in_use(credentials);
            rc = ldap_sasl_interactive_bind_s(session_, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                              no_prompts, nullptr);
        }
        if (rc != LDAP_SUCCESS) {
            failed_bind(rc, "cannot bind to LDAP host with user name '" + id.user + "', domain '" + id.domain_text() +
                                "' with LDAP_AUTH_NEGOTIATE, error " + code_text(rc));
        }
    }

    std::vector<ldap1::entry> walk(LDAPMessage* result) {
        std::vector<ldap1::entry> entries;
        for (LDAPMessage* e = ldap_first_entry(session_, result); e; e = ldap_next_entry(session_, e)) {
            ldap1::entry out;
            if (char* dn = ldap_get_dn(session_, e)) {
                out.dn = dn;
                ldap_memfree(dn);
            }
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(session_, e, &ber); a; a = ldap_next_attribute(session_, e, ber)) {
                std::vector<std::string> values;
                if (berval** v = ldap_get_values_len(session_, e, a)) {
                    for (berval** p = v; *p; ++p) values.emplace_back((*p)->bv_val, (*p)->bv_len);
                    ldap_value_free_len(v);
                }
                out.attributes.emplace_back(a, std::move(values));
                ldap_memfree(a);
            }
            if (ber) ber_free(ber, 0);
            entries.push_back(std::move(out));
        }
        return entries;
    }

    LDAP* session_ = nullptr;
    std::string base_;
    int size_limit_;
};

}  // namespace

std::shared_ptr<ldap1::iconnection> connection_factory(const ldap1::server& settings) {
    return std::make_shared<connection_ldap>(settings);
}

}  // namespace protocol::ldap
