/*
 * Works out which mode, prompt policy, visibility, capture permission and history retention are in
 * force by combining a managed profile (managed_) with the user's own settings, and pushes the
 * results into runtime_. Each public awaitable hops onto strand_ through co_spawn or runOn and
 * calls its Here or Now counterpart, so coordinator state is only touched from that strand. Taking
 * in a profile first books pending intake under the outgoing policy, then swaps managed_, audits
 * the change, replaces the managed rules and refreshes them. Only after those suspensions does it
 * push mode, prompt policy, lifeline and prompt enablement to the runtime and reconsider open
 * questions. Applying a profile runs retention after that.
 */
#include "TervanquilCore/Engine/FilterCoordinator.hpp"
#include "TervanquilCore/Model/CountWords.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace tervanquil {

namespace {

// The mode's kind as its raw string, used in audit messages only.
std::string caseName(const FilterMode& mode) { return std::string(rawValue(mode.kind)); }

std::string appliedMessage(const ManagedPolicy& policy, Date now) {
    // Each count is passed with a singular and a plural word to counted.
    std::string message = "profile applied: " + counted(static_cast<std::int64_t>(policy.rules.size()), "rule", "rules") + ", mode ";
    message += policy.startMode ? caseName(*policy.startMode) : "not forced";
    message += ", app ";
    message += policy.endUserVisible() ? "visible" : "hidden";
    message += ", lifeline ";
    message += policy.managementLifeline ? "on" : "off";
    // Only keys still valid at now are counted, the same set unlockChallengeNow and
    // redeemUnlockNow use.
    message += ", " + counted(static_cast<std::int64_t>(policy.validUnlockKeys(now).size()), "unlock key", "unlock keys") +
               ", decisions logged: ";
    message += rawValue(policy.logDecisions);
    // The ignored-entries part appears only when the profile carried warnings.
    if (!policy.warnings.empty()) {
        message += ", " + counted(static_cast<std::int64_t>(policy.warnings.size()), "entry", "entries") + " ignored";
    }
    return message;
}

} // namespace

// Measured on uptime, not wall time: with untilUptime 1000, uptime 999.9 is unlocked and 1000 is
// not, the same boundary tickNow uses to expire it.
bool FilterCoordinator::unlockActive() const {
    return unlockState_.untilUptime && time_->uptime() < *unlockState_.untilUptime;
}

// Under a hidden profile the app is visible only during an active unlock whose grant asked to show
// it.
bool FilterCoordinator::endUserVisibleNow() const {
    if (!managed_.isConfigured || managed_.endUserVisible()) return true;
    return unlockActive() && unlockState_.showUI;
}

// In every case this is the negation of endUserVisibleNow: rules are locked exactly when the app
// is hidden.
bool FilterCoordinator::userRulesLockedNow() const {
    if (!managed_.isConfigured || managed_.endUserVisible()) return false;
    return unlockActive() ? !unlockState_.showUI : true;
}

// A forced start mode always wins; otherwise the user's mode is evaluated at the current time.
FilterMode FilterCoordinator::modeInForce() const {
    if (managed_.startMode) return *managed_.startMode;
    return userMode_.effective(time_->now());
}

// Only a mode equal to the forced one passes; a refusal changes nothing and returns false. On
// success the new mode may decide open questions, hence reconsiderQuestions.
bool FilterCoordinator::setModeNow(const FilterMode& mode) {
    if (managed_.startMode && *managed_.startMode != mode) {
        audit(AuditEvent::Level::warning, "mode change refused: the profile forces " + caseName(*managed_.startMode));
        return false;
    }
    userMode_ = mode;
    runtime_->update(mode);
    saveSettings();
    reconsiderQuestions();
    return true;
}

bool FilterCoordinator::setPolicyNow(const PromptPolicy& policy) {
    // A hidden application has nobody to ask; its policy is the profile's.
    if (managed_.isConfigured && !managed_.endUserVisible()) return false;
    // The user's policy is kept even when the runtime gets the profile's timeout or fallback; each
    // field is overridden independently.
    userPolicy_ = policy;
    runtime_->update(PromptPolicy(managed_.promptTimeout.value_or(policy.timeout),
                                  managed_.promptFallback.value_or(policy.fallback)));
    saveSettings();
    return true;
}

