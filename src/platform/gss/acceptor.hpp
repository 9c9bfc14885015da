#pragma once
// An accepting security context over GSSAPI, standing in for the system's Negotiate package.
// The credentials are the service's own: the keytab named by KRB5_KTNAME for Kerberos, and
// whatever gss-ntlmssp is configured with for NTLM.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct gss_cred_id_struct;

namespace gss {

struct accept_result {
    enum class state { continue_needed, complete, failed };
    state status = state::failed;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::vector<std::uint8_t> output;  // token for the client, may be empty
    std::string user_name;             // on completion: the client's name without realm or domain; empty when refused
    std::string package;               // on completion: "Kerberos", "NTLM" or the mechanism's OID text
};

// Raised when the acceptor's credentials cannot be had.
struct credentials_error {
    std::uint32_t major;
    std::uint32_t minor;
};

// Inbound credentials for every available mechanism, acquired once and used by the acceptors of
// many exchanges, also at the same time (the mechanisms guard their credentials themselves).
class credentials {
public:
    credentials();  // throws credentials_error
    ~credentials();
    credentials(const credentials&) = delete;
    credentials& operator=(const credentials&) = delete;

private:
    friend class acceptor;
    gss_cred_id_struct* cred_ = nullptr;
};

class acceptor {
public:
    explicit acceptor(std::shared_ptr<const credentials> shared);
    ~acceptor();
    acceptor(const acceptor&) = delete;
    acceptor& operator=(const acceptor&) = delete;

    // One accept call. fresh drops any context of an earlier exchange and starts a new one;
    // otherwise the call continues the existing context.
    accept_result accept(const std::vector<std::uint8_t>& token, bool fresh);

private:
    struct state;
    std::unique_ptr<state> state_;
};

// The part of a displayed client name that names the account: "alice@REALM" and "DOMAIN\alice" give "alice".
std::string account_name(const std::string& displayed);

}  // namespace gss
