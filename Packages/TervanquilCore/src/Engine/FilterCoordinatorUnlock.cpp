/*
 * Runs the unlock handshake that lifts a hidden profile's restrictions for a limited time. A
 * request code built from the device tag and random characters is stored with the boot ID and the
 * uptime it was issued at. The code brought back is checked by Unlock::verify against the public
 * keys of the profile's still-valid unlock keys and that stored challenge. A grant stores an end
 * uptime capped by unlockMaxMinutes, drops the challenge, persists and pushes the state to the
 * runtime and reconsiders open questions. tick saves anything left unsaved and expires the unlock
 * once its uptime has passed; all state changes happen on strand_.
 */
#include "TervanquilCore/Engine/FilterCoordinator.hpp"

#include "TervanquilCore/Model/CountWords.hpp"
#include "TervanquilCore/Unlock/Unlock.hpp"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>

namespace tervanquil {

namespace {

// Returned when a code is redeemed without a live request.
const char* const kNoOpenRequest =
    "There is no open request. Ask for a new request code first (it is valid for 5 minutes).";
// Used both when issuing a request and when the cap leaves less than a minute.
const char* const kNoTimeAllowed = "The profile allows no unlock time on this computer.";

// The sentence the user reads; for noKey it says "valid", as only keys that
// have not expired are tried.
std::string sentence(Unlock::Failure::Kind kind) {
    // Every other kind uses Unlock's own description.
    if (kind == Unlock::Failure::Kind::noKey) return "No valid unlock key is configured on this computer.";
    return Unlock::Failure::description(kind);
}

// sodium_init must succeed before randombytes_uniform, which draws each of the eight characters
// uniformly from requestAlphabet.
std::string requestCode(const std::string& deviceTag) {
    if (sodium_init() < 0) throw std::runtime_error("The system's random source is not available.");
    std::string code = deviceTag + "-";
    for (int i = 0; i < 8; ++i) {
        code += FilterCoordinator::requestAlphabet[randombytes_uniform(
            static_cast<std::uint32_t>(FilterCoordinator::requestAlphabet.size()))];
    }
    return code;
}

} // namespace

// Open only with a stored challenge and issue time, under requestLifetime since issue, and on the
// same boot, since uptimes from another boot cannot be compared.
bool FilterCoordinator::requestOpen() const {
    const UnlockState& s = unlockState_;
    return s.challenge && s.challengeUptime && time_->uptime() - *s.challengeUptime < requestLifetime &&
           s.bootID == bootID_;
}

asio::awaitable<std::string> FilterCoordinator::unlockChallenge() {
    return runOn(strand_, [this] { return unlockChallengeNow(); });
}

std::string FilterCoordinator::unlockChallengeNow() {
    // A request nobody could answer would only send the user to a helpdesk
    // whose code is then refused: say now what the unlock would say.
    if (managed_.validUnlockKeys(time_->now()).empty()) throw UnlockUnavailable(sentence(Unlock::Failure::Kind::noKey));
    if (managed_.unlockMaxMinutes < 1) throw UnlockUnavailable(kNoTimeAllowed);
    // Repeated asks return the same code while it is open, so one already passed on stays
    // answerable.
    if (requestOpen()) return *unlockState_.challenge;
    std::string code = requestCode(deviceTag_);
    audit(AuditEvent::Level::notice, "unlock request code issued");
    unlockState_.bootID = bootID_;
    unlockState_.challenge = code;
    unlockState_.challengeUptime = time_->uptime();
    saveUnlock();
    return code;
}

asio::awaitable<FilterCoordinator::UnlockResult> FilterCoordinator::redeemUnlock(std::string code) {
    return runOn(strand_, [this, code = std::move(code)] { return redeemUnlockNow(code); });
}

FilterCoordinator::UnlockResult FilterCoordinator::redeemUnlockNow(const std::string& code) {
    // Without a live request nothing is verified.
    if (!requestOpen()) return UnlockResult::refused(kNoOpenRequest);

    const Date now = time_->now();
    // grant.keyIndex is read as a position in this filtered list, which is why the name is looked
    // up in keys.
    const std::vector<UnlockKey> keys = managed_.validUnlockKeys(now);
    std::vector<Bytes> publicKeys;
    publicKeys.reserve(keys.size());
    for (const auto& key : keys) publicKeys.push_back(key.key);

    Unlock::Grant grant;
    // Verification failures are audited and explained; any other exception gets a generic refusal
    // and no audit entry.
    try {
        grant = Unlock::verify(code, publicKeys, *unlockState_.challenge);
    } catch (const Unlock::Failure& failure) {
        audit(AuditEvent::Level::warning, "unlock refused: " + failure.description());
        return UnlockResult::refused(sentence(failure.kind()));
    } catch (const std::exception&) {
        return UnlockResult::refused("The code could not be checked.");
    }

    // An unlock of no time would be reported as granted and end at once.
    // (A code always grants at least a minute; only the cap can leave less.)
    const std::int64_t minutes = std::min(managed_.unlockMaxMinutes, grant.minutes);
    if (minutes < 1) {
        audit(AuditEvent::Level::warning, std::string("unlock refused: ") + kNoTimeAllowed);
        return UnlockResult::refused(kNoTimeAllowed);
    }
    const double seconds = orv::TimeSource::clamped(static_cast<double>(minutes) * 60.0);
    // Ends on the uptime clock: a cap of 30 against a grant of 60 gives 30 minutes, 1800 s, so
    // from uptime 5000 the unlock lasts until 6800.
    const double until = time_->uptime() + seconds;

    // The challenge is cleared, so requestOpen turns false and the same code cannot be redeemed
    // twice.
    unlockState_ = UnlockState{bootID_, std::nullopt, std::nullopt, until, grant.showUI};
    runtime_->updateUnlockedUntil(until);
    saveUnlock();
    // A grant that shows the app enables prompts, and open questions may now be decided by the
    // unlock.
    runtime_->updatePromptsEnabled(endUserVisibleNow());
    reconsiderQuestions();

    const auto index = static_cast<std::size_t>(grant.keyIndex);
    // The index is bounds-checked; outside the list the key counts as unnamed.
    const std::optional<std::string> name = index < keys.size() ? keys[index].name : std::nullopt;
    audit(AuditEvent::Level::notice, "unlock granted for " + counted(minutes, "minute", "minutes") + " by key \"" +
                                         name.value_or("unnamed") + "\", app " +
                                         (grant.showUI ? "shown" : "not shown"));
    // The caller gets a wall-clock end date, though expiry itself runs on uptime.
    return UnlockResult::granted(ManagedPolicy::dateAfter(now, seconds), grant.showUI,
                                 name.value_or("unnamed key"));
}

asio::awaitable<void> FilterCoordinator::endUnlock() {
    return runOn(strand_, [this] { endUnlockNow(); });
}

// Ends at once; the audit entry is written only if an unlock was running, and any open challenge
// is left as it is.
void FilterCoordinator::endUnlockNow() {
    if (unlockState_.untilUptime) audit(AuditEvent::Level::notice, "unlock ended by the user");
    unlockState_.untilUptime.reset();
    unlockState_.showUI = false;
    runtime_->updateUnlockedUntil(std::nullopt);
    saveUnlock();
    runtime_->updatePromptsEnabled(endUserVisibleNow());
}

asio::awaitable<void> FilterCoordinator::tick() { return asio::co_spawn(strand_, tickHere(), asio::use_awaitable); }

asio::awaitable<void> FilterCoordinator::tickHere() {
    // A rule or settings change the disk had no room for is saved once it
    // has, so it outlives the next restart.
    co_await rules_->saveUnsaved();
    if (settingsUnsaved_) saveSettings();
    if (unlockUnsaved_) saveUnlock();
    // Expiry runs after the saves.
    tickNow();
}

void FilterCoordinator::tickNow() {
    // Same boundary as unlockActive: the unlock ends as soon as uptime reaches untilUptime.
    if (unlockState_.untilUptime && time_->uptime() >= *unlockState_.untilUptime) {
        audit(AuditEvent::Level::notice, "unlock expired");
        unlockState_.untilUptime.reset();
        unlockState_.showUI = false;
        runtime_->updateUnlockedUntil(std::nullopt);
        saveUnlock();
    }
    // Pushed on every tick; FilterRuntime ignores an unchanged value and does not count it as a
    // change.
    runtime_->updatePromptsEnabled(endUserVisibleNow());
}

} // namespace tervanquil