asio::awaitable<void> FilterCoordinator::applyManagedPolicy(ManagedPolicy policy) {
    return asio::co_spawn(strand_, applyManagedPolicyHere(std::move(policy)), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::takeInManagedPolicy(ManagedPolicy policy) {
    return asio::co_spawn(strand_, takeInManagedPolicyHere(std::move(policy)), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::applyHistoryRetention() {
    return asio::co_spawn(strand_, applyHistoryRetentionHere(), asio::use_awaitable);
}

// Retention runs after take-in so it reads the new managed_ and its historyRetentionDays.
asio::awaitable<void> FilterCoordinator::applyManagedPolicyHere(ManagedPolicy policy) {
    co_await takeInManagedPolicyHere(std::move(policy));
    co_await applyHistoryRetentionHere();
}

asio::awaitable<void> FilterCoordinator::takeInManagedPolicyHere(ManagedPolicy policy) {
    // Flows decided under the policy that goes are booked under it.
    takeIntake();
    managed_ = std::move(policy);
    noteHeardBookings();
    if (managed_.isConfigured) {
        audit(AuditEvent::Level::notice, appliedMessage(managed_, time_->now()));
    } else if (hadPolicy_) {
        audit(AuditEvent::Level::notice, "profile removed: the user's own settings apply again");
    }
    // Remembered so "profile removed" is audited only on the change from a configured profile to
    // none.
    hadPolicy_ = managed_.isConfigured;

    co_await rules_->replaceManaged(managed_.rules);
    co_await refreshRulesHere();

    // Read again after the suspensions: a newer policy may have been applied
    // meanwhile, and what goes into the runtime must be the one in force.
    runtime_->update(modeInForce());
    runtime_->update(PromptPolicy(managed_.promptTimeout.value_or(userPolicy_.timeout),
                                  managed_.promptFallback.value_or(userPolicy_.fallback)));
    runtime_->updateLifeline(managed_.managementLifeline);
    // Prompts follow visibility: a hidden app under a profile gets no questions unless an unlock
    // shows it.
    runtime_->updatePromptsEnabled(endUserVisibleNow());
    reconsiderQuestions();
}

std::int64_t FilterCoordinator::retentionDaysInForce() const {
    // A profile's figure and one an older filter saved are taken as given:
    // they too are reported as the history keeps them.
    return keptRetentionDays(managed_.historyRetentionDays.value_or(userRetentionDays_.value_or(defaultRetentionDays)));
}

// Floors at one day: 0 or -5 becomes 1, 30 stays 30.
std::int64_t FilterCoordinator::keptRetentionDays(std::int64_t days) {
    return std::max<std::int64_t>(days, 1);
}

asio::awaitable<void> FilterCoordinator::applyHistoryRetentionHere() {
    // A profile's retention, or the user's own once none forces one (also
    // when a profile that forced one has gone); a history that never had
    // another keeps the limits it started with.
    if (managed_.historyRetentionDays || userRetentionDays_ || retentionForced_) {
        // Recording whether the profile forced it lets one later pass run after that profile goes:
        // a profile forcing 7 days then removed with no user value still applies the default once,
        // and then retentionForced_ is false.
        retentionForced_ = managed_.historyRetentionDays.has_value();
        co_await setHistoryLimitsHere(retentionDaysInForce());
    }
}

asio::awaitable<bool> FilterCoordinator::endUserVisible() {
    return runOn(strand_, [this] { return endUserVisibleNow(); });
}

asio::awaitable<bool> FilterCoordinator::userRulesLocked() {
    return runOn(strand_, [this] { return userRulesLockedNow(); });
}

asio::awaitable<bool> FilterCoordinator::captureAllowed() {
    // Capture is refused only by a configured profile that disallows it.
    return runOn(strand_, [this] { return managed_.isConfigured ? managed_.allowCapture : true; });
}

asio::awaitable<void> FilterCoordinator::auditCapture(std::string message, std::optional<std::string> sensitive) {
    return runOn(strand_, [this, message = std::move(message), sensitive = std::move(sensitive)]() mutable {
        audit(AuditEvent::Level::notice, std::move(message), std::move(sensitive));
    });
}

asio::awaitable<void> FilterCoordinator::auditRefusal(std::string phrase) {
    return runOn(strand_, [this, phrase = std::move(phrase)] {
        audit(AuditEvent::Level::warning, "refused while the profile is in force: " + phrase);
    });
}

} // namespace tervanquil
