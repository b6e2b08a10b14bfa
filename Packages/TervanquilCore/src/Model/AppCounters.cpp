#include "TervanquilCore/Model/AppCounters.hpp"

#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include <algorithm>

namespace tervanquil {

namespace {

// About the text an entry takes in the file: its key twice (the member's
// name and the id), its names as they are written there, escapes and all,
// and room for the rest of its members.
std::size_t weight(const std::string& key, const AppCount& entry) {
    std::string text;
    appendJSONString(text, key);
    appendJSONString(text, entry.id);
    appendJSONString(text, entry.name);
    appendJSONString(text, entry.path);
    if (entry.teamID) appendJSONString(text, *entry.teamID);
    return text.size() + 128;
}

} // namespace

void AppCounters::note(const Flow& flow, Verdict verdict) { note(flow, verdict, 1, flow.date); }

void AppCounters::note(const Flow& flow, Verdict verdict, std::int64_t count, Date last) {
    const auto& process = flow.process;
    std::string key = process.appKey();
    auto [it, inserted] = counts.try_emplace(key);
    AppCount& entry = it->second;
    if (inserted) {
        entry = AppCount{key, process.displayName(), process.path, process.teamID, process.isApple, 0, 0, flow.date};
        bytes_ += weight(it->first, entry);
    }
    entry.hits += count;
    if (verdict == Verdict::deny) entry.denied += count;
    entry.last = std::max(entry.last, std::max(flow.date, last));
    if (inserted) trim();
}

void AppCounters::trim() {
    if (counts.size() <= maxEntries && bytes_ <= maxBytes) return;
    // A little below the bounds: counters kept at them by a stream of new
    // names sort their entries now and then, not for every new one.
    const std::size_t entries = maxEntries - maxEntries / 16, bytes = maxBytes - maxBytes / 16;
    using Entry = std::map<std::string, AppCount>::iterator;
    std::vector<Entry> order;
    order.reserve(counts.size());
    for (auto it = counts.begin(); it != counts.end(); ++it) order.push_back(it);
    std::stable_sort(order.begin(), order.end(), [](Entry a, Entry b) { return a->second.last < b->second.last; });
    for (Entry oldest : order) {
        if (counts.size() <= entries && bytes_ <= bytes) break;
        bytes_ -= std::min(bytes_, weight(oldest->first, oldest->second));
        counts.erase(oldest);
    }
}

std::vector<AppCount> AppCounters::all() const {
    std::vector<AppCount> entries;
    entries.reserve(counts.size());
    for (const auto& [key, entry] : counts) entries.push_back(entry);
    return entries;
}

const std::string& AppCountersText::update(const AppCounters& counters) {
    const JSONWriter& writer = TervanquilIPC::encoder();
    // Both maps are in key order: one walk matches them, dropping the
    // entries the counters no longer have (a clear, a file read again).
    auto cached = entries_.begin();
    for (const auto& [key, count] : counters.counts) {
        while (cached != entries_.end() && cached->first < key) cached = entries_.erase(cached);
        if (cached == entries_.end() || cached->first != key) {
            cached = entries_.emplace_hint(cached, key, Entry{count, writer.write(toJson(count))});
        } else if (!(cached->second.count == count)) {
            cached->second.count = count;
            cached->second.text = writer.write(toJson(count));
        }
        ++cached;
    }
    entries_.erase(cached, entries_.end());

    text_.clear();
    text_ += "{\"since\":";
    text_ += writer.write(toJson(counters.since));
    text_ += ",\"counts\":{";
    bool first = true;
    for (const auto& [key, entry] : entries_) {
        if (!first) text_ += ',';
        first = false;
        appendJSONString(text_, key);
        text_ += ':';
        text_ += entry.text;
    }
    text_ += "}}";
    return text_;
}

Json toJson(const AppCount& count) {
    Json json = Json::object();
    json["id"] = count.id;
    json["name"] = count.name;
    json["path"] = count.path;
    setOptional(json, "teamID", count.teamID);
    json["isApple"] = count.isApple;
    json["hits"] = count.hits;
    json["denied"] = count.denied;
    json["last"] = toJson(count.last);
    return json;
}

void fromJson(const Json& json, AppCount& out) {
    ObjectReader reader(json);
    out.id = reader.required<std::string>("id");
    out.name = reader.required<std::string>("name");
    out.path = reader.required<std::string>("path");
    out.teamID = reader.optional<std::string>("teamID");
    out.isApple = reader.required<bool>("isApple");
    out.hits = reader.required<std::int64_t>("hits");
    out.denied = reader.required<std::int64_t>("denied");
    out.last = reader.required<Date>("last");
}

Json toJson(const AppCounters& counters) {
    Json counts = Json::object();
    for (const auto& [key, entry] : counters.counts) counts[key] = toJson(entry);
    Json json = Json::object();
    json["since"] = toJson(counters.since);
    json["counts"] = std::move(counts);
    return json;
}

void fromJson(const Json& json, AppCounters& out) {
    ObjectReader reader(json);
    out.since = reader.required<Date>("since");
    const Json* counts = reader.find("counts");
    if (!counts) throw DecodingError("No value associated with key \"counts\".");
    ObjectReader entries(*counts);
    out.counts.clear();
    out.bytes_ = 0;
    for (const auto& [key, value] : counts->items()) {
        AppCount entry;
        fromJson(value, entry);
        auto [it, inserted] = out.counts.emplace(key, std::move(entry));
        if (inserted) out.bytes_ += weight(it->first, it->second);
    }
    // A file written before the counters had bounds, or under larger ones.
    out.trim();
}

} // namespace tervanquil
