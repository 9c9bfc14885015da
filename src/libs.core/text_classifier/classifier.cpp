#include "libs.core/text_classifier/classifier.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "include.core/utility/json/json.hpp"

namespace text_classifier {

namespace {

bool is_word_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

void display_word(std::string& out, const std::string& word) {
    for (char c : word) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
        out.push_back(c);
    }
    out.push_back(',');
}

}  // namespace

classifier::classifier(const std::map<std::string, std::shared_ptr<iloader>>& loaders, std::int32_t token_proximity,
                       std::int32_t check_delimiters)
    : token_proximity_(token_proximity), check_delimiters_(check_delimiters) {
    utility::carasic_tree tree;
    std::unordered_map<std::string, std::int32_t> ids;
    for (const auto& [name, source] : loaders) {
        category_model model;
        model.name = name;
        row r;
        while (source->next_row(r)) {
            r.word_ids.clear();
            for (const std::string& w : r.words) {
                const auto [it, inserted] = ids.emplace(w, static_cast<std::int32_t>(ids.size()));
                if (inserted) {
                    if (tree.root == nullptr) tree.root = new utility::carasic_node(0);
                    utility::insert(tree.root, w, it->second);
                }
                r.word_ids.push_back(it->second);
            }
            model.rows.push_back(r);
        }
        for (const row& x : model.rows) {
            if (x.words.size() != 1) continue;
            const std::string& w = x.words.front();
            if (w == "__BIAS") model.bias = x.weight;
            else if (w == "DISTINCT_STRONG_WORDS") model.distinct_strong_words = x.weight;
            else if (w == "NUM_STRONG_WORDS") model.num_strong_words = x.weight;
            else if (w == "NUM_WEAK_WORDS") model.num_weak_words = x.weight;
            else if (w == "PERCENTAGE_STRONG_WORDS") model.percentage_strong_words = x.weight;
            else if (w == "PERCENTAGE_WEAK_WORDS") model.percentage_weak_words = x.weight;
        }
        if (model.bias == 0) throw std::runtime_error("Bias should not be zero.");
        categories_.push_back(std::move(model));
    }
    utility::finalize(tree.root);
    machine_ = utility::compile(tree.root);
    tree.reset();
    word_count_ = ids.size();
    std::vector<bool> positional(word_count_, false);
    for (const category_model& model : categories_)
        for (const row& r : model.rows)
            if (r.word_ids.size() > 1)
                for (const std::int32_t id : r.word_ids) positional[static_cast<std::size_t>(id)] = true;
    positional_entry_.assign(machine_->outputs.size(), 0);
    for (std::size_t e = 0; e < machine_->outputs.size(); ++e)
        for (const std::int64_t id : machine_->outputs[e].ids)
            if (positional[static_cast<std::size_t>(id)]) positional_entry_[e] = 1;
}

std::int64_t classifier::occurrences(const std::vector<std::span<const std::int32_t>>& positions,
                                     std::int32_t token_proximity) {
    if (positions.empty() || positions.front().empty()) return 0;
    if (positions.size() == 1) return static_cast<std::int64_t>(positions.front().size());
    std::vector<std::int64_t> chains(positions.front().begin(), positions.front().end());
    for (std::size_t k = 1; k < positions.size(); ++k) {
        const std::span<const std::int32_t> p = positions[k];
        if (p.empty()) return 0;
        std::size_t cursor = 0;
        std::size_t kept = 0;
        for (const std::int64_t e : chains) {
            while (cursor < p.size() && p[cursor] <= e) ++cursor;
            if (cursor == p.size()) break;  // this chain and every later one find nothing
            if (p[cursor] > e + token_proximity) continue;
            chains[kept++] = p[cursor++];
        }
        chains.resize(kept);
        if (chains.empty()) return 0;
    }
    return static_cast<std::int64_t>(chains.size());
}

