#pragma once
// An accepting security context over GSSAPI, standing in for the system's Negotiate package.
// The credentials are the service's own: the keytab named by KRB5_KTNAME for Kerberos, and
// whatever gss-ntlmssp is configured with for NTLM.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

class acceptor {
public:
    // Acquires inbound credentials for every available mechanism; throws credentials_error.
    acceptor();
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
