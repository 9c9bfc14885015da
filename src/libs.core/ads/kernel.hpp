#pragma once
// The URL and hiding kernels: one engine per installed list, keyed by list id, asked in id order
// for the lists a policy enables until one answers. Kernels never change after construction apart
// from their query count, so lookups take no lock; engines are asked outside any lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libs.core/ads/engine.hpp"
#include "libs.core/ads/hide.hpp"

namespace ads {

using list_entry = adb::urls::list_definition;

// The list id of an installed list file: the whole name of the folder holding it.
std::string list_id_of(const std::string& path);

}  // namespace ads

namespace ads::block {

class ikernel {
public:
    virtual ~ikernel() = default;
    virtual void check(result& out, const request& r, const std::set<std::string>& enabled) const = 0;
    virtual void queries(std::uint64_t& out) const = 0;
};

class kernel final : public ikernel {
public:
    explicit kernel(std::map<std::string, std::shared_ptr<iengine>> engines);
    void check(result& out, const request& r, const std::set<std::string>& enabled) const override;
    void queries(std::uint64_t& out) const override;

private:
    const std::map<std::string, std::shared_ptr<iengine>> engines_;
    mutable std::atomic<std::uint64_t> queries_{0};
};

// Builds one URL engine per entry. A second entry with an id already taken is skipped and
// appended to `duplicates` when given.
std::shared_ptr<ikernel> kernel_factory(const std::vector<list_entry>& entries,
                                        std::vector<list_entry>* duplicates = nullptr);

// A URL kernel over private copies of the lists, made in a new folder of its own under the temp
// folder and removed with it when the wrapper goes.
class easylist_tempdir_wrapper final : public ikernel {
public:
    easylist_tempdir_wrapper(const std::string& temp, const std::string& prefix, const std::set<std::string>& paths,
                             std::vector<list_entry>* duplicates);
    ~easylist_tempdir_wrapper() override;
    easylist_tempdir_wrapper(const easylist_tempdir_wrapper&) = delete;
    easylist_tempdir_wrapper& operator=(const easylist_tempdir_wrapper&) = delete;

    void check(result& out, const request& r, const std::set<std::string>& enabled) const override;
    void queries(std::uint64_t& out) const override;
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    std::shared_ptr<ikernel> inner_;
};

// Lists whose folder name repeats one already taken are skipped and appended to `duplicates`
// (id, original path) when given.
std::shared_ptr<ikernel> easylist_tempdir_wrapper_factory(const std::string& temp, const std::string& prefix,
                                                          const std::set<std::string>& paths,
                                                          std::vector<list_entry>* duplicates = nullptr);

}  // namespace ads::block

namespace ads::hide {

class ikernel {
public:
    virtual ~ikernel() = default;
    virtual void check(answer& out, const std::string& host, const flt::htm::element& e,
                       const std::set<std::string>& enabled) const = 0;
    virtual void queries(std::uint64_t& out) const = 0;
};

class kernel final : public ikernel {
public:
    explicit kernel(std::map<std::string, std::shared_ptr<iengine>> engines);
    void check(answer& out, const std::string& host, const flt::htm::element& e,
               const std::set<std::string>& enabled) const override;
    void queries(std::uint64_t& out) const override;

private:
    const std::map<std::string, std::shared_ptr<iengine>> engines_;
    mutable std::atomic<std::uint64_t> queries_{0};
};

std::shared_ptr<ikernel> kernel_factory(const std::vector<list_entry>& entries,
                                        std::vector<list_entry>* duplicates = nullptr);

}  // namespace ads::hide
