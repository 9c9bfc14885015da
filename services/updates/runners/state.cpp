#include "services/updates/runners/state.hpp"

#include <ctime>
#include <filesystem>

#include "include.core/utility/log/log.hpp"
#include "platform/files/files.hpp"

namespace runners {

bool State::CorrespondsTo(const std::string& path) const {
    if (Checksum.empty()) return false;
    std::string digest;
    if (utility::md5_of_file(path, digest)) return false;
    return digest == Checksum;
}

std::string GetStatePath(const std::string& path) {
    const auto folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? "state.json" : (folder / "state.json").string();
}

std::optional<State> GetState(const std::string& path) {
    const std::string state_path = GetStatePath(path);
    if (!utility::file_exists(path) || !utility::file_exists(state_path)) return std::nullopt;
    State s;
    if (auto e = utility::Deserialize(state_path, s)) {
        utility::logf("warning: cannot read state file {}, the data is due for an update: {}", state_path, e.text());
        return std::nullopt;
    }
    if (!s.CorrespondsTo(path)) return std::nullopt;
    return s;
}

void SetState(const std::string& path) {
    std::string digest;
    if (utility::md5_of_file(path, digest)) return;
    const std::string state_path = GetStatePath(path);
    State s;
    (void)utility::Deserialize(state_path, s);  // whatever else it holds is kept; failures do not matter
    s.When = utility::time_point::now();
    s.Checksum = digest;
    (void)utility::Serialize(state_path, s);
}

bool shouldUpdateH(const std::string& path, int hours) { return is_due(GetState(path), hours); }

bool is_due(const std::optional<State>& s, int hours) {
    if (!s) return true;
    const auto now = utility::time_point::now();
    const std::int64_t elapsed_ns = (now.seconds - s->When.seconds) * 1'000'000'000LL + (now.nanos - s->When.nanos);
    if (elapsed_ns < 0 || elapsed_ns >= static_cast<std::int64_t>(hours) * 3600 * 1'000'000'000LL) return true;
    utility::logf("less than {} hour(s) have elapsed since {}, no need to update yet.", hours, time_text(s->When));
    return false;
}

std::string time_text(const utility::time_point& t) {
    const std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = date;
    if (t.nanos != 0) {
        std::string fraction = std::to_string(1'000'000'000 + t.nanos).substr(1);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        out += "." + fraction;
    }
    char zone[32];
    std::strftime(zone, sizeof zone, " %z %Z", &tm);
    return out + zone;
}

}  // namespace runners
