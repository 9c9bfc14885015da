#pragma once
// The client address alone names the user, by the table of address labels.
#include <map>
#include <mutex>
#include <string>

namespace auth::labels {

class verifier {
public:
    virtual ~verifier() = default;
    // The label of exactly this address text, or an empty text.
    virtual std::string verify(const std::string& address) = 0;
};

class verifier1 final : public verifier {
public:
    explicit verifier1(std::map<std::string, std::string> labels) : labels_(std::move(labels)) {}
    std::string verify(const std::string& address) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> labels_;
};

}  // namespace auth::labels
