#include "services/updates/runners/categories.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"
#include "platform/files/space.hpp"
#include "services/updates/runners/download.hpp"
#include "services/updates/runners/retriever.hpp"
#include "services/utility/csv.hpp"
#include "services/utility/http.hpp"
#include "services/utility/json_record.hpp"

namespace runners {

namespace {

struct CatFile {
    std::string Name, Raw, Pack;
    template <class V> void visit(V& v) {
        v("name", Name);
        v("raw", Raw);
        v("pack", Pack);
    }
};

using CatIndex = IndexRecord<CatFile>;

}  // namespace

CategoriesRetriever::CategoriesRetriever(const config::Data& data, bool enable)
    : IndexedDbRetriever(data, enable,
                         DbWords{"categories", "categories", "category", "cats", "csv", "db URL is empty",
                                 "MERVOSS_TESMARQ_UPDATER_CATEGORIESURL"},
                         data.DataDir + "/var/spool/categories") {}

std::string CategoriesRetriever::settings_path() const {
    const std::string tessoly = data_.DataDir + "/etc/tessoly/categories.json";
    return utility::file_exists(tessoly) ? tessoly : data_.DataDir + "/etc/categories.json";
}

utility::error CategoriesRetriever::read_index(const std::string& path, DbIndex& out) const {
    CatIndex index;
    if (auto e = utility::Deserialize(path, index)) return e;
    out.module = index.Module;
    out.format = index.Format;
    out.files.clear();
    for (const auto& f : index.Files)
        out.files.push_back(DbEntry{f.Name, f.Raw, "{" + f.Name + " " + f.Raw + " " + f.Pack + "}", f.Pack});
    return {};
}

utility::error CategoriesRetriever::fetch(const std::string& location, const std::string& temp,
                                          const DbEntry& e) const {
    const std::string remote = remote_of(location, e.name + ".pack");
    const std::string packed = temp + "/" + e.name + ".pack";
    const std::string csv = temp + "/" + file_of(e);
    if (auto err = Downloader().Download(remote, packed)) return err;
    if (auto err = check_download_digest(packed, e.pack, remote, csv)) return err;
    if (auto err = unpackFile(packed, csv)) return err;
    if (auto err = check_download_digest(csv, e.digest, remote, csv)) return err;
    if (::unlink(packed.c_str()) != 0) return utility::os_error("remove", packed, errno);
    utility::logf("downloaded remote file from {} to {} with valid checksum.", utility::http::mask_url(remote), csv);
    return {};
}

utility::error CategoriesRetriever::check_file(const std::string& path) const { return verifyCsvFile(path); }

utility::error verifyCsvFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return utility::error("failed to open file " + path + ": " + utility::errno_text(errno));
    utility::csv_reader reader(in);
    std::vector<std::string> fields;
    bool header = true;
    while (reader.next(fields)) {
        if (header) {
            if (fields.size() != 2) {
                return utility::error("csv record in file " + path + " does not contain two items " +
                                      fields_text(fields));
            }
            header = false;
            continue;
        }
        if (auto e = parse_int64(fields[1])) {
            return utility::error("cannot parse categories " + fields[1] + " of the domain " + fields[0] +
                                  " record in file " + path + " as int64, error: " + e.text());
        }
    }
    if (reader.error()) return utility::error("failed to read record in file " + path + ": " + reader.error().text());
    if (in.bad()) return utility::error("failed to read record in file " + path + ": " + utility::errno_text(errno));
    return {};
}

namespace {

utility::error inflate_into(int in, const std::string& packed, const std::string& csv, std::uint64_t max_bytes);

}  // namespace

utility::error unpackFile(const std::string& packed, const std::string& csv, std::uint64_t max_bytes) {
    const int in = ::open(packed.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return utility::error("failed to open source file: " + utility::os_error("open", packed, errno).text());
    auto e = inflate_into(in, packed, csv, max_bytes);
    ::close(in);
    if (e) ::unlink(csv.c_str());
    return e;
}

namespace {

utility::error inflate_into(int in, const std::string& packed, const std::string& csv, std::uint64_t max_bytes) {
    struct closer {
        int fd;
        ~closer() { if (fd >= 0) ::close(fd); }
    };
    unsigned char header[2];
    const ssize_t got = ::pread(in, header, 2, 0);
    // RFC 1950: deflate, and the header's check bits.
    if (got != 2 || (header[0] & 0x0f) != 8 || ((header[0] << 8) | header[1]) % 31 != 0) {
        return utility::error("failed to create zlib reader: zlib: invalid header");
    }
    const int out = ::open(csv.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return utility::error("failed to create destination file: " + utility::os_error("open", csv, errno).text());
    closer close_out{out};

    z_stream z{};
    if (inflateInit(&z) != Z_OK) return utility::error("failed to create zlib reader: out of memory");
    struct ender {
        z_stream& z;
        ~ender() { inflateEnd(&z); }
    } end_z{z};
    // A pack that inflates past the disk's free reserve stops there, whatever the cap allows.
    utility::space_guard space(out, "inflating " + packed);
    std::vector<unsigned char> src(1 << 16), dst(1 << 18);
    std::uint64_t written = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const ssize_t n = ::read(in, src.data(), src.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return utility::error("failed to decompress data: " + utility::os_error("read", packed, errno).text());
        }
        if (n == 0) return utility::error("failed to decompress data: unexpected EOF");
        z.next_in = src.data();
        z.avail_in = static_cast<uInt>(n);
        while (z.avail_in > 0 && rc != Z_STREAM_END) {
            z.next_out = dst.data();
            z.avail_out = static_cast<uInt>(dst.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                return utility::error(std::string("failed to decompress data: zlib: ") +
                                      (z.msg ? z.msg : "corrupt stream"));
            }
            const std::size_t produced = dst.size() - z.avail_out;
            if (produced > max_bytes - written) {
                return utility::error("failed to decompress data: it inflates to more than " +
                                      std::to_string(max_bytes) + " bytes");
            }
            written += produced;
            if (auto e = space.take(produced)) return utility::error("failed to decompress data: " + e.text());
            if (auto e = utility::write_all(out, std::string_view(reinterpret_cast<const char*>(dst.data()), produced),
                                            csv)) {
                return utility::error("failed to decompress data: " + e.text());
            }
            if (rc == Z_BUF_ERROR && produced == 0) break;
        }
    }
    const int fd = close_out.fd;
    close_out.fd = -1;
    if (::close(fd) != 0) return utility::error("failed to decompress data: " + utility::os_error("close", csv, errno).text());
    return {};
}

}  // namespace

}  // namespace runners
