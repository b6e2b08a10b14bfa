/*
 * Encodes a Reason as a named enum case, with a payload only for rule (its id and origin) and mode
 * (the mode kind). kCaseNames is indexed by the Kind's value in both directions, so its order must
 * match the Kind enumeration.
 */
#include "TervanquilCore/Model/Reason.hpp"

namespace tervanquil {

namespace {

constexpr std::string_view kCaseNames[] = {"rule",          "mode",        "promptAnswer", "promptTimeout",
                                           "noPromptApp",   "unlocked",    "lifeline",     "managedNoPrompt"};

} // namespace

Json toJson(const Reason& reason) {
    auto name = kCaseNames[static_cast<size_t>(reason.kind)];
    switch (reason.kind) {
    case Reason::Kind::rule:
        return writeEnumCase(name, Json::object({{"_0", toJson(reason.ruleID)}, {"_1", toJson(reason.origin)}}));
    case Reason::Kind::mode: return writeEnumCase(name, Json::object({{"_0", toJson(reason.modeKind)}}));
    // Other kinds carry no payload and are written by name alone.
    default: return writeEnumCase(name);
    }
}

void fromJson(const Json& json, Reason& out) {
    auto found = readEnumCase(json, {kCaseNames[0], kCaseNames[1], kCaseNames[2], kCaseNames[3], kCaseNames[4],
                                     kCaseNames[5], kCaseNames[6], kCaseNames[7]});
    // readEnumCase returns the position within the list passed, which here is kCaseNames in order,
    // so that index is the Kind value.
    auto kind = static_cast<Reason::Kind>(found.index);
    if (kind == Reason::Kind::rule) {
        ObjectReader reader(found.values);
        out = Reason::rule(reader.required<UUID>("_0"), reader.required<RuleOrigin>("_1"));
    } else if (kind == Reason::Kind::mode) {
        out = Reason::mode(ObjectReader(found.values).required<FilterMode::Kind>("_0"));
    } else {
        out = Reason::of(kind);
    }
}

} // namespace tervanquil
