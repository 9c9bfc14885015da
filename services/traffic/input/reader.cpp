#include "services/traffic/input/reader.hpp"

namespace input {

utility::error Reader::Next(Record& out, bool& parse_failure) {
    parse_failure = false;
    std::string_view line;
    const auto e = Lines_->Next(line);
    if (e) {
        if (e.is(ErrEOF()) && !line.empty()) {
            // The last line has no line feed: it still counts when it parses.
            if (!Parser_->Parse(line, out)) return {};
        }
        return e;
    }
    if (auto p = Parser_->Parse(line, out)) {
        parse_failure = true;
        return p;
    }
    return {};
}

utility::error Construct(const std::string& path, const std::string& dialect, std::int64_t offset,
                         std::unique_ptr<Reader>& out) {
    std::unique_ptr<Lines> lines;
    if (auto e = ConstructLines(path, offset, lines)) return e;
    std::unique_ptr<Parser> parser;
    if (auto e = ConstructParser(dialect, parser)) return e;
    auto reader = std::make_unique<Reader>(std::move(lines), std::move(parser), dialect);
    if (offset > 0 && reader->LineStart() > 0) {
        std::string cut;
        (void)reader->NextLine(cut);  // begun inside the file: the first line is partial
    }
    out = std::move(reader);
    return {};
}

utility::error ConstructSequential(const std::string& path, const std::string& dialect, std::unique_ptr<Reader>& out) {
    if (path.empty()) return utility::error("ConstructSequential - path arg is empty");
    if (dialect.empty()) return utility::error("ConstructSequential - dialect arg is empty");
    return Construct(path, dialect, 0, out);
}

utility::error ConstructRandom(const std::string& path, const std::string& dialect, std::int64_t offset,
                               std::unique_ptr<Reader>& out) {
    if (path.empty()) return utility::error("ConstructRandom - path arg is empty");
    if (dialect.empty()) return utility::error("ConstructRandom - dialect arg is empty");
    return Construct(path, dialect, offset, out);
}

}  // namespace input
