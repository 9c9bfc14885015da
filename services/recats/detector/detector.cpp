#include "services/recats/detector/detector.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "include.core/utility/json/json.hpp"
#include "include.core/utility/log/log.hpp"
#include "services/cats/utils/utils.hpp"
#include "services/utility/http.hpp"
#include "services/utility/json_record.hpp"

namespace detector {

namespace {

// The schema's object, as the model must answer it.
struct OpenAiVerdict {
    std::string Domain;
    std::vector<std::string> Categories;
    float Confidence = 0;
    std::string Comment;

    template <class V> void visit(V& v) {
        v("domain", Domain);
        v("categories", Categories);
        v("confidence", Confidence);
        v("comment", Comment);
    }
};

// Service messages are cut here so one answer cannot flood the log.
constexpr std::size_t message_cap = 200;

// The text with every occurrence of the secret replaced, so an echo of the key never reaches a log.
std::string without(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p))
        text.replace(p, secret.size(), "*** masked ***");
    return text;
}

std::string service_message(const std::string& body) {
    boost::system::error_code ec;
    const auto v = utility::json::parse_text(body, ec);
    if (ec || !v.is_object()) return {};
    const auto* err = v.get_object().if_contains("error");
    if (!err || !err->is_object()) return {};
    const auto* m = err->get_object().if_contains("message");
    if (!m || !m->is_string()) return {};
    std::string text(m->get_string());
    if (text.size() > message_cap) text.resize(message_cap);
    return text;
}

}  // namespace

void OpenAiConfig::Dump() const {
    utility::log_line("OpenAI configuration:");
    utility::log_line("  ApiKey     : *** masked ***");
    utility::logf("  Model      : {}", Model);
}

bool IsLdhName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string Prompt(const std::string& domain) {
    return "\n"
           "\t\tCategorize the following internet domain.\n"
           "\n"
           "\t\tRules:\n"
           "\t\t- Return confidence between 0 and 1.\n"
           "\t\t- Confidence should represent certainty in the assigned categories.\n"
           "\t\t- If uncertain, return fewer categories or an empty array.\n"
           "\t\t- Keep explanations brief.\n"
           "\n"
           "\t\tDomain:\n"
           "\t\t" + domain + "\n"
           "\t";
}

std::vector<std::string> AllowedCategories(const std::vector<std::string>& withheld) {
    std::vector<std::string> out;
    for (auto& name : utils::AvailableCategories())
        if (std::find(withheld.begin(), withheld.end(), name) == withheld.end()) out.push_back(std::move(name));
    return out;
}

std::string RequestBody(const std::string& model, const std::string& domain, const std::vector<std::string>& allowed) {
    boost::json::array choices;
    for (const auto& c : allowed) choices.emplace_back(c);
    boost::json::object schema;
    schema["type"] = "object";
    schema["properties"] = {
        {"domain", {{"type", "string"}}},
        {"categories", {{"type", "array"}, {"items", {{"type", "string"}, {"enum", std::move(choices)}}}}},
        {"comment", {{"type", "string"}}},
        {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}},
    };
    schema["required"] = boost::json::array{"domain", "categories", "confidence", "comment"};
    schema["additionalProperties"] = false;
    boost::json::object format;
    format["type"] = "json_schema";
    format["name"] = "domain_categorization";
    format["strict"] = true;
    format["schema"] = std::move(schema);
    boost::json::object body;
    body["model"] = model;
    body["input"] = Prompt(domain);
    body["text"] = {{"format", std::move(format)}};
    return boost::json::serialize(body);
}

