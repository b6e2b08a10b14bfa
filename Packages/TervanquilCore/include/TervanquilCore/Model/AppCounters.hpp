#pragma once

#include "TervanquilCore/Model/Flow.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervanquil {

// One application's tally. Name, path, team and platform flag are those of
// the first flow counted under the key.
struct AppCount {
    std::string id; // bundle identifier, else signing identifier, else path
    std::string name;
    std::string path;
    std::optional<std::string> teamID;
    bool isApple = false;
    std::int64_t hits = 0;
    std::int64_t denied = 0;
    Date last{};

    bool operator==(const AppCount&) const = default;
};

// Decided connections per application since a start date.
//
// A program's path is its key, and any user can run a program under as many
// new paths as they like: the tallies, and the file they are kept in, hold
// at most `maxEntries` entries and about `maxBytes` of file text, the
// applications seen least recently giving way first. A machine's own
// programs come nowhere near either bound.
struct AppCounters {
    static constexpr std::size_t maxEntries = 4096;
    static constexpr std::size_t maxBytes = 2 * 1024 * 1024;

    Date since{};
    std::map<std::string, AppCount> counts; // keyed by each entry's id

    AppCounters() = default;
    explicit AppCounters(Date since) : since(since) {}

    void note(const Flow& flow, Verdict verdict);
    // `count` flows like `flow`, the last of them seen at `last`: a record
    // that stands for several (ConnectionRecord::count).
    void note(const Flow& flow, Verdict verdict, std::int64_t count, Date last);
    // The entries, in no defined order.
    std::vector<AppCount> all() const;
    // Brings the counters within their bounds.
    void trim();

    bool operator==(const AppCounters& other) const { return since == other.since && counts == other.counts; }

private:
    friend void fromJson(const Json& json, AppCounters& out);
    std::size_t bytes_ = 0; // the file text the entries take, about
};

// The counters' file text, kept from one write to the next: only the entries
// that changed since are encoded again, so a rewrite with many programs and
// few changes is a copy of the text, not an encoding of every entry.
class AppCountersText {
public:
    // Brings the text up to `counters`; it is then the one
    // TervanquilIPC::encode(counters) writes.
    const std::string& update(const AppCounters& counters);
    const std::string& text() const { return text_; }

private:
    struct Entry {
        AppCount count;
        std::string text;
    };
    std::map<std::string, Entry> entries_;
    std::string text_;
};

Json toJson(const AppCount& count);
void fromJson(const Json& json, AppCount& out);
Json toJson(const AppCounters& counters);
void fromJson(const Json& json, AppCounters& out);

} // namespace tervanquil
