#include "TervanquilCore/Model/RuleStore.hpp"

#include "TervanquilCore/Base/Actor.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"

#include "OrvCore/FileIO.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unordered_map>

namespace tervanquil {

namespace BaselineRules {

namespace {

Rule baseline(AppMatch app, std::string note, Date now) {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = RuleOrigin::baseline;
    rule.verdict = Verdict::allow;
    rule.app = std::move(app);
    rule.destination = DestinationMatch::anything();
    rule.duration = RuleDuration::always();
    rule.createdAt = now;
    rule.note = std::move(note);
    return rule;
}

} // namespace

std::vector<Rule> defaults(Date now) {
    return {
        baseline(AppMatch::apple(), "Programs from the distribution's packages", now),
        baseline(AppMatch::identifier(std::string(ownPackage())), "Tervanquil", now),
        baseline(AppMatch::identifier(std::string(ownPackage())), "Tervanquil network extension", now),
    };
}

std::string_view ownPackage() {
    return TERVANQUIL_DEBIAN_PACKAGE;
}

} // namespace BaselineRules

namespace {

bool lastsUntilAppQuits(const Rule& rule) {
    return rule.duration.kind == RuleDuration::Kind::untilAppQuits;
}

// A rule for a process of an earlier run means nothing now, and its process id
// may belong to another program by now: such rules are never kept on disk.
void dropSessionRules(std::vector<Rule>& rules) {
    std::erase_if(rules, lastsUntilAppQuits);
}

// One rule per id: a later rule of a list replaces an earlier one with its id,
// at the earlier one's place. Lists written before ids were kept unique may
// hold copies, and removing "the" rule must not leave one of them in force.
void keepOnePerID(std::vector<Rule>& rules) {
    std::vector<Rule> kept;
    kept.reserve(rules.size());
    // Where each id sits in `kept`: a search per rule made reading 100,000
    // rules take minutes.
    std::unordered_map<UUID, std::size_t> places;
    places.reserve(rules.size());
    for (auto& rule : rules) {
        const auto [place, isNew] = places.try_emplace(rule.id, kept.size());
        if (isNew) {
            kept.push_back(std::move(rule));
        } else {
            kept[place->second] = std::move(rule);
        }
    }
    rules = std::move(kept);
}

bool holdsID(const std::vector<Rule>& rules, const UUID& id) {
    return std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.id == id; });
}

// A link planted in the rules file's place is refused, not followed.
std::string readWhole(const std::filesystem::path& url) { return orv::readFileNoFollow(url); }

} // namespace

RuleStore::RuleStore(asio::any_io_executor executor, std::filesystem::path url)
    : strand_(asio::make_strand(std::move(executor))), url_(std::move(url)) {
    std::error_code error;
    bool exists = std::filesystem::exists(url_, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        // Unknown is not absent: seeding here could overwrite the user's rules.
        throw StoreError("The rules file could not be read: " + error.message());
    }
    if (exists) {
        std::string data;
        try {
            data = readWhole(url_);
        } catch (const std::exception& e) {
            throw StoreError::from("The rules file could not be read", e);
        }
        try {
            persisted_ = decode(data);
        } catch (const std::exception& e) {
            throw StoreError::from("The rules file is not a list of rules", e);
        }
        dropSessionRules(persisted_);
        keepOnePerID(persisted_);
    } else {
        // Whole seconds, as the file keeps them, so the rules in memory are
        // the rules a later start reads back.
        persisted_ = BaselineRules::defaults(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        write();
    }
}

RuleStore::RuleStore(asio::any_io_executor executor, Unsaved unsaved)
    : strand_(asio::make_strand(std::move(executor))), whyNotSaved_(std::move(unsaved.why)),
      persisted_(BaselineRules::defaults(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))) {}

const JSONWriter& RuleStore::encoder() {
    static const JSONWriter writer = JSONWriter::prettySorted();
    return writer;
}

std::vector<Rule> RuleStore::decode(std::string_view data) {
    Json json = parseJSON(data);
    std::vector<Rule> rules;
    fromJson(json, rules);
    return rules;
}

void RuleStore::write() {
    if (url_.empty()) return;
    try {
        orv::writeFileAtomically(url_, encoder().write(toJson(persisted_)));
    } catch (const std::exception& e) {
        throw StoreError::from("The rules file could not be written", e);
    }
}

