#include "services/updates/runners/indexed_db.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "include.core/utility/log/log.hpp"
#include "platform/files/exchange.hpp"
#include "platform/files/files.hpp"
#include "services/updates/runners/download.hpp"
#include "services/updates/runners/names.hpp"
#include "services/updates/runners/retriever.hpp"
#include "services/updates/runners/state.hpp"
#include "services/utility/http.hpp"
#include "services/utility/json_record.hpp"

namespace runners {

namespace {

struct DbSettings {
    std::string DbUrl;
    template <class V> void visit(V& v) { v("db_url", DbUrl); }
};

utility::error remove_tree(const std::string& path) {
    std::error_code ec;
    // remove_all removes links themselves and never follows them.
    std::filesystem::remove_all(path, ec);
    if (ec) return utility::os_error("remove", path, ec.value());
    return {};
}

// Every file of the finished folder on the disk before the folder takes the target's name, so a crash
// after the swap never leaves a torn database.
utility::error sync_folder_files(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        if (auto e = utility::flush_file(entry.path().string())) return e;
    }
    if (ec) return utility::os_error("list", folder, ec.value());
    return {};
}

}  // namespace

std::string trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string remote_of(const std::string& location, const std::string& name) { return location + "/" + name; }

utility::error check_download_digest(const std::string& file, const std::string& expected, const std::string& remote,
                                     const std::string& shown_path) {
    std::string digest;
    if (auto e = utility::md5_of_file(file, digest)) return e;
    if (!same_digest(digest, expected)) {
        return utility::error("failed to download remote file from " + utility::http::mask_url(remote) + " to " +
                              shown_path + ", checksums are not valid " + digest + " != " + expected);
    }
    return {};
}

utility::error swap_folder(const std::string& finished, const std::string& target) {
    const std::string bak = target + ".bak";
    if (utility::folder_exists(bak)) {
        if (auto e = remove_tree(bak)) {
            utility::logf("cannot remove bak folder {}", bak);
            return e;
        }
    }
    if (auto e = sync_folder_files(finished)) return e;
    // One step: the proxy sees the old folder or the new one, never none.
    if (auto e = utility::exchange_folder(finished, target)) {
        utility::logf("cannot rename temp folder {} to target folder {}", finished, target);
        return e;
    }
    // The previous folder now lies under the temporary name; it becomes the backup. The new folder is
    // in place already, so a failure here only leaves it to the next run's clean-up.
    if (utility::folder_exists(finished) && ::rename(finished.c_str(), bak.c_str()) != 0) {
        utility::logf("cannot rename target folder {} to bak folder {}, error: {}", finished, bak,
                      utility::errno_text(errno));
    }
    return {};
}

IndexedDbRetriever::IndexedDbRetriever(const config::Data& data, bool enable, DbWords words, std::string target)
    : Module(words.module, enable), data_(data), words_(std::move(words)), target_(std::move(target)) {}

std::string IndexedDbRetriever::location() const {
    DbSettings settings;
    (void)utility::Deserialize(settings_path(), settings);  // missing or broken: no location
    std::string url = settings.DbUrl;
    const char* env = std::getenv(words_.url_variable.c_str());
    if (env && *env) url = trim_blanks(env);
    if (url.empty()) utility::logf("warning: URL to download {} database is empty", words_.title);
    return url;
}

Outcome IndexedDbRetriever::retrieve_enabled() {
    const std::string url = location();
    if (url.empty()) return Outcome{failed, utility::error(words_.empty_url), false};
    bool downloaded = false, checked = false;
    if (auto e = retrieve_impl(url, downloaded, checked)) {
        utility::logf("warning: ignoring failed {} update, error: {}", words_.title, e.text());
        return Outcome{failed, e, false};
    }
    if (downloaded) {
        utility::logf("{} database is updated, web filtering services are to be reloaded", words_.title);
        return Outcome{need_reload, {}, false};
    }
    utility::logf("{} database is up-to-date, no need to do anything", words_.title);
    return Outcome{up_to_date, {}, !checked};
}

