#include "services/ostrany/cluster/common/log_file.hpp"

#include "services/utility/json_record.hpp"

namespace cluster::common {

std::string encode_logs_list(const std::vector<LogFile>& list) {
    using utility::json_detail::write_string;
    if (list.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& f = list[i];
        out += i ? ",\n {\n  \"Name\": " : "\n {\n  \"Name\": ";
        write_string(out, f.Name);
        out += ",\n  \"Checksum\": ";
        write_string(out, f.Checksum);
        if (!f.Digest.empty()) {
            out += ",\n  \"Digest\": ";
            write_string(out, f.Digest);
        }
        out += "\n }";
    }
    out += "\n]";
    return out;
}

}  // namespace cluster::common
