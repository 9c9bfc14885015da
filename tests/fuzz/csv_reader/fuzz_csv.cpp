// The CSV reader over any bytes: it ends with records or an error, every record as wide as the first,
// and a text written back from the records reads as the same records.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "services/utility/csv.hpp"

namespace {

std::string quote(const std::string& f) {
    std::string out = "\"";
    for (char c : f) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    utility::csv_reader r(in);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> f;
    while (r.next(f)) {
        if (!records.empty() && f.size() != records.front().size()) __builtin_trap();
        if (f.empty()) __builtin_trap();
        records.push_back(f);
    }
    if (!f.empty()) __builtin_trap();
    if (!r.error() && in.good()) __builtin_trap();  // stopped early without a reason

    // Written back with every field quoted, the records read the same (a record of one empty field
    // would be a blank line, and a CR before a LF inside quotes reads as LF, so those are left out).
    std::string text;
    std::vector<std::vector<std::string>> kept;
    for (const auto& rec : records) {
        if (rec.size() == 1 && rec[0].empty()) continue;
        bool has_cr = false;
        for (const auto& field : rec) has_cr = has_cr || field.find('\r') != std::string::npos;
        if (has_cr) continue;
        for (std::size_t i = 0; i < rec.size(); ++i) text += (i ? "," : "") + quote(rec[i]);
        text += "\r\n";
        kept.push_back(rec);
    }
    std::istringstream again(text);
    utility::csv_reader r2(again);
    std::size_t n = 0;
    while (r2.next(f)) {
        if (n >= kept.size() || f != kept[n]) __builtin_trap();
        ++n;
    }
    if (r2.error() || n != kept.size()) __builtin_trap();
    return 0;
}
