#pragma once
// The text classifier: finds the definition words of every category with one automaton, walking each
// distinct piece of a text once (see `byte_flags_`), counts each row as ordered chains of nearby
// words, and turns the counts into a probability per category with a logistic model, or 1 when one
// of the three bump rules holds.
//
// Each distinct word has its own automaton id; counts accumulate in 64 bits and saturate; a zero
// norm gives probability 0. The classifier is immutable once built and takes no lock.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "include.core/utility/carasic/carasic.hpp"
#include "libs.core/text_classifier/definitions.hpp"

namespace text_classifier {

struct category_model {
    std::string name;
    std::vector<row> rows;
    std::int32_t bias = 0;
    std::int32_t distinct_strong_words = 0;
    std::int32_t num_strong_words = 0;
    std::int32_t num_weak_words = 0;
    std::int32_t percentage_strong_words = 0;
    std::int32_t percentage_weak_words = 0;
};

struct category_result {
    std::string explanation;
    double probability = 0;
};

using results = std::map<std::string, category_result>;

class iclassifier {
public:
    virtual results classify(const std::string& text) const = 0;

protected:
    ~iclassifier() = default;
};

class classifier final : public iclassifier {
public:
    classifier(const std::map<std::string, std::shared_ptr<iloader>>& loaders, std::int32_t token_proximity,
               std::int32_t check_delimiters);
    results classify(const std::string& text) const override;

    // The number of ordered, nearby occurrences of a row's words, from each word's positions.
    static std::int64_t occurrences(const std::vector<std::span<const std::int32_t>>& positions,
                                    std::int32_t token_proximity);

private:
    // The words found in one text: how often each word id occurs and, for the words of rows of more
    // than one word, where: those of id i are at[start[i] .. start[i + 1]), ascending.
    struct word_positions {
        std::vector<std::int64_t> count;
        std::vector<std::int32_t> at;
        std::vector<std::uint32_t> start;
        std::span<const std::int32_t> of(std::int32_t id) const {
            const auto i = static_cast<std::size_t>(id);
            return {at.data() + start[i], at.data() + start[i + 1]};
        }
    };

    category_result score(const category_model& model, const word_positions& positions, std::int64_t word_count) const;

    std::shared_ptr<utility::carasic_state_machine> machine_;
    std::int32_t token_proximity_;
    std::int32_t check_delimiters_;
    std::vector<category_model> categories_;
    std::size_t word_count_ = 0;  // distinct words, the range of the word ids
    // Per output entry of the automaton: whether one of its words is in a row of several words, whose
    // count needs the positions; the other words need only their number of occurrences.
    std::vector<std::uint8_t> positional_entry_;
    // Per output entry e, its ids of such words: positional_ids_[positional_ids_start_[e] .. [e + 1]).
    std::vector<std::uint32_t> positional_ids_start_;
    std::vector<std::int32_t> positional_ids_;
    // Per text byte: the byte the automaton is fed (a delimiter reads as '|' when they are checked),
    // and whether it is a word byte, a byte of some word, a byte inside some word. After a byte that
    // is in no word, or only first or last in words, the walk's state depends on that byte alone,
    // so a text falls apart into pieces walked on their own, and equal pieces match alike.
    std::array<std::uint8_t, 256> fed_{};
    std::array<std::uint8_t, 256> byte_flags_{};
    std::size_t shortest_word_ = 0;  // a shorter piece matches nothing
};

std::shared_ptr<iclassifier> classifier_factory(const std::map<std::string, std::shared_ptr<iloader>>& loaders,
                                                std::int32_t token_proximity, std::int32_t check_delimiters);

// The settings of the dynamic categories (etc/dynamic.json).
struct dynamic_settings {
    std::vector<std::string> classifiers;
    std::int32_t token_proximity = 4;
    bool check_delimiters = false;
};

// Missing keys keep their defaults; a token_proximity outside 1 to 10 becomes 4.
dynamic_settings read_settings(const std::string& path);

// One scrambled definition file <folder>/<name>.dat per listed category; null when none is listed.
std::shared_ptr<iclassifier> build_classifier(const dynamic_settings& settings, const std::string& folder);

}  // namespace text_classifier
