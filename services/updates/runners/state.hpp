#pragma once
// The state file kept beside installed data (<folder>/state.json): the installed file's MD5 and the
// time of its last check. It is only a cache: a missing, unreadable or stale one makes the data due.
#include <optional>
#include <string>

#include "services/utility/json_record.hpp"

namespace runners {

struct State {
    std::string Checksum;  // 32 upper-case hexadecimal digits
    utility::time_point When;
    template <class V> void visit(V& v) {
        v("checksum", Checksum);
        v("when", When);
    }

    // True when the checksum is set and equals the file's MD5.
    bool CorrespondsTo(const std::string& path) const;
};

// The file's folder joined with "state.json".
std::string GetStatePath(const std::string& path);

// The state of the file, when both exist and the state matches the file. A state file that cannot
// be read is reported as a warning and gives nothing.
std::optional<State> GetState(const std::string& path);

// Records the file's MD5 and the current local time; failures leave the state file as it was.
void SetState(const std::string& path);

// True when the file is due for a check: no matching state, or at least `hours` since its time (or
// a time in the future, left by a wrong clock).
bool shouldUpdateH(const std::string& path, int hours);
// The same for a state already read (GetState), so that it is read and warned about once.
bool is_due(const std::optional<State>& state, int hours);

// A time as the log lines show it: "2006-01-02 15:04:05.123 +0100 CET", in the local zone.
std::string time_text(const utility::time_point& t);

}  // namespace runners