category_result classifier::score(const category_model& model, const word_positions& positions,
                                  std::int64_t word_count) const {
    category_result result;
    std::int64_t distinct = 0, strong = 0, weak = 0;
    std::vector<std::pair<double, double>> terms;  // {x, c}
    std::vector<std::span<const std::int32_t>> lists;
    for (const row& r : model.rows) {
        std::int64_t t = 0;
        if (r.word_ids.size() == 1) {
            t = positions.count[static_cast<std::size_t>(r.word_ids.front())];
        } else {
            lists.clear();
            for (const std::int32_t id : r.word_ids) lists.push_back(positions.of(id));
            t = occurrences(lists, token_proximity_);
        }
        if (t <= 0) continue;
        if (r.kind == 1) {
            distinct = saturating_add(distinct, 1);
            strong = saturating_add(strong, t);
        } else if (r.kind == 2) {
            weak = saturating_add(weak, t);
        }
        // t is below 2^31 and the scale fits 32 bits, so the 64-bit product cannot overflow.
        terms.emplace_back(static_cast<double>(t * static_cast<std::int64_t>(r.scale)) / 10000.0,
                           static_cast<double>(r.weight) / 10000.0);
        result.explanation.push_back(r.weight > 0 ? '+' : '-');
        for (const std::string& w : r.words) display_word(result.explanation, w);
    }
    float ps = 0, pw = 0;
    if (word_count > 0) {
        ps = static_cast<float>(strong) / static_cast<float>(word_count);
        pw = static_cast<float>(weak) / static_cast<float>(word_count);
    }
    if (strong == 0 && weak == 0) {
        result.probability = 0;
    } else if (distinct >= 2 && saturating_add(strong, weak) >= 11) {
        result.explanation += "|bumped1";
        result.probability = 1;
    } else if (ps > 15.0f) {
        result.explanation += "|bumped2";
        result.probability = 1;
    } else if (distinct >= 1 && pw > 15.0f) {
        result.explanation += "|bumped3";
        result.probability = 1;
    } else {
        double sum_sq = 0;
        for (const auto& [x, c] : terms) sum_sq += x * x;
        const double norm = std::sqrt(sum_sq);
        if (norm == 0) {
            result.probability = 0;  // every matched row has scale 0: no evidence
        } else {
            double s = 0;
            for (const auto& [x, c] : terms) s += c * (x / norm);
            const double z = model.bias / 10000.0 + s + model.distinct_strong_words / 10000.0 * static_cast<double>(distinct) +
                             model.num_strong_words / 10000.0 * static_cast<double>(strong) +
                             model.num_weak_words / 10000.0 * static_cast<double>(weak) +
                             model.percentage_strong_words / 10000.0 * static_cast<double>(ps) +
                             model.percentage_weak_words / 10000.0 * static_cast<double>(pw);
            result.probability = 1.0 / (1.0 + std::exp(-z));
        }
    }
    return result;
}

