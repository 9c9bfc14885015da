#pragma once
// Fetches one installed file at most once a day, has it verified and swaps it in when it changed;
// and the zip extractor the modules unpack their archives with.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"
#include "services/updates/runners/state.hpp"
#include "services/utility/csv.hpp"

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
    // `checked`, when given, tells whether the file was due (got past the daily gate). A download
    // the verifier refuses is removed; `refused`, when given, tells that this was the failure.
    utility::error Retrieve(const std::string& source, const std::string& local, const std::string& format,
                            bool& replaced, bool* checked = nullptr, bool* refused = nullptr) const;

private:
    std::shared_ptr<const Verifier> verifier_;
};

class Unpacker {
public:
    // Logs the step and unzips the archive into the folder.
    utility::error Unpack(const std::string& folder, const std::string& zip_path) const;
};

// The last step of a retrieval: a verified new file whose MD5 equals the installed one's state only
// renews the state's time; any other takes the installed file's place (replaced).
utility::error install_if_changed(const std::string& fresh, const std::string& local, const std::optional<State>& state,
                                  bool& replaced);

// Runs a checking program (no shell, no input, output discarded) and waits for it: its start error,
// or "exit status <n>" when it ends otherwise than with 0. With `said`, the program's output is
// kept and its first line (the reason of a refusal) given there.
utility::error run_checker(const std::vector<std::string>& argv, std::string* said = nullptr);

// Digests compare without regard to letter case.
bool same_digest(std::string_view a, std::string_view b);

// A signed 64-bit decimal integer with an optional sign, else `parsing "<text>": <why>`; fields as
// the record lines show them: "[a b c]".
using utility::fields_text;
using utility::parse_int64;

// Extracts into the folder; a file entry whose folder the archive does not list first is an error.
utility::error Unzip(const std::string& zip_path, const std::string& folder);

}  // namespace runners