utility::error IndexedDbRetriever::retrieve_impl(const std::string& location, bool& downloaded, bool& checked) const {
    downloaded = checked = false;
    if (!utility::folder_exists(target_)) {
        utility::logf("folder '{}' does not exist, creating ...", target_);
        if (::mkdir(target_.c_str(), 0755) != 0) return utility::os_error("mkdir", target_, errno);
    }
    if (!should_update()) return {};
    checked = true;
    const std::string temp = target_ + ".temp";
    if (auto e = utility::recreate_folder(temp)) {
        utility::logf("cannot re-create a temp folder {}", temp);
        return e;
    }
    if (auto e = retrieve_update(location, temp, downloaded)) {
        utility::logf("cannot retrieve update files into temp folder {}", temp);
        downloaded = false;
        // What a failed download or unpack wrote does not stay on the disk until the next run.
        if (auto removed = remove_tree(temp)) utility::logf("cannot remove temp folder {}", temp);
        return e;
    }
    if (auto e = swap_folder(temp, target_)) {
        downloaded = false;
        return e;
    }
    SetState(target_ + "/index.json");
    if (downloaded) {
        utility::logf("actually downloaded some {} definitions, need to reload", words_.definitions);
    } else {
        utility::logf("no {} definitions were actually downloaded, just reused everything, we are up-to-date",
                      words_.definitions);
    }
    return {};
}

bool IndexedDbRetriever::should_update() const {
    if (!validate(target_)) {
        utility::logf("folder '{}' contains invalid {} database, we need to update asap", target_, words_.title);
        return true;
    }
    return shouldUpdateH(target_ + "/index.json", 4);
}

bool IndexedDbRetriever::validate(const std::string& folder) const {
    DbIndex index;
    if (read_index(folder + "/index.json", index)) return false;
    for (const auto& e : index.files) {
        if (!plain_file_name(e.name)) return false;
        std::string digest;
        if (utility::md5_of_file(folder + "/" + file_of(e), digest)) return false;
        if (!same_digest(digest, e.digest)) return false;
    }
    return true;
}

utility::error IndexedDbRetriever::retrieve_update(const std::string& location, const std::string& temp,
                                                   bool& downloaded) const {
    downloaded = false;
    const std::string index_path = temp + "/index.json";
    if (auto e = Downloader().Download(remote_of(location, "index.json"), index_path)) return e;
    DbIndex index;
    if (auto e = read_index(index_path, index)) return e;
    if (index.module != words_.module_word) {
        return utility::error("module field found in " + words_.title + " index is not '" + words_.module_word +
                              "' - it is '" + index.module + "'");
    }
    if (index.format != words_.format_word) {
        return utility::error("format field found in " + words_.title + " index is not '" + words_.format_word +
                              "' - it is '" + index.format + "'");
    }
    for (const auto& entry : index.files) {
        bool got = false;
        if (auto e = retrieve_file(location, temp, entry, got)) {
            utility::logf("cannot retrieve update file {} from database {} into temp folder {}", entry.shown,
                          utility::http::mask_url(location), temp);
            return e;
        }
        downloaded = downloaded || got;
    }
    return {};
}

utility::error IndexedDbRetriever::retrieve_file(const std::string& location, const std::string& temp,
                                                 const DbEntry& entry, bool& downloaded) const {
    downloaded = false;
    if (!plain_file_name(entry.name)) {
        return utility::error("bad file name '" + shown_name(entry.name) + "' in " + words_.title +
                              " index, it must be a plain file name");
    }
    const std::string installed = target_ + "/" + file_of(entry);
    const std::string fresh = temp + "/" + file_of(entry);
    bool reused = false;
    std::string digest;
    if (utility::file_exists(installed) && !utility::md5_of_file(installed, digest) &&
        same_digest(digest, entry.digest)) {
        utility::logf("reusing the local file {} as checksum {} is the same as that of remote file.", installed,
                      digest);
        if (auto e = utility::copy_file(installed, fresh)) {
            utility::logf("cannot reuse local file {}, error: {}", installed, e.text());
        } else {
            reused = true;
        }
    }
    if (!reused) {
        if (auto e = fetch(location, temp, entry)) return e;
        downloaded = true;
    }
    if (auto e = check_file(fresh)) {
        utility::logf("cannot verify file {}, error {}", fresh, e.text());
        return e;
    }
    return {};
}

}  // namespace runners
