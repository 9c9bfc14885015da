#pragma once
// The master's two stores: the folder of configuration archives and the folder of the nodes' logs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/error.hpp"
#include "services/ostrany/cluster/common/log_file.hpp"

namespace cluster::server {

// An archive's name ends with ".zip" and the part before its first "." is "<number>-<text>", the
// number a decimal integer of 64 bits.
[[nodiscard]] bool archive_number(std::string_view name, std::int64_t& number);

// The address without its port ("[::1]:80" gives "::1"); a text without a port stays as it is. An
// IPv4-mapped IPv6 address gives its dotted IPv4 form.
std::string NormalizeIp(std::string_view address);
// The host name of a Host header without its port.
std::string NormalizeHost(std::string_view host);

// The last element of an uploaded file's name: the text after its last "\" or "/".
std::string last_element(std::string_view name);

// Puts source in place of target: an old "<target>.bak" is removed (links are removed, never
// followed), an existing target becomes "<target>.bak", then source is put in place as target
// (utility::replace_file: on the disk before it takes the name, and the name flushed after).
utility::error deployItem(const std::string& source, const std::string& target);

class StorageConf {
public:
    explicit StorageConf(std::string folder) : folder_(std::move(folder)) {}
    // The archive with the greatest number (among equal numbers the name that sorts last) read
    // whole; path empty when the folder holds none.
    utility::error GetLatestConfigZip(std::string& bytes, std::string& path) const;
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

utility::error NewStorageConf(const std::string& folder, std::unique_ptr<StorageConf>& out);

// An uploaded file while it is received: unnamed until SaveUploadedLog puts it in place.
class upload_file {
public:
    upload_file() = default;
    upload_file(const upload_file&) = delete;
    upload_file& operator=(const upload_file&) = delete;
    ~upload_file();
    utility::error write(std::string_view bytes);

private:
    friend class StorageLogs;
    int fd_ = -1;
    std::string named_;  // where the file system has no unnamed files: its private name
};

class StorageLogs {
public:
    explicit StorageLogs(std::string folder) : folder_(std::move(folder)) {}

    // Every entry of the node's folder in name order (made when missing) with its size, and for
    // files their digest; the single entry "." / "0" when it is empty or can't be read.
    utility::error GetLogsList(const std::string& node, std::vector<common::LogFile>& out);
    // A private file on the node folder's file system for the upload to be streamed into.
    utility::error begin_upload(const std::string& node, std::unique_ptr<upload_file>& out);
    // Puts the received file in place as <name>, through "<name>.tmp" and deployItem.
    utility::error SaveUploadedLog(const std::string& node, const std::string& name, upload_file& content);

    std::string node_folder(const std::string& node) const { return folder_ + "/" + node; }
    const std::string& folder() const { return folder_; }

private:
    utility::error make_node_folder(const std::string& node) const;
    std::string digest(const std::string& path, std::int64_t size, std::int64_t mtime_ns);

    struct cached {
        std::int64_t size;
        std::int64_t mtime_ns;
        std::string digest;
    };
    std::string folder_;
    std::mutex digests_mutex_;
    std::map<std::string, cached> digests_;
};

utility::error NewStorageLogs(const std::string& folder, std::unique_ptr<StorageLogs>& out);

}  // namespace cluster::server
