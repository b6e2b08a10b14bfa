/*
 * Writes rules as a configuration-profile property list and reads such files back through
 * ManagedPolicy. profile() nests one payload, holding the rule entries under ManagedRules, inside
 * an outer Configuration dictionary. Each dictionary gets a fresh random UUID, so two exports of
 * the same rules differ. parseProfile finds the dictionary that carries ManagedRules and lets
 * ManagedPolicy build rules and warnings from it.
 */
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "RuleSetFormats.hpp"

#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Network/PropertyList.hpp"

#include <algorithm>
#include <span>

namespace tervanquil::RuleSet {

std::string profile(const std::vector<Rule>& rules, const std::string& name) {
    const auto portable = exportable(rules);
    // Every slot starts as an empty dictionary and is then filled in place.
    PlistArray entries(portable.size(), PlistValue(PlistDictionary{}));
    for (std::size_t i = 0; i < portable.size(); ++i) {
        auto& dictionary = std::get<PlistDictionary>(entries[i].value);
        for (auto& [key, value] : entry(portable[i])) {
            // entry() wrote these columns with std::to_string, so stoll reads them back, and they
            // are stored as plist integers.
            if (detail::isNumberColumn(key)) dictionary[key] = static_cast<std::int64_t>(std::stoll(value));
            else dictionary[key] = value;
        }
    }
    PlistDictionary payload;
    payload["PayloadType"] = "com.kestrelmoor.tervanquil";
    payload["PayloadVersion"] = 1;
    payload["PayloadIdentifier"] = "com.kestrelmoor.tervanquil.rules";
    payload["PayloadUUID"] = UUID::random().string();
    payload["PayloadDisplayName"] = name;
    payload["ManagedRules"] = std::move(entries);

    PlistDictionary outer;
    outer["PayloadType"] = "Configuration";
    outer["PayloadVersion"] = 1;
    outer["PayloadIdentifier"] = "com.kestrelmoor.tervanquil.rules.profile";
    outer["PayloadUUID"] = UUID::random().string();
    outer["PayloadDisplayName"] = name;
    outer["PayloadScope"] = "System";
    outer["PayloadContent"] = PlistArray{PlistValue(std::move(payload))};
    return xmlPropertyList(std::move(outer));
}

namespace detail {

// A profile, a bare managed-preferences file or anything in between: the
// first payload that carries ManagedRules, else the top level, read exactly as
// the filter reads its managed preferences.
ImportResult parseProfile(std::string_view bytes) {
    auto value = tervanquil::parsePropertyList(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const PlistDictionary* top = value ? value->get<PlistDictionary>() : nullptr;
    if (!top) throw ImportError();

    const PlistDictionary* settings = top;
    // PayloadContent is searched only when every element is a dictionary; otherwise, or when no
    // payload has ManagedRules, the top level is read.
    if (const PlistArray* payloads = plistValue<PlistArray>(*top, "PayloadContent");
        payloads && std::all_of(payloads->begin(), payloads->end(),
                                [](const PlistValue& payload) { return payload.is<PlistDictionary>(); })) {
        for (const auto& payload : *payloads) {
            if (payload.get<PlistDictionary>()->contains("ManagedRules")) {
                settings = payload.get<PlistDictionary>();
                break;
            }
        }
    }
    ManagedPolicy policy(*settings);
    // A file that yields neither rules nor warnings is not taken as a rule set; warnings are
    // passed on as the skipped lines.
    if (policy.rules.empty() && policy.warnings.empty()) throw ImportError();
    return normalise(std::move(policy.rules), std::move(policy.warnings));
}

} // namespace detail

} // namespace tervanquil::RuleSet
