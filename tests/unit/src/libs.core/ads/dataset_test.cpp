// The public request dataset and the regression rows, run against our engines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "libs.core/ads/engine.hpp"
#include "libs.core/protocol/target.hpp"

namespace ab = ads::block;
namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A URL without a path gets "/", as browsers send it.
std::string with_path(std::string url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto end = url.find_first_of("/?#", scheme + 3);
    if (end == std::string::npos) return url + "/";
    if (url[end] != '/') url.insert(end, "/");
    return url;
}

// The dataset's request types in the form the request filters fill the request.
ab::request make_request(const std::string& url, const std::string& source, const std::string& type) {
    ab::request r;
    r.url = with_path(url);
    http::uri u;
    if (http::uri_factory::parse(r.url, u)) {
        r.host = u.host;
        if (r.host.size() >= 2 && r.host.front() == '[') r.host = r.host.substr(1, r.host.size() - 2);
    }
    // "about:blank" names a page without a host, as the dataset's bare "http://" sources do.
    r.referer = source == "about:blank" ? "http://" : source;
    if (type == "image") r.content_type = "image/*";
    else if (type == "script") r.content_type = "script";
    else if (type == "stylesheet") r.content_type = "stylesheet";
    else if (type == "object") r.content_type = "application/x-shockwave-flash";
    else if (type == "xhr" || type == "xmlhttprequest") r.xmlhttprequest = true;
    else if (type == "subdocument" || type == "main_frame" || type == "document") r.document_hint = true;
    return r;
}

class scratch {
public:
    scratch() {
        std::string t = (fs::temp_directory_path() / "ostrany-ads-set-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        dir_ = t;
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A new file each time: rewriting one file in place makes the file system flush it on close.
    std::shared_ptr<ab::iengine> engine(const std::string& lines) {
        const auto p = (dir_ / ("list" + std::to_string(++n_))).string();
        std::ofstream(p, std::ios::binary) << lines;
        auto e = adb::urls::engine_factory({"list", p});
        fs::remove(p);  // the engine keeps the file open
        return e;
    }

private:
    fs::path dir_;
    unsigned n_ = 0;
};

}  // namespace

TEST(RequestDataset, EachFilterMatchesItsRequest) {
    const std::string json = read_all(std::string(OSTRANY_TESTDATA_DIR) + "/adblock/matching-test-requests.json");
    if (json.empty()) GTEST_SKIP() << "shared test data not found under " << OSTRANY_TESTDATA_DIR;
    const boost::json::value doc = boost::json::parse(json);
    scratch s;
    std::size_t pairs = 0, apart_rejected = 0, apart_skipped = 0, apart_hostless = 0, counted = 0, agree = 0;
    std::map<std::string, std::vector<std::string>> differ;  // class -> examples
    for (const auto& v : doc.as_array()) {
        const auto& o = v.as_object();
        const std::string url(o.at("url").as_string());
        if (url == "http://" || url == "https://") continue;
        const std::string source(o.at("sourceUrl").as_string());
        const std::string type(o.at("type").as_string());
        const ab::request r = make_request(url, source, type);
        http::uri source_uri;
        const bool hostless = !http::uri_factory::parse(r.referer, source_uri) || source_uri.host.empty();
        for (const auto& fv : o.at("filters").as_array()) {
            const std::string filter(fv.as_string());
            ++pairs;
            std::string prepared = filter;
            const auto kind = ab::prepare_line(prepared);
            if (kind == ab::line_kind::skipped) {
                ++apart_skipped;
                continue;
            }
            if (!ab::parse_expression(prepared, 0, ab::known_option_names())) {
                ++apart_rejected;
                continue;
            }
            // This engine takes a page without a host (a bare "http://") as first party, where the
            // dataset's engine takes it as third party.
            if (hostless && filter.find("third-party") != std::string::npos) {
                ++apart_hostless;
                continue;
            }
            ++counted;
            bool ok;
            if (kind == ab::line_kind::exception) {
                const std::string block = filter.substr(2);
                ok = !s.engine(block + "\n")->match(r).list_id.empty() &&
                     s.engine(block + "\n" + filter + "\n")->match(r).list_id.empty();
            } else {
                ok = !s.engine(filter + "\n")->match(r).list_id.empty();
            }
            if (ok) {
                ++agree;
                continue;
            }
            // The classes the rules of this engine explain (see the note printed with them).
            const std::string pattern = prepared.substr(0, prepared.find('$'));
            std::string cls = "unexplained";
            if (pattern.ends_with('^') && !r.url.empty() && r.url.back() != '/')
                cls = "separator-needs-a-character";
            else if (r.host.find('_') != std::string::npos)
                cls = "host-outside-subdomain-characters";
            auto& ex = differ[cls];
            ex.push_back(filter + "  <-  " + type + " " + url + "  from " + source);
        }
    }
    std::printf("pairs %zu: %zu counted apart as rejected, %zu as skipped, %zu as hostless-source party rules; %zu "
                "counted, %zu agree (%.2f%%)\n",
                pairs, apart_rejected, apart_skipped, apart_hostless, counted, agree,
                counted ? 100.0 * agree / counted : 0.0);
    for (const auto& [cls, ex] : differ) {
        std::printf("  differ %-12s %zu\n", cls.c_str(), ex.size());
        for (std::size_t i = 0; i < ex.size() && i < 6; ++i) std::printf("      %s\n", ex[i].c_str());
    }
    ASSERT_GT(counted, 0u);
    EXPECT_GE(static_cast<double>(agree), 0.99 * static_cast<double>(counted));
}

TEST(RequestDataset, RegressionRowsAgainstBothLists) {
    const std::string dir = std::string(OSTRANY_TESTDATA_DIR) + "/adblock/";
    const std::string tsv = read_all(dir + "regressions.tsv");
    if (tsv.empty()) GTEST_SKIP() << "shared test data not found under " << dir;
    const auto easylist = adb::urls::engine_factory({"easylist", dir + "easylist/easylist.txt"});
    const auto easyprivacy = adb::urls::engine_factory({"easyprivacy", dir + "easylist/easyprivacy.txt"});
    std::istringstream in(tsv);
    std::string line;
    std::getline(in, line);  // header
    int rows = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::istringstream ls(line);
        for (std::string c; std::getline(ls, c, '\t');) cols.push_back(c);
        ASSERT_EQ(cols.size(), 4u) << line;
        const auto r = make_request(cols[0], cols[1], cols[2]);
        const bool blocked = !easylist->match(r).list_id.empty() || !easyprivacy->match(r).list_id.empty();
        EXPECT_EQ(blocked, cols[3] == "true") << cols[2] << " " << cols[0] << " from " << cols[1];
        ++rows;
    }
    EXPECT_GT(rows, 0);
}
