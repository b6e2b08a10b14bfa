/*
 * Keeps a record for each application the filter has seen. Each KnownApp holds identity, first and
 * last connection, and cumulative hit and denial counts. It can tell whether a user rule is its
 * own plain entry or only mentions it. AppTally owns the list along with an id-to-position index,
 * and merge folds the filter's current counts into it against a saved base, so totals survive the
 * filter restarting. toJson and fromJson round-trip the records, and the std::hash covers every
 * field.
 */
#include "TervanquilCore/Model/KnownApp.hpp"

#include <limits>

namespace tervanquil {

namespace {

// Date::min compares at or below any real date, so an app that never connected loses every
// latest-activity comparison.
const Date kDistantPast = Date::min();

} // namespace

Date KnownApp::lastActivity() const { return lastConnection.value_or(kDistantPast); }

// An id beginning with a slash is treated as a path, and matching then uses the path field.
bool KnownApp::usesPath() const { return id.starts_with("/"); }

AppMatch KnownApp::appMatch() const {
    return usesPath() ? AppMatch::path(path) : AppMatch::identifier(id, teamID);
}

// Team is not compared, so an identifier rule names the app whatever team it carries.
bool KnownApp::isNamedBy(const Rule& rule) const {
    switch (rule.app.kind) {
    case AppMatch::Kind::identifier: return rule.app.value == id;
    case AppMatch::Kind::path: return rule.app.value == path;
    default: return false;
    }
}

// Owned means the user's rule names this app for any destination, with no port, IP version or
// transport restriction, and lasts always. mentions covers every other user rule that names the
// app.
bool KnownApp::owns(const Rule& rule) const {
    return rule.origin == RuleOrigin::user && isNamedBy(rule) &&
           rule.destination.kind == DestinationMatch::Kind::anything && !rule.port && !rule.ipVersion &&
           !rule.transport && rule.duration.kind == RuleDuration::Kind::always;
}

bool KnownApp::mentions(const Rule& rule) const {
    return rule.origin == RuleOrigin::user && isNamedBy(rule) && !owns(rule);
}

Json toJson(const KnownApp& app) {
    Json json = Json::object();
    json["id"] = app.id;
    json["name"] = app.name;
    json["path"] = app.path;
    setOptional(json, "teamID", app.teamID);
    json["isApple"] = app.isApple;
    json["firstSeen"] = toJson(app.firstSeen);
    setOptional(json, "lastConnection", app.lastConnection);
    json["hits"] = app.hits;
    json["denied"] = app.denied;
    setOptional(json, "baseHits", app.baseHits);
    setOptional(json, "baseDenied", app.baseDenied);
    return json;
}

void fromJson(const Json& json, KnownApp& out) {
    ObjectReader reader(json);
    out.id = reader.required<std::string>("id");
    out.name = reader.required<std::string>("name");
    out.path = reader.required<std::string>("path");
    out.teamID = reader.optional<std::string>("teamID");
    out.isApple = reader.required<bool>("isApple");
    out.firstSeen = reader.required<Date>("firstSeen");
    out.lastConnection = reader.optional<Date>("lastConnection");
    // Missing counts read as zero. A missing base stays unset so that merge will capture one.
    out.hits = reader.optional<std::int64_t>("hits").value_or(0);
    out.denied = reader.optional<std::int64_t>("denied").value_or(0);
    out.baseHits = reader.optional<std::int64_t>("baseHits");
    out.baseDenied = reader.optional<std::int64_t>("baseDenied");
}

AppTally::AppTally(std::vector<KnownApp> apps) : apps_(std::move(apps)) {
    // try_emplace keeps the first position for a repeated id, so later duplicates stay in the list
    // but lookups never reach them.
    for (std::size_t i = 0; i < apps_.size(); ++i) index_.try_emplace(apps_[i].id, i);
}

bool AppTally::contains(const std::string& id) const { return index_.contains(id); }

bool AppTally::add(KnownApp app) {
    if (contains(app.id)) return false;
    // The index is recorded before push_back, while apps_.size() equals the new element's
    // position.
    index_.emplace(app.id, apps_.size());
    apps_.push_back(std::move(app));
    return true;
}

bool AppTally::merge(const std::vector<AppCount>& counts) {
    bool changed = false;
    for (const auto& count : counts) {
        if (!contains(count.id)) {
            add(KnownApp(count.id, count.name, count.path, count.teamID, count.isApple, count.last, std::nullopt, 0, 0,
                         0, 0));
        }
        KnownApp& app = apps_[index_.at(count.id)];
        // The filter's counts restart with the filter; what the entry held
        // before its first merge stays as the base they are added to.
        if (!app.baseHits) {
            app.baseHits = app.hits;
            app.baseDenied = app.denied;
        }
        std::int64_t hits = *app.baseHits + count.hits;
        std::int64_t denied = app.baseDenied.value_or(0) + count.denied;
        // If count.last is earlier than lastActivity, lastConnection must be set, because
        // lastActivity is otherwise the minimum date; the later of the two is kept.
        Date last = count.last >= app.lastActivity() ? count.last : *app.lastConnection;
        // Gaining a first connection time counts as a change even when the counts are unchanged.
        if (hits != app.hits || denied != app.denied || !app.lastConnection || last != *app.lastConnection)
            changed = true;
        app.hits = hits;
        app.denied = denied;
        app.lastConnection = last;
    }
    return changed;
}

} // namespace tervanquil

size_t std::hash<tervanquil::KnownApp>::operator()(const tervanquil::KnownApp& app) const noexcept {
    using tervanquil::hashCombine;
    size_t seed = 0;
    hashCombine(seed, app.id);
    hashCombine(seed, app.name);
    hashCombine(seed, app.path);
    hashCombine(seed, app.teamID);
    hashCombine(seed, app.isApple);
    hashCombine(seed, app.firstSeen.time_since_epoch().count());
    // The presence flag keeps an absent lastConnection from hashing like one at the epoch.
    hashCombine(seed, app.lastConnection.has_value());
    if (app.lastConnection) hashCombine(seed, app.lastConnection->time_since_epoch().count());
    hashCombine(seed, app.hits);
    hashCombine(seed, app.denied);
    hashCombine(seed, app.baseHits);
    hashCombine(seed, app.baseDenied);
    return seed;
}
