#pragma once
// Fetches one installed file at most once a day, has it verified and swaps it in when it changed;
// and the zip extractor the modules unpack their archives with.
#include <memory>
#include <string>

#include "services/utility/error.hpp"

namespace runners {

class Verifier {
public:
    virtual ~Verifier() = default;
    // No error: the file at `path` is acceptable as data of this format.
    virtual utility::error Verify(const std::string& format, const std::string& path) const = 0;
};

class Retriever {
public:
    explicit Retriever(std::shared_ptr<const Verifier> verifier) : verifier_(std::move(verifier)) {}

    // Downloads `source` into "<local>.temp" when the file is due, verifies it and renames it over
    // `local` unless its checksum equals the installed one. `replaced` tells whether it did.
    utility::error Retrieve(const std::string& source, const std::string& local, const std::string& format,
                            bool& replaced) const;

private:
    std::shared_ptr<const Verifier> verifier_;
};

class Unpacker {
public:
    // Logs the step and unzips the archive into the folder.
    utility::error Unpack(const std::string& folder, const std::string& zip_path) const;
};

// Extracts into the folder; a file entry whose folder the archive does not list first is an error.
utility::error Unzip(const std::string& zip_path, const std::string& folder);

}  // namespace runners
