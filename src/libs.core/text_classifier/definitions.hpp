#pragma once
// Definition rows of the text classifier's categories, read from (descrambled) definition files.
//
// A row line is: word fields, then scale, weight and kind, separated by any run of "<", "," and ">";
// "#" starts a comment. The last line is read also without a terminating line feed.
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace text_classifier {

struct row {
    std::vector<std::string> words;
    std::int32_t scale = 0;   // times 10000, truncated
    std::int32_t weight = 0;  // times 10000, truncated
    std::int32_t kind = 0;    // 0 SS, 1 S (strong), 2 W (weak), 3 N
    std::vector<std::int32_t> word_ids;
};

class iloader {
public:
    virtual ~iloader() = default;
    virtual bool next_row(row& out) = 0;
};

class loader : public iloader {
public:
    loader(const std::set<std::string>& files, bool scrambled);
    bool next_row(row& out) override;

private:
    std::vector<std::shared_ptr<std::stringstream>> streams_;
};

// The whole file, descrambled when asked, as a read/write string stream.
std::shared_ptr<std::stringstream> stream_opener(const std::string& path, bool scrambled);
// Descrambling and scrambling are the same byte-wise XOR with the definition files' key.
std::string descramble(std::string bytes);
// False when the line holds no row.
bool parse_row(const std::string& line, row& out);

std::shared_ptr<iloader> loader_factory(const std::set<std::string>& files, bool scrambled);

}  // namespace text_classifier
