#include "TervanquilCore/Engine/FilterRuntime.hpp"


namespace tervanquil {

FilterRuntime::FilterRuntime(std::shared_ptr<const orv::TimeSource> time)
    : time_(time ? std::move(time) : orv::systemTime()) {}

FilterMode FilterRuntime::mode() const {
    return state_.withLock([](const State& s) { return s.mode; });
}

std::vector<Rule> FilterRuntime::rules() const {
    // Copy the rules outside the lock: the shared list never changes.
    const auto shared = state_.withLock([](const State& s) { return s.rules; });
    return shared->rules();
}

PromptPolicy FilterRuntime::policy() const {
    return state_.withLock([](const State& s) { return s.policy; });
}

std::optional<double> FilterRuntime::unlockedUntil() const {
    return state_.withLock([](const State& s) { return s.unlockedUntil; });
}

bool FilterRuntime::promptsEnabled() const {
    return state_.withLock([](const State& s) { return s.promptsEnabled; });
}

void FilterRuntime::update(FilterMode mode) {
    state_.withLock([&](State& s) { s.mode = mode; });
}

void FilterRuntime::update(std::vector<Rule> rules) {
    // Indexing a long list takes a while: do it before taking the lock.
    auto shared = std::make_shared<const RuleIndex>(std::move(rules));
    // The old list is released after the lock, where its last owner frees it.
    state_.withLock([&](State& s) { s.rules.swap(shared); });
}

void FilterRuntime::updateShared(std::vector<RuleIndex::SharedRules> lists) {
    auto shared = std::make_shared<const RuleIndex>(std::move(lists));
    state_.withLock([&](State& s) { s.rules.swap(shared); });
}

void FilterRuntime::update(PromptPolicy policy) {
    state_.withLock([&](State& s) { s.policy = policy; });
}

void FilterRuntime::updateUnlockedUntil(std::optional<double> until) {
    state_.withLock([&](State& s) { s.unlockedUntil = until; });
}

void FilterRuntime::updatePromptsEnabled(bool enabled) {
    state_.withLock([&](State& s) { s.promptsEnabled = enabled; });
}

void FilterRuntime::updateLifeline(bool on) {
    state_.withLock([&](State& s) { s.lifeline = on; });
}

Decision FilterRuntime::decide(const Flow& flow, Date now) const {
    const State copy = state_.value();
    if (copy.unlockedUntil && time_->uptime() < *copy.unlockedUntil) return Decision::settled(Verdict::allow, Reason::unlocked());
    return FilterEngine::decide(flow, copy.mode, *copy.rules, copy.lifeline, now);
}

} // namespace tervanquil
