#pragma once
// Asks an AI model for the categories of one domain: one call to the OpenAI Responses API whose
// answer is forced into a strict JSON schema, the category choices being the category name table
// minus the names the administrator withholds.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"

namespace detector {

struct OpenAiConfig {
    std::string ApiKey;  // travels only in the Authorization header; never logged
    std::string Model;
    std::string BaseUrl = "https://api.openai.com/v1";  // requests go to <BaseUrl>/responses
    std::uint64_t TimeoutSeconds = 120;                // the whole call

    template <class V> void visit(V& v) {
        v("apikey", ApiKey);
        v("model", Model);
        v("base_url", BaseUrl);
        v("timeout_seconds", TimeoutSeconds);
    }
    // "OpenAI configuration:" with the key masked and the model.
    void Dump() const;
};

struct Verdict {
    std::string ID;  // the detector that answered
    std::string Domain;
    std::vector<std::string> Categories;
    float Confidence = 0;
    std::string Why;
};

class AiDetector {
public:
    virtual ~AiDetector() = default;
    virtual utility::error Detect(const std::string& domain, Verdict& out) = 0;
};

// True for a name of letters, digits and hyphens in dot-separated labels of 1 to 63 characters that
// neither begin nor end with a hyphen, at most 253 characters in all.
bool IsLdhName(std::string_view name);

// The prompt with the domain in it.
std::string Prompt(const std::string& domain);

// The names of the category table, in ascending bit order, without those equal to a withheld name.
std::vector<std::string> AllowedCategories(const std::vector<std::string>& withheld);

// The JSON body of the request for one domain.
std::string RequestBody(const std::string& model, const std::string& domain, const std::vector<std::string>& allowed);

// The model's answer out of the service's answer body: the text of every output_text part of every
// output item, joined, read as the schema's object. Categories outside `allowed` and a confidence
// outside 0..1 make the answer invalid.
utility::error ParseAnswer(std::string_view body, const std::vector<std::string>& allowed, Verdict& out);

class OpenAiDetector : public AiDetector {
public:
    OpenAiDetector(OpenAiConfig config, std::vector<std::string> withheld);
    ~OpenAiDetector() override;
    utility::error Detect(const std::string& domain, Verdict& out) override;

private:
    struct client;
    OpenAiConfig config_;
    std::vector<std::string> allowed_;
    std::unique_ptr<client> client_;
};

std::unique_ptr<AiDetector> NewOpenAiDetector(OpenAiConfig config, std::vector<std::string> withheld);

// The detectors in order: the first error ends a call; else the first detector's verdict.
struct Detector {
    std::vector<std::unique_ptr<AiDetector>> Detectors;
    utility::error Detect(const std::string& domain, Verdict& out);
};

}  // namespace detector
