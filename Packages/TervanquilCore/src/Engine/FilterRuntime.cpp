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

std::uint64_t FilterRuntime::generation() const { return generation_.load(std::memory_order_acquire); }

void FilterRuntime::changed() {
    // Only for a real change (the coordinator stores some fields again at
    // every tick). Under the state's lock, after the store: whoever reads
    // the new count and then decides sees the new state.
    generation_.fetch_add(1, std::memory_order_release);
}

void FilterRuntime::update(FilterMode mode) {
    state_.withLock([&](State& s) {
        if (s.mode == mode) return;
        s.mode = mode;
        changed();
    });
}

void FilterRuntime::update(std::vector<Rule> rules) {
    // Indexing a long list takes a while: do it before taking the lock.
    auto shared = std::make_shared<const RuleIndex>(std::move(rules));
    // The old list is released after the lock, where its last owner frees it.
    state_.withLock([&](State& s) {
        s.rules.swap(shared);
        changed();
    });
}

void FilterRuntime::updateShared(std::vector<RuleIndex::SharedRules> lists) {
    auto shared = std::make_shared<const RuleIndex>(std::move(lists));
    state_.withLock([&](State& s) {
        s.rules.swap(shared);
        changed();
    });
}

void FilterRuntime::update(PromptPolicy policy) {
    state_.withLock([&](State& s) {
        if (s.policy == policy) return;
        s.policy = policy;
        changed();
    });
}

void FilterRuntime::updateUnlockedUntil(std::optional<double> until) {
    state_.withLock([&](State& s) {
        if (s.unlockedUntil == until) return;
        s.unlockedUntil = until;
        changed();
    });
}

void FilterRuntime::updatePromptsEnabled(bool enabled) {
    state_.withLock([&](State& s) {
        if (s.promptsEnabled == enabled) return;
        s.promptsEnabled = enabled;
        changed();
    });
}

void FilterRuntime::updateLifeline(bool on) {
    state_.withLock([&](State& s) {
        if (s.lifeline == on) return;
        s.lifeline = on;
        changed();
    });
}

Decision FilterRuntime::decide(const Flow& flow, Date now) const {
    const State copy = state_.value();
    if (copy.unlockedUntil && time_->uptime() < *copy.unlockedUntil) return Decision::settled(Verdict::allow, Reason::unlocked());
    return FilterEngine::decide(flow, copy.mode, *copy.rules, copy.lifeline, now);
}

} // namespace tervanquil
