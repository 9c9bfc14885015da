#pragma once
// One server-side Negotiate security context per exchange (Kerberos or NTLM), built by the session
// when an exchange starts and kept for the rest of it. Used by one thread at a time; takes no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gss {
class acceptor;
class credentials;
}  // namespace gss

namespace auth::negotiate {

// The exchange record the session keeps between the requests of one exchange.
struct token {
    std::int32_t step = 0;  // 0 start, 1 continuing, 2 finished
    std::string payload;    // in: the browser's base64 token; out: the base64 token for the browser, or empty
    std::vector<std::string> transcript;  // per token: its direction mark, then the token
};

inline constexpr const char* client_mark = "C>";
inline constexpr const char* proxy_mark = "<S";

struct result {
    enum : std::int32_t { continue_needed = 1, complete = 2, failed = 3 };
    std::string user_name;
    std::string text;  // on completion the package name, on failure the error text
    std::int32_t status = failed;
};

class verifier {
public:
    virtual ~verifier() = default;
    // One turn of the exchange; changes the token in place.
    virtual result step(token& t) = 0;
};

// The proxy service's inbound credentials: acquired once and shared by the exchanges of a generation.
class credentials {
public:
    // Throws std::runtime_error "AcquireCredentialsHandle failed, error: ...".
    static std::shared_ptr<const credentials> acquire();
    explicit credentials(std::shared_ptr<const gss::credentials> handle) : handle_(std::move(handle)) {}
    const std::shared_ptr<const gss::credentials>& handle() const { return handle_; }

private:
    std::shared_ptr<const gss::credentials> handle_;
};

class verifier3 final : public verifier {
public:
    explicit verifier3(std::shared_ptr<const credentials> shared);
    ~verifier3() override;
    result step(token& t) override;

private:
    result accept(token& t, bool first);
    std::unique_ptr<gss::acceptor> acceptor_;
};

struct verifier_factory {
    // With credentials of its own, acquired now; throws std::runtime_error.
    static std::shared_ptr<verifier> construct();
    static std::shared_ptr<verifier> construct(std::shared_ptr<const credentials> shared);
};

}  // namespace auth::negotiate
