#include "services/clipwarden/info/info.hpp"

#include "services/utility/http.hpp"
#include "services/utility/json_record.hpp"

namespace info {

namespace {

constexpr std::size_t answer_cap = 8 << 20;

const boost::json::value* member(const boost::json::value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    return v.get_object().if_contains(key);
}

std::string text(const boost::json::value* v) {
    if (!v || !v->is_string()) return {};
    return std::string(v->get_string().data(), v->get_string().size());
}

// The key must not show even where the API quotes the request back.
std::string without(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "*** masked ***");
    return text;
}

}  // namespace

VideoResource ReadVideoResource(boost::json::value json) {
    VideoResource r;
    r.kind = text(member(json, "kind"));
    r.id = text(member(json, "id"));
    if (const auto* snippet = member(json, "snippet")) {
        r.title = text(member(*snippet, "title"));
        r.description = text(member(*snippet, "description"));
        r.categoryId = text(member(*snippet, "categoryId"));
    }
    r.json = std::move(json);
    return r;
}

std::string escape_query_value(const std::string& value) { return utility::http::escape_query_value(value); }

Client::Client(Api api) : api_(std::move(api)), handle_(std::make_unique<utility::http::handle>()) {}
Client::~Client() = default;

utility::error Client::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                           boost::json::value& answer) {
    utility::http::request r;
    r.url = api_.base_url + path;
    char sep = '?';
    for (const auto& [k, v] : query) {
        r.url += sep + k + "=" + escape_query_value(v);
        sep = '&';
    }
    r.url += sep + std::string("key=") + escape_query_value(api_.key);
    r.limits = utility::http::profile::standard();
    r.limits.total = std::chrono::duration_cast<std::chrono::milliseconds>(api_.timeout);
    r.limits.connect = std::min(r.limits.connect, r.limits.total);
    r.answer_cap = answer_cap;
    utility::http::response out;
    if (auto e = handle_->perform(r, out)) return utility::error(without(e.text(), api_.key));
    const std::string what = "GET " + utility::http::mask_url(r.url);
    boost::json::value body;
    const auto parsed = utility::parse_json(out.body, body);
    if (out.status != 200) {
        std::string message;
        if (const auto* err = member(body, "error")) message = text(member(*err, "message"));
        return utility::error(without(what + ": answered " + std::to_string(out.status) +
                                          (message.empty() ? "" : ": " + message),
                                      api_.key));
    }
    if (parsed) return utility::error(what + ": cannot decode the answer: " + parsed.text());
    answer = std::move(body);
    return {};
}

std::map<std::string, std::string> DownloadCategories(Client& client) {
    std::map<std::string, std::string> out;
    boost::json::value answer;
    if (client.get("/videoCategories", {{"part", "snippet"}, {"regionCode", "US"}}, answer)) return out;
    const auto* items = member(answer, "items");
    if (!items || !items->is_array()) return out;
    for (const auto& item : items->get_array()) {
        const auto id = text(member(item, "id"));
        const auto* snippet = member(item, "snippet");
        if (!id.empty() && snippet) out[id] = text(member(*snippet, "title"));
    }
    return out;
}

Categories::Categories(Client& client) : client_(client), refresh_(std::chrono::steady_clock::now()) {}

std::string Categories::MapCategory(const std::string& category_id) {
    const auto now = std::chrono::steady_clock::now();
    if (data_.empty() || now > refresh_) {
        auto fetched = DownloadCategories(client_);
        if (!fetched.empty()) data_ = std::move(fetched);
        refresh_ = now + std::chrono::hours(1);
    }
    const auto it = data_.find(category_id);
    return it == data_.end() ? category_id : it->second;
}

utility::error Finder::findVideoByIdUsingYouTubeApi(const std::string& video_id, VideoResource& video) {
    boost::json::value answer;
    if (auto e = client_.get("/videos", {{"part", "snippet"}, {"id", video_id}}, answer)) return e;
    if (const auto* items = member(answer, "items"); items && items->is_array()) {
        for (const auto& item : items->get_array()) {
            if (text(member(item, "id")) == video_id) {
                video = ReadVideoResource(item);
                return {};
            }
        }
    }
    return utility::error("video '" + video_id + "' is not found");
}

utility::error Finder::FindVideoById(const std::string& video_id, VideoResource& video, std::string& category) {
    category.clear();
    if (auto e = findVideoByIdUsingYouTubeApi(video_id, video)) return e;
    category = categories_.MapCategory(video.categoryId);
    return {};
}

}  // namespace info
