#include "TervanquilCore/Engine/FilterCoordinator.hpp"

#include "TervanquilCore/Base/LiteralText.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "OrvCore/FileIO.hpp"

#include <exception>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace tervanquil {

namespace {

// Far above what the bounded counters write, and still cheap to read at a
// start: a file grown without bound by an earlier filter would cost more
// memory than the whole filter may have, and so loop its restarts.
constexpr std::size_t countersFileLimit = 4 * AppCounters::maxBytes;

// A link planted in the file's place reads as no file, never as its target;
// so does one larger than `limit`.
std::optional<std::string> readWhole(const std::optional<std::filesystem::path>& url,
                                     std::size_t limit = SIZE_MAX) {
    if (!url) return std::nullopt;
    try {
        return orv::readFileNoFollow(*url, limit);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// A missing, unreadable or undecodable file leaves the caller's values.
template <class T>
std::optional<T> readRecord(const std::optional<std::filesystem::path>& url, std::size_t limit = SIZE_MAX) {
    auto data = readWhole(url, limit);
    if (!data) return std::nullopt;
    try {
        return TervanquilIPC::decode<T>(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The running filter goes on with what it has in memory whether or not the
// file could be written; the reason is returned for a caller that tries again.
template <class T>
std::optional<std::string> writeRecord(const std::optional<std::filesystem::path>& url, const T& value) {
    if (!url) return std::nullopt;
    try {
        orv::writeFileAtomically(*url, TervanquilIPC::encode(value));
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

} // namespace

Json toJson(const FilterCoordinator::Settings& settings) {
    Json json = Json::object();
    json["mode"] = toJson(settings.mode);
    json["policy"] = toJson(settings.policy);
    setOptional(json, "retentionDays", settings.retentionDays);
    return json;
}

void fromJson(const Json& json, FilterCoordinator::Settings& out) {
    ObjectReader reader(json);
    out.mode = reader.required<FilterMode>("mode");
    out.policy = reader.required<PromptPolicy>("policy");
    out.retentionDays = reader.optional<std::int64_t>("retentionDays");
}

Json toJson(const FilterCoordinator::UnlockState& state) {
    Json json = Json::object();
    setOptional(json, "bootID", state.bootID);
    setOptional(json, "challenge", state.challenge);
    setOptional(json, "challengeUptime", state.challengeUptime);
    setOptional(json, "untilUptime", state.untilUptime);
    json["showUI"] = state.showUI;
    return json;
}

void fromJson(const Json& json, FilterCoordinator::UnlockState& out) {
    ObjectReader reader(json);
    out.bootID = reader.optional<std::string>("bootID");
    out.challenge = reader.optional<std::string>("challenge");
    out.challengeUptime = reader.optional<double>("challengeUptime");
    out.untilUptime = reader.optional<double>("untilUptime");
    out.showUI = reader.required<bool>("showUI");
}

FilterCoordinator::FilterCoordinator(asio::any_io_executor executor, std::shared_ptr<FilterRuntime> runtime,
                                     std::shared_ptr<RuleStore> rules, std::shared_ptr<HistoryStore> history,
                                     std::shared_ptr<UserPrompter> prompter, Files files, std::string deviceTag,
                                     std::shared_ptr<orv::TimeSource> time, std::string bootID)
    : strand_(asio::make_strand(std::move(executor))), runtime_(std::move(runtime)), rules_(std::move(rules)),
      history_(std::move(history)), prompter_(std::move(prompter)), files_(std::move(files)),
      deviceTag_(std::move(deviceTag)), time_(time ? std::move(time) : orv::systemTime()),
      bootID_(std::move(bootID)), startedAfterBoot_(time_->uptime()) {
    counters_ = AppCounters(time_->now());
    loadFiles();
}

void FilterCoordinator::loadFiles() {
    if (auto counters = readRecord<AppCounters>(files_.counters, countersFileLimit)) counters_ = std::move(*counters);

    // Uptime means nothing across a reboot: only a state of this boot is kept,
    // even one whose unlock has ended (the next tick closes it).
    if (auto state = readRecord<UnlockState>(files_.unlock); state && state->bootID == bootID_) {
        unlockState_ = std::move(*state);
        runtime_->updateUnlockedUntil(unlockState_.untilUptime);
    }

    if (auto settings = readRecord<Settings>(files_.settings)) {
        userMode_ = settings->mode.effective(time_->now());
        userPolicy_ = settings->policy;
        userRetentionDays_ = settings->retentionDays;
        runtime_->update(userMode_);
        runtime_->update(userPolicy_);
    }
}

// The mode and the question settings are the user's choice: one the disk had
// no room for is written again at every upkeep until it is saved, so it
// outlives the next restart.
void FilterCoordinator::saveSettings() {
    settingsUnsaved_ = writeRecord(files_.settings, Settings{userMode_, userPolicy_, userRetentionDays_});
}

// An unlock granted is written again at every upkeep until it is saved. An
// unlock ended must hold across a restart however full the disk is: without
// the file nothing is unlocked at the next start, and removing it needs no
// room (an open request code is lost with it, and is asked for again).
void FilterCoordinator::saveUnlock() {
    unlockUnsaved_ = writeRecord(files_.unlock, unlockState_);
    if (!unlockUnsaved_ || unlockState_.untilUptime) return;
    std::error_code error;
    std::filesystem::remove(*files_.unlock, error);
    if (!error) unlockUnsaved_.reset();
}

void FilterCoordinator::saveCounters() {
    if (!countersDirty_ || !files_.counters) return;
    // Cleared first: a failed write waits for the next change to try again.
    countersDirty_ = false;
    // Every booking changes the counters and every flush writes them: the
    // text is kept between flushes, so a flush encodes only the programs
    // booked since the last one.
    try {
        orv::writeFileAtomically(*files_.counters, countersText_.update(counters_));
    } catch (const std::exception&) {
    }
}

void FilterCoordinator::audit(AuditEvent::Level level, std::string message, std::optional<std::string> sensitive) {
    if (!auditHandler_) return;
    // Messages carry names, paths and hosts that processes chose: escaped
    // here, every event stays one line of the log.
    if (sensitive) sensitive = auditEscaped(*sensitive);
    auditEscapedEvent(level, auditEscaped(message), std::move(sensitive));
}

void FilterCoordinator::auditEscapedEvent(AuditEvent::Level level, std::string message,
                                          std::optional<std::string> sensitive) {
    if (!auditHandler_) return;
    auditHandler_(AuditEvent(level, std::move(message), std::move(sensitive), managed_.logDestinations));
}

// Handlers

asio::awaitable<void> FilterCoordinator::setSessionRuleHandler(SessionRuleHandler handler) {
    return runOn(strand_, [this, handler = std::move(handler)]() mutable { sessionRuleHandler_ = std::move(handler); });
}

asio::awaitable<void> FilterCoordinator::setAuditHandler(AuditHandler handler) {
    return runOn(strand_, [this, handler = std::move(handler)]() mutable {
        takeIntake();
        auditHandler_ = std::move(handler);
    });
}

asio::awaitable<void> FilterCoordinator::setNoticeHandler(NoticeHandler handler) {
    return runOn(strand_, [this, handler = std::move(handler)]() mutable {
        takeIntake();
        noticeHandler_ = std::move(handler);
    });
}

// Rules

asio::awaitable<void> FilterCoordinator::refreshRules() {
    return asio::co_spawn(strand_, refreshRulesHere(), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::refreshRulesHere() {
    auto lists = co_await rules_->sharedRules();
    // The lists the runtime holds already: a profile applied again with the
    // same rules does not have 100,000 rules indexed again.
    if (lists == indexedRules_) co_return;
    indexedRules_ = lists;
    std::size_t count = 0;
    for (const auto& list : lists) count += list->size();
    runtime_->updateShared(std::move(lists));
    reconsiderQuestions();
    // The old index of a long list, and the list a change replaced, leave
    // megabytes free all through the heap, where the allocator would keep
    // them resident for good; so does reading the rules file at the start.
#ifdef __GLIBC__
    if (count >= largeRuleList) ::malloc_trim(0);
#endif
}

asio::awaitable<void> FilterCoordinator::add(Rule rule) {
    return asio::co_spawn(strand_, addHere(std::move(rule)), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::addHere(Rule rule) {
    // Only a profile makes managed rules; a client that sends one gets a rule
    // of its own, which it can also remove again.
    if (rule.origin == RuleOrigin::managed) rule.origin = RuleOrigin::user;
    std::exception_ptr failure;
    try {
        co_await rules_->add(rule);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed save keeps the rule in the store's memory: the rules that
    // decide flows follow it, and the caller still hears of the failure.
    co_await refreshRulesHere();
    if (failure) std::rethrow_exception(failure);
    if (rule.duration.kind == RuleDuration::Kind::untilAppQuits && sessionRuleHandler_) {
        sessionRuleHandler_(rule.duration.pid);
    }
}

asio::awaitable<bool> FilterCoordinator::update(Rule rule) {
    return asio::co_spawn(strand_, updateHere(std::move(rule)), asio::use_awaitable);
}

asio::awaitable<bool> FilterCoordinator::updateHere(Rule rule) {
    if (rule.origin == RuleOrigin::managed) co_return false;
    // The store replaces only a lasting rule of the user or baseline tier,
    // and says so in the same step.
    bool replaced = false;
    std::exception_ptr failure;
    try {
        replaced = co_await rules_->update(std::move(rule));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await refreshRulesHere();
    if (failure) std::rethrow_exception(failure);
    co_return replaced;
}

asio::awaitable<bool> FilterCoordinator::removeRule(UUID id) {
    return asio::co_spawn(strand_, removeRuleHere(id), asio::use_awaitable);
}

asio::awaitable<bool> FilterCoordinator::removeRuleHere(UUID id) {
    bool removed = false;
    std::exception_ptr failure;
    try {
        removed = co_await rules_->remove(id);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await refreshRulesHere();
    if (failure) std::rethrow_exception(failure);
    co_return removed;
}

asio::awaitable<bool> FilterCoordinator::setManagedRules(std::vector<Rule> rules) {
    return asio::co_spawn(strand_, setManagedRulesHere(std::move(rules)), asio::use_awaitable);
}

asio::awaitable<bool> FilterCoordinator::managedRulesLocked() {
    return runOn(strand_, [this] { return managed_.isConfigured; });
}

asio::awaitable<bool> FilterCoordinator::setManagedRulesHere(std::vector<Rule> rules) {
    if (managed_.isConfigured) co_return false;
    co_await rules_->replaceManaged(std::move(rules));
    co_await refreshRulesHere();
    co_return true;
}

asio::awaitable<void> FilterCoordinator::appDidExit(std::int32_t pid) {
    return asio::co_spawn(strand_, appDidExitHere(pid), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::appDidExitHere(std::int32_t pid) {
    co_await rules_->appDidExit(pid);
    co_await refreshRulesHere();
}

asio::awaitable<std::vector<Rule>> FilterCoordinator::allRules() {
    return asio::co_spawn(strand_, allRulesHere(), asio::use_awaitable);
}

asio::awaitable<std::vector<Rule>> FilterCoordinator::allRulesHere() { co_return co_await rules_->rules(); }

asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> FilterCoordinator::encodedRules() {
    return asio::co_spawn(strand_, encodedRulesHere(), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> FilterCoordinator::encodedRulesHere() {
    co_return co_await rules_->encodedRules();
}

// Mode and policy

// A change made in force whose file the disk could not take is said as
// such: the caller hears the truth, the upkeep saves it later.
void FilterCoordinator::throwIfSettingsUnsaved() const {
    if (settingsUnsaved_) throw NotSaved("The settings file could not be written: " + *settingsUnsaved_);
}

asio::awaitable<bool> FilterCoordinator::setMode(FilterMode mode) {
    return runOn(strand_, [this, mode] {
        const bool changed = setModeNow(mode);
        if (changed) throwIfSettingsUnsaved();
        return changed;
    });
}

asio::awaitable<bool> FilterCoordinator::setPolicy(PromptPolicy policy) {
    return runOn(strand_, [this, policy] {
        const bool changed = setPolicyNow(policy);
        if (changed) throwIfSettingsUnsaved();
        return changed;
    });
}

// History and counters

asio::awaitable<std::vector<AppCount>> FilterCoordinator::appCounts() {
    return runOn(strand_, [this] {
        takeIntake();
        return counters_.all();
    });
}

asio::awaitable<std::int64_t> FilterCoordinator::flowsDecided() {
    return runOn(strand_, [this] {
        takeIntake();
        return flowsDecided_;
    });
}

asio::awaitable<std::vector<ConnectionRecord>> FilterCoordinator::recentHistory(std::int64_t limit) {
    return asio::co_spawn(strand_, recentHistoryHere(limit), asio::use_awaitable);
}

asio::awaitable<std::vector<ConnectionRecord>> FilterCoordinator::recentHistoryHere(std::int64_t limit) {
    co_await flushHere();
    if (limit <= 0) co_return std::vector<ConnectionRecord>{};
    // What the file could not take yet is newer than all it holds, and was
    // decided all the same: it is shown first.
    std::vector<ConnectionRecord> newest(
        unwritten_.rbegin(), unwritten_.rbegin() + std::min<std::int64_t>(limit, std::ssize(unwritten_)));
    const auto rest = limit - std::ssize(newest);
    if (rest <= 0) co_return newest;
    try {
        auto written = co_await history_->recent(rest);
        newest.insert(newest.end(), std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
    } catch (const std::exception&) {
    }
    co_return newest;
}

asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> FilterCoordinator::encodedHistory(std::int64_t limit) {
    return asio::co_spawn(strand_, encodedHistoryHere(limit), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> FilterCoordinator::encodedHistoryHere(
    std::int64_t limit) {
    co_await flushHere();
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    bool encoded = true;
    std::int64_t given = 0;
    // The same text as the encoder writes for the whole list.
    const auto add = [&](const ConnectionRecord& record) {
        if (!encoded) return;
        try {
            const std::string text = TervanquilIPC::encode(record);
            bytes->push_back(given++ == 0 ? '[' : ',');
            bytes->insert(bytes->end(), text.begin(), text.end());
        } catch (const std::exception&) {
            encoded = false;
        }
    };
    // As recentHistory(): what the file could not take yet first.
    const auto unwritten = std::min<std::int64_t>(std::max<std::int64_t>(limit, 0), std::ssize(unwritten_));
    std::for_each(unwritten_.rbegin(), unwritten_.rbegin() + unwritten, add);
    if (const auto rest = limit - unwritten; rest > 0 && encoded) {
        const std::size_t before = bytes->size();
        const std::int64_t givenBefore = given;
        // Room for the file's text up front, which is about as long as the
        // list's: growing the buffer would hold most of it twice meanwhile.
        // Only what is written to is ever made resident.
        const auto sized = [&](std::size_t fileBytes) {
            bytes->reserve(before + std::min(fileBytes + fileBytes / 8, static_cast<std::size_t>(rest) * 512) + 2);
        };
        try {
            co_await history_->recent(rest, sized, [&](ConnectionRecord&& record) { add(record); });
        } catch (const std::exception&) {
            // An unreadable file leaves what was not written yet.
            bytes->resize(before);
            given = givenBefore;
        }
    }
    if (!encoded) co_return nullptr;
    if (given == 0) bytes->push_back('[');
    bytes->push_back(']');
    co_return bytes;
}

asio::awaitable<void> FilterCoordinator::setHistoryRetention(std::int64_t days) {
    return asio::co_spawn(strand_, setHistoryRetentionHere(days), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::setHistoryRetentionHere(std::int64_t days) {
    // Kept like the question settings, so that no application has to send
    // it again at every start; a profile's retention goes on counting.
    userRetentionDays_ = keptRetentionDays(days);
    saveSettings();
    co_await setHistoryLimitsHere(retentionDaysInForce());
    throwIfSettingsUnsaved();
}

asio::awaitable<void> FilterCoordinator::setHistoryLimitsHere(std::int64_t days) {
    co_await history_->setLimits(HistoryStore::Limits::withRetentionDays(days, 200000, 100000000));
    try {
        co_await history_->prune(time_->now());
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> FilterCoordinator::clearHistory() {
    return asio::co_spawn(strand_, clearHistoryHere(), asio::use_awaitable);
}

asio::awaitable<void> FilterCoordinator::clearHistoryHere() {
    // What was decided before the clear goes with it.
    takeIntake();
    counters_ = AppCounters(time_->now());
    countersDirty_ = true;
    buffer_.clear();
    unwritten_.clear();
    try {
        co_await history_->clear();
    } catch (const std::exception&) {
    }
}

// Status

asio::awaitable<FilterStatus> FilterCoordinator::status(bool appConnected, std::string version) {
    return asio::co_spawn(strand_, statusHere(appConnected, std::move(version)), asio::use_awaitable);
}

asio::awaitable<FilterStatus> FilterCoordinator::statusHere(bool appConnected, std::string version) {
    // Counted where the store holds them: a copy of a long list at every
    // poll of the application would cost megabytes each time.
    const auto unsavedRules = co_await rules_->unsaved();
    const auto lists = co_await rules_->sharedRules();
    // Everything else is read after the suspension, so it is of one moment.
    takeIntake();
    FilterStatus status;
    status.mode = runtime_->mode();
    status.policy = runtime_->policy();
    for (const auto& list : lists) {
        status.ruleCount += static_cast<std::int64_t>(list->size());
        status.managedRuleCount += std::count_if(list->begin(), list->end(),
                                                 [](const Rule& rule) { return rule.origin == RuleOrigin::managed; });
    }
    status.flowsDecided = flowsDecided_;
    status.flowsPending = static_cast<std::int64_t>(inFlight_.size());
    status.extensionVersion = std::move(version);
    status.appConnected = appConnected;
    status.managedPolicy = managed_.isConfigured;
    status.endUserVisible = endUserVisibleNow();
    status.modeLocked = managed_.startMode.has_value();
    const Date now = time_->now();
    if (unlockActive()) status.unlockedUntil = ManagedPolicy::dateAfter(now, *unlockState_.untilUptime - time_->uptime());
    status.unlockAvailable = !managed_.validUnlockKeys(now).empty();
    status.blockNotices = managed_.blockMessage.has_value();
    status.startedAfterBoot = startedAfterBoot_;
    status.historyAllowed = true;
    status.retentionDays = retentionDaysInForce();
    if (const auto droppedUnasked = droppedUnasked_.value()) status.flowsDroppedUnasked = droppedUnasked();
    if (managed_.promptTimeout) status.lockedSettings.emplace_back(FilterStatus::promptTimeoutKey);
    if (managed_.promptFallback) status.lockedSettings.emplace_back(FilterStatus::promptFallbackKey);
    if (managed_.historyRetentionDays) status.lockedSettings.emplace_back(FilterStatus::retentionDaysKey);
    if (!rules_->savesRules()) {
        std::string warning = "Rules are not being saved and will be lost when the filter restarts";
        if (!rules_->whyNotSaved().empty()) warning += ": " + rules_->whyNotSaved();
        status.warnings.push_back(std::move(warning));
    }
    if (unsavedRules) {
        status.warnings.push_back("The latest rule changes are not saved yet and would be lost if the filter "
                                  "restarted now; it keeps trying: " + *unsavedRules);
    }
    if (settingsUnsaved_) {
        status.warnings.push_back("The latest mode and question settings are not saved yet and would be lost if the "
                                  "filter restarted now; it keeps trying: " + *settingsUnsaved_);
    }
    if (unlockUnsaved_) status.warnings.push_back(std::string(unlockUnsavedWarning) + *unlockUnsaved_);
    if (historyFailure_) status.warnings.push_back(describe(*historyFailure_));
    for (auto& warning : sourceWarnings_.value()) status.warnings.push_back(std::move(warning));
    if (auto warning = profileWarning_.value()) status.warnings.push_back(std::move(*warning));
    co_return status;
}

void FilterCoordinator::setSourceWarnings(std::vector<std::string> warnings) {
    sourceWarnings_.setValue(std::move(warnings));
}

void FilterCoordinator::countFlowsDroppedUnasked(std::function<std::int64_t()> count) {
    droppedUnasked_.setValue(std::move(count));
}

void FilterCoordinator::setProfileWarning(std::optional<std::string> warning) {
    profileWarning_.setValue(std::move(warning));
}

std::string describe(const FilterCoordinator::HistoryFailure& failure) {
    const auto records = [](std::int64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); };
    std::string text = "The history is not being written: " + failure.reason + " (" + records(failure.kept) +
                       " held for the next try";
    if (failure.dropped > 0) text += ", " + records(failure.dropped) + " dropped";
    return text + ")";
}

} // namespace tervanquil
