#pragma once
// File-type detection by content: the pattern database (contents.json), its loader, and the engine
// that scores byte patterns, extensions, characters and words of a body's first 255 bytes.
//
// The engine is immutable once built and takes no lock. Both binary lists are examined (the one of
// the body's first byte and the one of entries anchored elsewhere), and a pattern is compared when
// it fits the window: offset + length <= window size.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace contents {

struct bytes_pattern {
    std::int32_t offset = 0;
    std::string bytes;
};

struct element {
    std::string id;
    std::vector<std::string> extensions;
    std::vector<bytes_pattern> patterns;
    std::vector<std::string> strings;
};

class loader {
public:
    explicit loader(const std::string& path);
    bool next(element& out);

private:
    std::vector<element> elements_;
    std::size_t cursor_ = 0;
};

bool load_element(const boost::json::value& value, element& out);
bool load_pattern(const boost::json::value& value, bytes_pattern& out);

struct match_result {
    std::string id;
    std::uint32_t score = 0;
};

class base_analyzer {
public:
    virtual ~base_analyzer() = default;
    static bool match_extension(const std::vector<std::string>& extensions, std::string_view name);
};

class binary_analyzer : public base_analyzer {
public:
    void add(const element& e);
    std::vector<match_result> analyze(std::string_view name, std::string_view window) const;
    static std::vector<match_result> analyze(const std::vector<element>& entries, std::string_view name,
                                             std::string_view window);
    static std::uint32_t match_patterns(const std::vector<bytes_pattern>& patterns, std::string_view window);

private:
    std::map<std::uint8_t, std::vector<element>> by_first_byte_;
    std::vector<element> at_offset_;
};

struct textual_entry {
    std::vector<std::string> words;
    std::vector<std::string> extensions;
    std::set<std::uint8_t> characters;
};

class textual_analyzer : public base_analyzer {
public:
    void add(const element& e);
    std::vector<match_result> analyze(std::string_view name, std::string_view window) const;
    static void collect_words(const std::vector<std::string>& strings, std::vector<std::string>& words);
    static std::set<std::string> split_words(std::string_view window);
    static std::uint32_t match_words(const std::set<std::string>& tokens, const std::vector<std::string>& words);
    static std::uint32_t match_characters(std::string_view window, const std::set<std::uint8_t>& characters);

private:
    std::map<std::string, textual_entry> entries_;
};

class storage {
public:
    explicit storage(const std::shared_ptr<loader>& source);
    std::vector<match_result> analyze(std::string_view name, std::string_view body) const;

private:
    binary_analyzer binary_;
    textual_analyzer textual_;
};

// Only this many bytes of a body are ever read.
inline constexpr std::size_t window_size = 255;

class stream_engine {
public:
    stream_engine() = default;
    stream_engine(const stream_engine&) = delete;
    stream_engine& operator=(const stream_engine&) = delete;
    virtual match_result detect(std::string_view name, std::string_view body) const = 0;
    virtual ~stream_engine() = default;
};

class stream final : public stream_engine {
public:
    explicit stream(const std::string& path);
    match_result detect(std::string_view name, std::string_view body) const override;

private:
    std::shared_ptr<const storage> storage_;
};

std::shared_ptr<stream_engine> stream_factory(const std::string& path);

}  // namespace contents