results classifier::classify(const std::string& text) const {
    // Word bytes, and the byte the automaton is fed for each byte of the text (delimiters read as
    // '|' when they are checked).
    std::array<std::uint8_t, 256> word{}, fed{};
    for (int b = 0; b < 256; ++b) {
        word[static_cast<std::size_t>(b)] = is_word_byte(static_cast<unsigned char>(b)) ? 1 : 0;
        fed[static_cast<std::size_t>(b)] =
            static_cast<std::uint8_t>(check_delimiters_ && !word[static_cast<std::size_t>(b)] ? '|' : b);
    }
    const utility::carasic_walk* walk = machine_->walk();
    const auto& outputs = machine_->outputs;
    // Occurrences per output entry; the matches of positional entries also in text order, as
    // (entry, word number), spread over the word ids afterwards, which keeps each id's positions
    // ascending. The walk may come in two lanes: each counts its words from its own start, and
    // the second lane's numbers are moved on by the first lane's count at the end.
    struct lane {
        bool started = false;
        std::uint8_t previous_word = 0;
        std::int32_t n = 0;
        std::vector<std::pair<std::uint32_t, std::int32_t>> matches;
    };
    lane lanes[2];
    std::vector<std::int32_t> per_entry(outputs.size(), 0);
    const std::uint8_t* positional = positional_entry_.data();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    walk->run(
        text, [&](unsigned char b) { return fed[b]; },
        [&](std::size_t which, std::size_t i, std::uint32_t s) {
            lane& l = lanes[which];
            if (!l.started) {
                l.started = true;
                l.previous_word = i > 0 ? word[bytes[i - 1]] : 0;
            }
            const std::uint8_t is_word = word[bytes[i]];
            l.n += l.previous_word & (is_word ^ 1);  // a word ends here
            l.previous_word = is_word;
            if (utility::carasic_walk::has_outputs(s)) {
                const std::uint32_t e = walk->entry_of(s);
                ++per_entry[e];
                if (positional[e]) l.matches.emplace_back(e, l.n);
            }
        });
    for (auto& m : lanes[1].matches) m.second += lanes[0].n;
    const std::int32_t n = lanes[0].n + lanes[1].n;
    std::vector<std::pair<std::uint32_t, std::int32_t>> matches = std::move(lanes[0].matches);
    matches.insert(matches.end(), lanes[1].matches.begin(), lanes[1].matches.end());
    word_positions positions;
    positions.count.assign(word_count_, 0);
    for (std::size_t e = 0; e < per_entry.size(); ++e)
        if (per_entry[e] != 0)
            for (const std::int64_t id : outputs[e].ids) positions.count[static_cast<std::size_t>(id)] += per_entry[e];
    positions.start.assign(word_count_ + 1, 0);
    for (const auto& [entry, at] : matches)
        for (const std::int64_t id : outputs[entry].ids) ++positions.start[static_cast<std::size_t>(id) + 1];
    for (std::size_t i = 1; i < positions.start.size(); ++i) positions.start[i] += positions.start[i - 1];
    positions.at.resize(positions.start.back());
    {
        std::vector<std::uint32_t> next(positions.start.begin(), positions.start.end() - 1);
        for (const auto& [entry, at] : matches)
            for (const std::int64_t id : outputs[entry].ids) positions.at[next[static_cast<std::size_t>(id)]++] = at;
    }
    results out;
    for (const category_model& model : categories_) out.emplace(model.name, score(model, positions, n));
    return out;
}

std::shared_ptr<iclassifier> classifier_factory(const std::map<std::string, std::shared_ptr<iloader>>& loaders,
                                                std::int32_t token_proximity, std::int32_t check_delimiters) {
    return std::make_shared<classifier>(loaders, token_proximity, check_delimiters);
}

dynamic_settings read_settings(const std::string& path) {
    const boost::json::object doc = utility::json::load_object(path);
    dynamic_settings settings;
    if (const auto* v = doc.if_contains("classifiers"))
        for (const boost::json::value& name : v->as_array()) settings.classifiers.emplace_back(name.as_string());
    if (const auto* v = doc.if_contains("token_proximity")) {
        const auto p = v->to_number<std::int64_t>();
        settings.token_proximity = p >= 1 && p <= 10 ? static_cast<std::int32_t>(p) : 4;
    }
    if (const auto* v = doc.if_contains("check_delimiters")) settings.check_delimiters = v->as_bool();
    return settings;
}

std::shared_ptr<iclassifier> build_classifier(const dynamic_settings& settings, const std::string& folder) {
    if (settings.classifiers.empty()) return nullptr;
    std::map<std::string, std::shared_ptr<iloader>> loaders;
    for (const std::string& name : settings.classifiers)
        loaders[name] = loader_factory({folder + "/" + name + ".dat"}, true);
    return classifier_factory(loaders, settings.token_proximity, settings.check_delimiters ? 1 : 0);
}

}  // namespace text_classifier
