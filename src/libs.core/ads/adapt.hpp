#pragma once
// User styles and scripts for chosen sites: ".css" and ".js" files of one folder, each with a
// user-script header naming its site in an "@match" line. The folder is read once when the engine is
// built; afterwards the engine only answers lookups, so `adapt` takes no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ads::adapt {

struct fragment {
    static constexpr std::int32_t style = 1;
    static constexpr std::int32_t script = 2;

    std::int32_t kind = 0;
    std::string name;  // the file name without its folder
    std::string path;
    std::string host;  // from the header's "@match" line, as the URL parser gave it
    std::string body;  // everything after the header's end marker
};

// The whole file with each CR LF read as LF.
std::string read_file(const std::string& path);

// The fragment one file's text gives, or null: no end marker, an empty body, or no "@match" line with
// a usable host. The kind follows the file name: ".css" a style, ".js" a script, anything else none.
std::shared_ptr<fragment> parse_fragment(const std::string& name, const std::string& path, std::string_view text);

// The host of the first header line of the form "//…@match <URL>" whose URL parses with a host that is
// neither empty nor a wildcard; empty when no line gives one.
std::string match_host(std::string_view header);

// The fragments of a folder's ".css" and ".js" files, in byte order of their names. Exists only while
// the engine is built.
class loader {
public:
    explicit loader(const std::string& folder);
    const std::vector<std::shared_ptr<fragment>>& fragments() const { return fragments_; }

private:
    std::vector<std::shared_ptr<fragment>> fragments_;
};

struct answer {
    std::string names;  // the fragments used, joined by ","
    std::string text;   // the bytes to insert

    friend bool operator==(const answer&, const answer&) = default;
};

// Bits of the flags `adapt` reads; any other bit is ignored.
inline constexpr std::int32_t want_style = 2;
inline constexpr std::int32_t want_script = 4;

class iengine {
public:
    virtual ~iengine() = default;
    virtual void adapt(answer& out, const std::string& host, std::int32_t flags) const = 0;
};

class engine1 final : public iengine {
public:
    explicit engine1(const loader& l);
    void adapt(answer& out, const std::string& host, std::int32_t flags) const override;

    // The fragment one kind gives a host: its exact name, else the shortest registered "." tail.
    const fragment* find(std::int32_t kind, std::string_view host) const;

private:
    struct tables {
        std::map<std::string, std::shared_ptr<const fragment>, std::less<>> exact;     // lower case
        std::map<std::string, std::shared_ptr<const fragment>, std::less<>> suffixes;  // each begins with "."

        void add(const std::shared_ptr<const fragment>& f);
        const fragment* find(std::string_view lower_host) const;
    };

    tables styles_;
    tables scripts_;
};

}  // namespace ads::adapt

namespace adb::adapt {

// The engine over one folder; the folder must exist. A file that cannot be read fails the build.
std::shared_ptr<ads::adapt::iengine> engine_factory(const std::string& folder);

}  // namespace adb::adapt
