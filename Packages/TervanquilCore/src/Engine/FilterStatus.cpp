/*
 * Converts a FilterStatus to and from JSON and words the count of packets dropped unasked. toJson
 * always writes the core keys and the flags, passes the four optional values to setOptional, and
 * leaves out the warnings and lockedSettings lists when they are empty. fromJson demands the eight
 * core keys and fills every other key from a default-constructed FilterStatus, an empty list or
 * nullopt, so a status lacking them still reads.
 */
#include "TervanquilCore/Engine/FilterStatus.hpp"

namespace tervanquil {

Json toJson(const FilterStatus& status) {
    Json json = Json::object();
    json["mode"] = toJson(status.mode);
    json["policy"] = toJson(status.policy);
    json["ruleCount"] = status.ruleCount;
    json["managedRuleCount"] = status.managedRuleCount;
    json["flowsDecided"] = status.flowsDecided;
    json["flowsPending"] = status.flowsPending;
    json["extensionVersion"] = status.extensionVersion;
    json["appConnected"] = status.appConnected;
    json["managedPolicy"] = status.managedPolicy;
    json["endUserVisible"] = status.endUserVisible;
    json["modeLocked"] = status.modeLocked;
    // unlockedUntil, startedAfterBoot, retentionDays and flowsDroppedUnasked go through
    // setOptional.
    setOptional(json, "unlockedUntil", status.unlockedUntil);
    json["unlockAvailable"] = status.unlockAvailable;
    json["blockNotices"] = status.blockNotices;
    setOptional(json, "startedAfterBoot", status.startedAfterBoot);
    json["historyAllowed"] = status.historyAllowed;
    // An empty list is left out; fromJson reads a missing list back as empty, so the value
    // survives the round trip.
    if (!status.warnings.empty()) json["warnings"] = status.warnings;
    setOptional(json, "retentionDays", status.retentionDays);
    if (!status.lockedSettings.empty()) json["lockedSettings"] = status.lockedSettings;
    setOptional(json, "flowsDroppedUnasked", status.flowsDroppedUnasked);
    return json;
}

void fromJson(const Json& json, FilterStatus& out) {
    ObjectReader reader(json);
    // These eight keys are read with required; the rest take defaults.
    out.mode = reader.required<FilterMode>("mode");
    out.policy = reader.required<PromptPolicy>("policy");
    out.ruleCount = reader.required<std::int64_t>("ruleCount");
    out.managedRuleCount = reader.required<std::int64_t>("managedRuleCount");
    out.flowsDecided = reader.required<std::int64_t>("flowsDecided");
    out.flowsPending = reader.required<std::int64_t>("flowsPending");
    out.extensionVersion = reader.required<std::string>("extensionVersion");
    out.appConnected = reader.required<bool>("appConnected");

    // Keys a status gained later: a missing or null one takes its default.
    const FilterStatus defaults;
    out.managedPolicy = reader.optional<bool>("managedPolicy").value_or(defaults.managedPolicy);
    out.endUserVisible = reader.optional<bool>("endUserVisible").value_or(defaults.endUserVisible);
    out.modeLocked = reader.optional<bool>("modeLocked").value_or(defaults.modeLocked);
    // Optional values with no default stay nullopt when the key is absent.
    out.unlockedUntil = reader.optional<Date>("unlockedUntil");
    out.unlockAvailable = reader.optional<bool>("unlockAvailable").value_or(defaults.unlockAvailable);
    out.blockNotices = reader.optional<bool>("blockNotices").value_or(defaults.blockNotices);
    out.startedAfterBoot = reader.optional<double>("startedAfterBoot");
    out.historyAllowed = reader.optional<bool>("historyAllowed").value_or(defaults.historyAllowed);
    // A missing list reads as empty, matching what toJson leaves out.
    out.warnings = reader.optional<std::vector<std::string>>("warnings").value_or(std::vector<std::string>{});
    out.retentionDays = reader.optional<std::int64_t>("retentionDays");
    out.lockedSettings =
        reader.optional<std::vector<std::string>>("lockedSettings").value_or(std::vector<std::string>{});
    out.flowsDroppedUnasked = reader.optional<std::int64_t>("flowsDroppedUnasked");
}

// Only exactly 1 takes the singular: 0 gives "0 packets of new connections dropped unasked".
std::string droppedUnaskedText(std::uint64_t packets) {
    return std::to_string(packets) +
           (packets == 1 ? " packet of a new connection dropped unasked" : " packets of new connections dropped unasked");
}

} // namespace tervanquil
