#pragma once

#include "TervanquilCore/Model/AppCounters.hpp"
#include "TervanquilCore/Model/Rule.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tervanquil {

// One entry of the application's catalogue of applications it has seen.
struct KnownApp {
    std::string id; // bundle or signing identifier, or the executable path ("/...")
    std::string name;
    std::string path;
    std::optional<std::string> teamID;
    bool isApple = false;
    Date firstSeen{};
    std::optional<Date> lastConnection;
    std::int64_t hits = 0;
    std::int64_t denied = 0;
    // The part of hits and denied that the filter's current counts do not
    // cover; set at an entry's first merge.
    std::optional<std::int64_t> baseHits;
    std::optional<std::int64_t> baseDenied;

    KnownApp() = default;
    KnownApp(std::string id, std::string name, std::string path, std::optional<std::string> teamID, bool isApple,
             Date firstSeen, std::optional<Date> lastConnection = std::nullopt, std::int64_t hits = 0,
             std::int64_t denied = 0, std::optional<std::int64_t> baseHits = std::nullopt,
             std::optional<std::int64_t> baseDenied = std::nullopt)
        : id(std::move(id)), name(std::move(name)), path(std::move(path)), teamID(std::move(teamID)),
          isApple(isApple), firstSeen(firstSeen), lastConnection(lastConnection), hits(hits), denied(denied),
          baseHits(baseHits), baseDenied(baseDenied) {}

    // lastConnection, or the distant past.
    Date lastActivity() const;
    bool usesPath() const;
    // What a new whole-application rule for this entry matches: its path for
    // a path entry, else its identifier with its team.
    AppMatch appMatch() const;

    // The user rule this entry's setting stands for: it names the entry,
    // covers any destination and lasts always, with no port, IP version or
    // transport.
    bool owns(const Rule& rule) const;
    // Any other user rule that names the entry.
    bool mentions(const Rule& rule) const;
    // An identifier match with the entry's id (whatever its team) or a path
    // match with its path.
    bool isNamedBy(const Rule& rule) const;

    bool operator==(const KnownApp&) const = default;
};

Json toJson(const KnownApp& app);
void fromJson(const Json& json, KnownApp& out);

// The catalogue in memory: the entries in order, indexed by identifier.
class AppTally {
public:
    AppTally() = default;
    explicit AppTally(std::vector<KnownApp> apps);

    const std::vector<KnownApp>& apps() const { return apps_; }
    bool contains(const std::string& id) const;
    // False, changing nothing, for an identifier already known.
    bool add(KnownApp app);
    // Folds the filter's per-application counts in; whether anything was
    // added or changed.
    bool merge(const std::vector<AppCount>& counts);

private:
    std::vector<KnownApp> apps_;
    std::unordered_map<std::string, std::size_t> index_; // first position of each id
};

} // namespace tervanquil

template <>
struct std::hash<tervanquil::KnownApp> {
    size_t operator()(const tervanquil::KnownApp& app) const noexcept;
};
