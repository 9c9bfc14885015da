// Random requests against engines built from the EasyList and EasyPrivacy snapshots (or, without
// the shared test data, from a small list). Input: URL, then optionally "\n" and the Referer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "libs.core/ads/engine.hpp"

namespace {

std::vector<std::shared_ptr<ads::block::iengine>> make_engines() {
    std::vector<std::shared_ptr<ads::block::iengine>> out;
    const std::string dir = std::string(OSTRANY_TESTDATA_DIR) + "/adblock/easylist/";
    for (const char* name : {"easylist.txt", "easyprivacy.txt"}) {
        if (std::filesystem::is_regular_file(dir + name)) out.push_back(adb::urls::engine_factory({name, dir + name}));
    }
    if (out.empty()) {
        char path[] = "/tmp/ostrany-fuzz-list-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) std::abort();
        ::close(fd);
        std::ofstream(path, std::ios::binary)
            << "||doubleclick.net^$third-party\n/banner/*/img^\n@@||example.com/ok^\n|https://a.com/x|\n"
               "/ads/$domain=example.com|~b.example.com,image\n*\n";
        out.push_back(adb::urls::engine_factory({"small", path}));
        std::filesystem::remove(path);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto engines = make_engines();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ads::block::request r;
    const auto nl = text.find('\n');
    r.url.assign(text.substr(0, nl));
    if (nl != std::string_view::npos) r.referer.assign(text.substr(nl + 1));
    r.host = r.url.substr(0, r.url.find('/', r.url.find("://") == std::string::npos ? 0 : r.url.find("://") + 3));
    r.content_type = size % 3 == 0 ? "image/png" : size % 3 == 1 ? "script" : "";
    r.xmlhttprequest = size % 2 == 0;
    r.document_hint = size % 5 == 0;
    for (const auto& e : engines) {
        const auto res = e->match(r);
        if (res.detail.size() > 64) __builtin_trap();
        if (r.url.empty() && !res.list_id.empty()) __builtin_trap();
    }
    return 0;
}
