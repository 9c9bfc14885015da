#include "libs.core/cats/detector.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "include.core/utility/text/text.hpp"
#include "include.core/utility/uuid/random_uuid.hpp"
#include "libs.core/cats/csv.hpp"
#include "libs.core/cats/json.hpp"

namespace fs = std::filesystem;

namespace cats {

namespace {

void remove_copy(const std::string& folder) {
    std::error_code ec;
    // Links inside are removed as links, never followed.
    fs::remove_all(folder, ec);
}

}  // namespace

detector0::detector0(std::shared_ptr<iengine> database, std::shared_ptr<iengine> manual, std::shared_ptr<iengine> ai,
                     std::string copy)
    : database_(std::move(database)), manual_(std::move(manual)), ai_(std::move(ai)), copy_(std::move(copy)) {}

detector0::~detector0() {
    if (copy_.empty()) return;
    // The last holder of a generation may be a connection's I/O thread: unmapping the database and
    // deleting its files happen on a thread of their own.
    auto finish = [database = std::move(database_), folder = std::move(copy_)]() mutable {
        database.reset();
        remove_copy(folder);
    };
    try {
        std::thread(std::move(finish)).detach();
    } catch (const std::system_error&) {
        finish();  // no thread to be had: do it here rather than leave the copy behind
    }
}

std::uint64_t detector0::detect(std::string_view host, sources allowed) const {
    if (host.empty()) return 0;
    const utility::text::lowered lowered(host);
    const std::string_view lower = lowered.text();
    if ((allowed & source::manual) && manual_)
        if (const auto m = manual_->detect(lower)) return m;
    if ((allowed & source::database) && database_)
        if (const auto m = database_->detect(lower)) return m;
    if ((allowed & source::ai) && ai_)
        if (const auto m = ai_->detect(lower)) return m;
    return 0;
}

void copy_folder(const std::string& source, const std::string& destination) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) throw std::runtime_error("source either does not exist or is not a folder");
    const auto st = fs::symlink_status(destination, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", destination, ec);
    if (fs::exists(st)) throw std::runtime_error("destination folder already exists");
    // Private to the proxy's account.
    if (::mkdir(destination.c_str(), 0700) != 0)
        throw fs::filesystem_error("cannot create destination folder", destination,
                                   std::error_code(errno, std::generic_category()));
    try {
        for (const auto& entry : fs::directory_iterator(source)) {
            // Plain files only: a FIFO would stall the build, a device never ends, and a link is no
            // database file.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            fs::copy_file(entry.path(), fs::path(destination) / entry.path().filename(), fs::copy_options::none);
        }
    } catch (...) {
        remove_copy(destination);  // a half-filled copy serves nobody
        throw;
    }
}

std::shared_ptr<detector> detector_factory::construct(const std::string& temp, const detector_sources& sources) {
    std::error_code ec;
    const auto tst = fs::status(temp, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("status", temp, ec);
    if (!fs::is_directory(tst))
        throw std::runtime_error("cats::detector - the passed in temp folder does not exist or not accessible:" + temp);

    std::string copy;
    std::shared_ptr<iengine> database, manual, ai;
    try {
        const auto dst = fs::status(sources.database, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            throw fs::filesystem_error("status", sources.database, ec);
        if (fs::is_directory(dst)) {
            const std::string target = (fs::path(temp) / ("cats_" + utility::random_uuid_string())).string();
            copy_folder(sources.database, target);
            copy = target;
            database = csv::kernel_factory(copy);
        }
        if (!sources.manual.empty()) manual = json::kernel_factory(sources.manual);
        if (!sources.ai.empty()) ai = json::kernel_factory(sources.ai);
        return std::make_shared<detector0>(std::move(database), std::move(manual), std::move(ai), copy);
    } catch (...) {
        database.reset();
        if (!copy.empty()) remove_copy(copy);
        throw;
    }
}

}  // namespace cats
