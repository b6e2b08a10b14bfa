/*
 * Reason records what decided a connection's verdict: a kind, plus a rule id and tier for a rule
 * verdict, or a filter mode for a mode verdict. The factories set every field the kind does not
 * use to a fixed value, so two reasons with the same kind and cause compare and hash equal.
 */
#pragma once

#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/Rule.hpp"

namespace tervanquil {

// Why a connection got its verdict; stored with every booked connection.
struct Reason {
    enum class Kind { rule, mode, promptAnswer, promptTimeout, noPromptApp, unlocked, lifeline, managedNoPrompt };

    // A default-constructed Reason stands for a prompt answer.
    Kind kind = Kind::promptAnswer;
    UUID ruleID;                                     // rule only
    RuleOrigin origin = RuleOrigin::managed;         // rule only
    FilterMode::Kind modeKind = FilterMode::Kind::monitorOnly; // mode only

    static Reason rule(UUID id, RuleOrigin origin) { return {Kind::rule, id, origin, FilterMode::Kind::monitorOnly}; }
    static Reason mode(FilterMode::Kind kind) { return {Kind::mode, {}, RuleOrigin::managed, kind}; }
    // Meant for the kinds that carry no data; called with rule or mode, it leaves ruleID empty and
    // origin managed.
    static Reason of(Kind kind) { return {kind, {}, RuleOrigin::managed, FilterMode::Kind::monitorOnly}; }
    static Reason promptAnswer() { return of(Kind::promptAnswer); }
    static Reason promptTimeout() { return of(Kind::promptTimeout); }
    static Reason noPromptApp() { return of(Kind::noPromptApp); }
    static Reason unlocked() { return of(Kind::unlocked); }
    static Reason lifeline() { return of(Kind::lifeline); }
    static Reason managedNoPrompt() { return of(Kind::managedNoPrompt); }

    bool operator==(const Reason&) const = default;
};

Json toJson(const Reason& reason);
void fromJson(const Json& json, Reason& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::Reason> {
    size_t operator()(const tervanquil::Reason& r) const noexcept {
        // Hashes each field the defaulted == compares, so equal reasons get equal hashes.
        size_t seed = static_cast<size_t>(r.kind);
        tervanquil::hashCombine(seed, r.ruleID);
        tervanquil::hashCombine(seed, static_cast<int>(r.origin));
        tervanquil::hashCombine(seed, static_cast<int>(r.modeKind));
        return seed;
    }
};
