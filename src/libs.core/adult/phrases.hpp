#pragma once
// Weighted phrase lists: elements of words and a weight, loaded from JSON list files, and a matcher
// that finds every word of every element in one pass of the multi-pattern automaton.
//
// Each distinct word has its own automaton id, so two words never merge even when their djb2
// hashes collide. Totals accumulate in 64 bits and saturate instead of wrapping.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "include.core/utility/carasic/carasic.hpp"

namespace adult::phrases {

struct element {
    std::vector<std::string> words;
    std::int32_t weight = 0;
};

struct match_result {
    std::string matched;
    std::int64_t weight = 0;
};

class iloader {
public:
    virtual ~iloader() = default;
    virtual bool next(element& out) = 0;
};

class loader : public iloader {
public:
    explicit loader(const std::set<std::string>& paths);
    bool next(element& out) override;

private:
    std::vector<element> elements_;
    std::size_t position_ = 0;
};

// The whole file in text mode (a CR LF pair reads as one LF), or a runtime error.
std::string read_file(const std::string& path);

namespace detail {
// The whole-file reader of the adult data files: a regular file, read as text (a CR LF pair is one
// line feed); failures name `owner` ("adult::phrases", "adult::adapter").
std::string read_text_file(const std::string& path, const char* owner);
// Such a file's JSON array, empty for an empty file; throws on one that is not a JSON array.
boost::json::array read_array(const std::string& path, const char* owner);
}  // namespace detail
// False for a disabled element or one left without words; throws on a malformed one.
bool load_element(const boost::json::value& value, element& out);

// The djb2 hash of a word, bytes taken as signed 8-bit values, wrapping in 32 bits.
std::int32_t word_hash(const std::string& word);

class imatcher {
public:
    virtual match_result match(const std::string& text) const = 0;

protected:
    ~imatcher() = default;
};

class matcher final : public imatcher {
public:
    matcher(iloader& source, bool distinct);
    match_result match(const std::string& text) const override;

private:
    struct entry {
        std::vector<std::string> words;
        std::int32_t weight;
        std::vector<std::int32_t> hashes;  // one automaton id per word
    };
    std::shared_ptr<utility::carasic_state_machine> machine_;
    bool distinct_;
    std::vector<entry> elements_;
};

std::shared_ptr<iloader> loader_factory(const std::set<std::string>& paths);
std::shared_ptr<imatcher> matcher_factory(const std::shared_ptr<iloader>& source, bool distinct);

}  // namespace adult::phrases