asio::awaitable<std::vector<Rule>> RuleStore::rules() {
    return runOn(strand_, [this] {
        std::vector<Rule> all;
        all.reserve(managed_.size() + persisted_.size() + session_.size());
        all.insert(all.end(), managed_.begin(), managed_.end());
        all.insert(all.end(), persisted_.begin(), persisted_.end());
        all.insert(all.end(), session_.begin(), session_.end());
        return all;
    });
}

asio::awaitable<void> RuleStore::add(Rule rule) {
    return runOn(strand_, [this, rule = std::move(rule)] {
        // The profile's rules are not the user's to replace.
        if (holdsID(managed_, rule.id)) throw StoreError("A managed rule already has this id.");
        auto hasID = [&](const Rule& stored) { return stored.id == rule.id; };
        const bool forSession = lastsUntilAppQuits(rule);
        auto& tier = forSession ? session_ : persisted_;
        auto& otherTier = forSession ? persisted_ : session_;
        const bool leftOther = std::erase_if(otherTier, hasID) > 0;
        if (auto it = std::find_if(tier.begin(), tier.end(), hasID); it != tier.end()) {
            *it = rule;
        } else {
            tier.push_back(rule);
        }
        if (!forSession || leftOther) write();
    });
}

asio::awaitable<bool> RuleStore::remove(UUID id) {
    return runOn(strand_, [this, id] {
        auto hasID = [&](const Rule& rule) { return rule.id == id; };
        if (auto it = std::find_if(session_.begin(), session_.end(), hasID); it != session_.end()) {
            session_.erase(it);
            return true;
        }
        if (auto it = std::find_if(persisted_.begin(), persisted_.end(), hasID); it != persisted_.end()) {
            persisted_.erase(it);
            write();
            return true;
        }
        return false;
    });
}

asio::awaitable<bool> RuleStore::update(Rule rule) {
    return runOn(strand_, [this, rule = std::move(rule)] {
        if (rule.origin == RuleOrigin::managed) return false;
        auto it = std::find_if(persisted_.begin(), persisted_.end(),
                               [&](const Rule& stored) { return stored.id == rule.id; });
        if (it == persisted_.end()) return false;
        if (lastsUntilAppQuits(rule)) {
            // Edited into a rule for the running process only: it leaves the
            // file and lives on with the other session rules.
            persisted_.erase(it);
            session_.push_back(rule);
        } else {
            *it = rule;
        }
        write();
        return true;
    });
}

asio::awaitable<void> RuleStore::replaceManaged(std::vector<Rule> rules) {
    return runOn(strand_, [this, rules = std::move(rules)]() mutable {
        for (auto& rule : rules) rule.origin = RuleOrigin::managed;
        managed_ = std::move(rules);
    });
}

asio::awaitable<void> RuleStore::appDidExit(std::int32_t pid) {
    return runOn(strand_, [this, pid] {
        std::erase_if(session_, [&](const Rule& rule) { return lastsUntilAppQuits(rule) && rule.duration.pid == pid; });
    });
}

asio::awaitable<void> RuleStore::removeExpired(Date now) {
    return runOn(strand_, [this, now] {
        auto removed = std::erase_if(persisted_, [&](const Rule& rule) {
            return rule.duration.kind == RuleDuration::Kind::until && rule.duration.date <= now;
        });
        if (removed > 0) write();
    });
}

asio::awaitable<std::string> RuleStore::exportData() {
    return runOn(strand_, [this] { return encoder().write(toJson(persisted_)); });
}

asio::awaitable<int> RuleStore::importData(std::string data) {
    return runOn(strand_, [this, data = std::move(data)] {
        std::vector<Rule> decoded;
        try {
            decoded = decode(data);
        } catch (const std::exception& e) {
            throw StoreError::from("The rules could not be imported", e);
        }
        // Ids already in use in any tier stay with their rules; within the
        // data, a later rule with one id replaces the earlier.
        std::vector<UUID> known;
        known.reserve(managed_.size() + persisted_.size() + session_.size());
        for (const auto* tier : {&managed_, &persisted_, &session_}) {
            for (const auto& rule : *tier) known.push_back(rule.id);
        }
        std::sort(known.begin(), known.end());
        std::erase_if(decoded, [&](const Rule& rule) {
            return rule.origin == RuleOrigin::managed || lastsUntilAppQuits(rule) ||
                   std::binary_search(known.begin(), known.end(), rule.id);
        });
        keepOnePerID(decoded);
        const int added = static_cast<int>(decoded.size());
        persisted_.insert(persisted_.end(), std::make_move_iterator(decoded.begin()),
                          std::make_move_iterator(decoded.end()));
        write();
        return added;
    });
}

} // namespace tervanquil