utility::error ParseAnswer(std::string_view body, const std::vector<std::string>& allowed, Verdict& out) {
    boost::system::error_code ec;
    const auto response = utility::json::parse_text(body, ec);
    if (ec) return utility::error("cannot decode the answer of OpenAI: " + ec.message());
    std::string text;
    if (const auto* r = response.if_object()) {
        if (const auto* output = r->if_contains("output"); output && output->is_array()) {
            for (const auto& item : output->get_array()) {
                const auto* content = item.is_object() ? item.get_object().if_contains("content") : nullptr;
                if (!content || !content->is_array()) continue;
                for (const auto& part : content->get_array()) {
                    if (!part.is_object()) continue;
                    const auto& p = part.get_object();
                    const auto* type = p.if_contains("type");
                    const auto* t = p.if_contains("text");
                    if (type && type->is_string() && type->get_string() == "output_text" && t && t->is_string())
                        text += t->get_string();
                }
            }
        }
    }
    OpenAiVerdict answer;
    if (auto e = utility::from_json(text, answer)) return utility::error("cannot parse the model's answer: " + e.text());
    for (const auto& c : answer.Categories)
        if (std::find(allowed.begin(), allowed.end(), c) == allowed.end())
            return utility::error("invalid answer of the model: category \"" + c + "\" is not one of the offered ones");
    if (!(answer.Confidence >= 0 && answer.Confidence <= 1))
        return utility::error("invalid answer of the model: confidence " + std::to_string(answer.Confidence) +
                              " is outside 0..1");
    out.Why = std::move(answer.Comment);
    out.Domain = std::move(answer.Domain);
    out.Confidence = answer.Confidence;
    out.Categories = std::move(answer.Categories);
    return {};
}

struct OpenAiDetector::client {
    utility::http::handle handle;
};

OpenAiDetector::OpenAiDetector(OpenAiConfig config, std::vector<std::string> withheld)
    : config_(std::move(config)), allowed_(AllowedCategories(withheld)), client_(std::make_unique<client>()) {}

OpenAiDetector::~OpenAiDetector() = default;

utility::error OpenAiDetector::Detect(const std::string& domain, Verdict& out) {
    if (domain.empty()) return utility::error("cannot detect categories of an empty domain name");
    if (config_.ApiKey.empty()) return utility::error("OpenAI API key is empty");
    if (config_.Model.empty()) return utility::error("OpenAI model is empty");
    if (!IsLdhName(domain)) return utility::error("cannot detect categories of " + domain + ": not a host name");
    Verdict v;
    v.ID = "OpenAI";
    v.Domain = domain;

    utility::http::request r;
    r.method = "POST";
    std::string base = config_.BaseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    r.url = base + "/responses";
    r.headers = {"Authorization: Bearer " + config_.ApiKey, "Content-Type: application/json"};
    r.body = RequestBody(config_.Model, domain, allowed_);
    r.limits = utility::http::profile::ai();
    r.limits.total = std::chrono::seconds(std::clamp<std::uint64_t>(config_.TimeoutSeconds, 1, 86400));
    r.limits.connect = std::min(r.limits.connect, r.limits.total);
    utility::http::response answer;
    if (auto e = client_->handle.perform(r, answer)) return utility::error(without(e.text(), config_.ApiKey));
    if (answer.status != 200) {
        const auto message = service_message(answer.body);
        return utility::error(without("POST " + utility::http::mask_url(r.url) + ": answered " +
                                          std::to_string(answer.status) + (message.empty() ? "" : ": " + message),
                                      config_.ApiKey));
    }
    if (auto e = ParseAnswer(answer.body, allowed_, v)) return utility::error(without(e.text(), config_.ApiKey));
    out = std::move(v);
    return {};
}

std::unique_ptr<AiDetector> NewOpenAiDetector(OpenAiConfig config, std::vector<std::string> withheld) {
    return std::make_unique<OpenAiDetector>(std::move(config), std::move(withheld));
}

utility::error Detector::Detect(const std::string& domain, Verdict& out) {
    Verdict first;
    bool have = false;
    for (auto& d : Detectors) {
        Verdict v;
        if (auto e = d->Detect(domain, v)) {
            out = Verdict{};
            return e;
        }
        if (!have) {
            first = std::move(v);
            have = true;
        }
    }
    out = std::move(first);
    return {};
}

}  // namespace detector
