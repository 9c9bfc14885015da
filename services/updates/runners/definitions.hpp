#pragma once
// The definition-list modules: ad-block and privacy lists, application definitions, the trusted-CA
// bundle and the custom category lists. A list in etc names files by id, format and source; each is
// kept in <target>/<id>/<format> by the daily retriever, checked by the module's verifier.
#include <memory>
#include <string>
#include <vector>

#include "services/updates/config/config.hpp"
#include "services/updates/runners/module.hpp"
#include "services/updates/runners/retriever.hpp"

namespace runners {

struct Definition {
    std::string Id, Title, Comment, SiteUrl, Format, SourceUrl;
    template <class V> void visit(V& v) {
        v("id", Id);
        v("title", Title);
        v("comment", Comment);
        v("site_url", SiteUrl);
        v("format", Format);
        v("source_url", SourceUrl);
    }
};

// The list in the file; what cannot be read is warned about and left out (never a failure).
std::vector<Definition> LoadDefinitions(const std::string& path);

// EasyList rules, judged by the outside <BinDir>/verifier by its exit code alone.
class EasyListVerifier final : public Verifier {
public:
    explicit EasyListVerifier(std::string bin_dir) : bin_dir_(std::move(bin_dir)) {}
    utility::error Verify(const std::string& format, const std::string& path) const override;

private:
    std::string bin_dir_;
};

// Application definitions: a JSON array of applications with ids, names and non-empty patterns.
class AppsVerifier final : public Verifier {
public:
    utility::error Verify(const std::string& format, const std::string& path) const override;
};

// A bundle of PEM certificates and nothing else.
class CcaDbVerifier final : public Verifier {
public:
    utility::error Verify(const std::string& format, const std::string& path) const override;
};

// Custom category lists are taken as they come.
class CustomVerifier final : public Verifier {
public:
    utility::error Verify(const std::string& format, const std::string& path) const override;
};

class DefinitionsRetriever final : public Module {
public:
    DefinitionsRetriever(std::string module, bool enable, bool restart, std::vector<Definition> definitions,
                         std::string target, std::shared_ptr<const Verifier> verifier, bool spool_root);

protected:
    Outcome retrieve_enabled() override;

private:
    // One definition: replaced tells whether its file was, checked whether it was due, refused whether
    // the verifier refused the download.
    utility::error retrieve_one(const Definition& d, bool& replaced, bool& checked, bool& refused) const;

    bool restart_;
    std::vector<Definition> definitions_;
    std::string target_;
    std::shared_ptr<const Verifier> verifier_;
    bool spool_root_;  // the target is var/spool itself: ids may not take other modules' folders
};

std::unique_ptr<Module> CreateAdBlockRetriever(const config::Data& data);
std::unique_ptr<Module> CreatePrivacyRetriever(const config::Data& data);
std::unique_ptr<Module> CreateAppsRetriever(const config::Data& data);
std::unique_ptr<Module> CreateCcaDbRetriever(const config::Data& data);
std::unique_ptr<Module> CreateCustomRetriever(const config::Data& data);

}  // namespace runners
