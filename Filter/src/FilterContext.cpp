#include "Filter/FilterContext.hpp"

#include "Filter/DeviceTag.hpp"
#include "Filter/FilterLog.hpp"

#include <OrvCore/AppIdentity.hpp>
#include <OrvCore/FileIO.hpp>
#include <TervanquilCore/Base/LiteralText.hpp>
#include <TervanquilCore/Engine/MonotonicClock.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <unistd.h>

namespace tervanquil {
namespace {

// Fourteen days, 200000 records, 100 MB, until a profile says otherwise.
const HistoryStore::Limits historyLimits{1209600, 200000, 100000000};

std::shared_ptr<orv::UnifiedLogBackend> backendOf(const FilterContext::Options& options) {
    return options.logBackend ? options.logBackend : orv::journalOrStandardErrorBackend();
}

} // namespace

class FilterContext::CoordinatorBooking final : public FlowBooking {
public:
    explicit CoordinatorBooking(std::shared_ptr<FilterCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}

    asio::any_io_executor bookingExecutor() override { return coordinator_->strand(); }
    bool book(const std::vector<FilterCoordinator::Decided>& flows) override {
        return coordinator_->recordAllNow(flows);
    }
    asio::awaitable<void> catchUp() override { return coordinator_->flush(); }
    bool takeWaitingFrom(std::function<void()> bookWaiting) override {
        coordinator_->setIntake(std::move(bookWaiting));
        return true;
    }
    bool bookingIsHeard(const FilterCoordinator::Decided& flow) override {
        return coordinator_->bookingIsHeard(flow.verdict, flow.reason);
    }
    asio::awaitable<FilterCoordinator::Resolution> resolve(Flow flow,
                                                           std::optional<std::vector<Rule>> conflict) override {
        return coordinator_->resolve(std::move(flow), std::move(conflict));
    }

private:
    const std::shared_ptr<FilterCoordinator> coordinator_;
};

FilterContext::FilterContext(Options options)
    : options_(std::move(options)),
      time_(options_.time ? options_.time : orv::systemTime()),
      logBackend_(backendOf(options_)),
      log_(FilterLog::logger(FilterLog::context, *logBackend_)),
      runtime_(std::make_shared<FilterRuntime>(time_)),
      // What the distribution's archive offered is kept beside the rules, so
      // that a restart before a published update is installed changes nothing.
      inspector_(std::make_unique<ProcessInspector>(
          options_.packages ? options_.packages
                            : std::make_shared<PackageIndex>(
                                  PackageIndex::ofThisMachine(options_.dataDirectory / "distribution-packages")))),
      prompter_(std::make_shared<XPCPrompter>(time_)),
      capture_(options_.dataDirectory, time_),
      version_(orv::AppIdentity::appBuild()),
      watchers_(options_.executor, [this](pid_t pid) {
          asio::co_spawn(options_.executor, coordinator_->appDidExit(pid), asio::detached);
      }),
      keptProfile_(options_.dataDirectory / "managed-profile.plist") {
    const auto& executor = options_.executor;
    std::shared_ptr<RuleStore> rules;
    std::string whyNotSaved;
    try {
        // After the package index, not beside it: the daemon keeps one heap
        // (main.cpp), and two readers that do little but allocate would take
        // turns at its lock, each waiting for the other, slower together
        // than one after the other.
        rules = std::make_shared<RuleStore>(executor, options_.dataDirectory / "rules.json");
    } catch (const std::exception& error) {
        // Not a store in a shared temporary directory: anybody could have
        // planted a file or a link there. The rules live in memory until the
        // next start, and the broken file stays for the administrator; the
        // status tells the user that new rules will not last.
        whyNotSaved = error.what();
        logError("rule store failed, using a temporary one: " + auditEscaped(error.what()));
    }
    if (!rules) {
        try {
            rules = std::make_shared<RuleStore>(executor, RuleStore::Unsaved{whyNotSaved});
        } catch (const std::exception& error) {
            logError("no rule store could be opened, stopping: " + auditEscaped(error.what()));
            throw FilterContextError(std::string("No rule store could be opened: ") + error.what());
        }
    }
    auto history =
        std::make_shared<HistoryStore>(executor, options_.dataDirectory / "history.jsonl", historyLimits, time_);
    coordinator_ = std::make_shared<FilterCoordinator>(
        executor, runtime_, std::move(rules), std::move(history), prompter_,
        FilterCoordinator::Files{options_.dataDirectory / "settings.json", options_.dataDirectory / "unlock.json",
                                 options_.dataDirectory / "app-counts.json"},
        hardwareTag(), time_, MonotonicClock::bootID());
    booking_ = std::make_unique<CoordinatorBooking>(coordinator_);
}

FilterContext::~FilterContext() { *ending_ = true; }

double FilterContext::uptime() const { return time_->uptime(); }

void FilterContext::logError(const std::string& line) const {
    if (log_->isEnabled(orv::UnifiedLogType::error)) log_->write(orv::UnifiedLogType::error, line);
}

std::shared_ptr<orv::UnifiedLogger> FilterContext::logger(std::string_view category) const {
    return FilterLog::logger(category, *logBackend_);
}

uid_t FilterContext::trustedOwner() const {
    // A developer's filter runs as the developer and trusts their own file.
    return options_.devMode ? ::geteuid() : 0;
}

ManagedPolicy::Reading FilterContext::readProfile() {
    auto reading = ManagedPolicy::readPreferences(options_.managedPreferences.string(), trustedOwner());
    switch (reading.kind) {
        case ManagedPolicy::Reading::Kind::policy:
            if (keptBytes_ != reading.bytes) {
                try {
                    // 0600 in the 0700 data directory, replaced whole: only
                    // root can write it, and a start never reads half of it.
                    orv::writeFileAtomically(
                        keptProfile_,
                        std::string_view(reinterpret_cast<const char*>(reading.bytes.data()), reading.bytes.size()),
                        0600, 0700);
                    keptBytes_ = reading.bytes;
                } catch (const std::exception& error) {
                    logError(std::string("the copy of the profile could not be kept: ") + error.what());
                }
            }
            return ManagedPolicy::Reading::of(ManagedPolicy(reading.preferences));
        case ManagedPolicy::Reading::Kind::absent: {
            // Absent is said only where every folder on the way that is
            // there is one no one but root may write: the profile was
            // removed by whoever may install it, not moved away through a
            // folder anyone may write (that reads as untrusted). The
            // organisation's policy ends, now and after a restart.
            std::error_code error;
            if (keptBytes_ || std::filesystem::exists(keptProfile_, error)) {
                std::filesystem::remove(keptProfile_, error);
                if (error) logError("the copy of the removed profile could not be removed: " + error.message());
                else keptBytes_.reset();
            }
            return ManagedPolicy::Reading::absent();
        }
        case ManagedPolicy::Reading::Kind::unreadable: break;
    }
    return ManagedPolicy::Reading::unreadable(std::move(reading.reason));
}

std::optional<ManagedPolicy> FilterContext::keptProfile() const {
    // Held to the same checks as the profile itself: the copy counts only
    // where no one but root (the developer in development mode) can have
    // written it.
    auto kept = ManagedPolicy::readPreferences(keptProfile_.string(), trustedOwner());
    if (kept.kind == ManagedPolicy::Reading::Kind::unreadable)
        logError("the kept copy of the profile cannot be read: " + auditEscaped(kept.reason));
    if (kept.kind != ManagedPolicy::Reading::Kind::policy) return std::nullopt;
    return ManagedPolicy(kept.preferences);
}

std::string FilterContext::profileNotTakenIn(const std::string& reason, bool kept) const {
    return reason + (kept ? " The filter applies the organisation's profile as it last trusted it, from its copy in " +
                                keptProfile_.string() + "."
                          : " The filter applies no profile of the organisation.");
}

ManagedPolicy FilterContext::policyInForce() const {
    std::lock_guard guard(policyLock_);
    return policy_.current();
}

void FilterContext::start() {
    if (started_.exchange(true)) return;
    auto reading = readProfile();
    ManagedPolicy first = reading.kind == ManagedPolicy::Reading::Kind::policy ? reading.policy : ManagedPolicy();
    if (reading.kind == ManagedPolicy::Reading::Kind::unreadable) {
        // As a running filter keeps the policy in force, a start keeps the
        // one it last trusted.
        auto kept = keptProfile();
        if (kept) {
            first = std::move(*kept);
            logError("profile file cannot be read, starting with the copy of the profile last trusted: " +
                     auditEscaped(reading.reason));
        } else {
            logError("profile file cannot be read, starting without a profile: " + auditEscaped(reading.reason));
        }
        coordinator_->setProfileWarning(profileNotTakenIn(reading.reason, first.isConfigured));
    }
    {
        std::lock_guard guard(policyLock_);
        policy_ = PolicyInForce(first);
    }
    const auto waitedFrom = std::chrono::steady_clock::now();
    auto rulesIn = std::make_shared<std::promise<void>>();
    auto applied = std::make_shared<std::promise<void>>();
    auto rulesDecide = rulesIn->get_future();
    auto done = applied->get_future();
    asio::co_spawn(options_.executor, firstPolicy(std::move(first), rulesIn, applied), asio::detached);
    // Indexing the rules and taking in a profile's settings take only work,
    // however long the list or busy the machine. Cutting a full history to
    // a profile's retention goes on by itself if it is slow.
    rulesDecide.wait();
    done.wait_until(waitedFrom + options_.firstPolicyWait);
    asio::co_spawn(options_.executor, upkeepLoop(), asio::detached);
}

asio::awaitable<void> FilterContext::firstPolicy(ManagedPolicy policy, std::shared_ptr<std::promise<void>> rulesIn,
                                                 std::shared_ptr<std::promise<void>> applied) {
    bool rulesTold = false;
    try {
        co_await coordinator_->setSessionRuleHandler([this](std::int32_t pid) { watchExit(pid); });
        NoticeSender* notices = &notices_;
        co_await coordinator_->setNoticeHandler([notices](const BlockNotice& notice) { notices->send(notice); });
        co_await coordinator_->setAuditHandler(AuditLog(logger(FilterLog::audit)));
        co_await coordinator_->refreshRules();
        co_await coordinator_->takeInManagedPolicy(std::move(policy));
        rulesTold = true;
        rulesIn->set_value();
        co_await coordinator_->applyHistoryRetention();
        co_await coordinator_->tick();
    } catch (const std::exception& error) {
        logError(std::string("the first policy could not be applied: ") + error.what());
    }
    if (!rulesTold) rulesIn->set_value();
    applied->set_value();
}

void FilterContext::watchExit(pid_t pid) { watchers_.watch(pid); }

void FilterContext::keepInPlace(std::weak_ptr<FlowSource> source) {
    std::lock_guard guard(sourceLock_);
    source_ = std::move(source);
}

void FilterContext::keepSourceInPlace() {
    std::shared_ptr<FlowSource> source;
    {
        std::lock_guard guard(sourceLock_);
        source = source_.lock();
    }
    if (!source) return;
    // Until the rules are back no flow is filtered: that is worth an error
    // line each time, and a failure to put them back once a minute.
    try {
        if (auto done = source->reinstallIfRemoved()) logError(*done);
    } catch (const std::exception& error) {
        if (sourceLog_.allow(uptime())) logError(error.what());
    }
}

asio::awaitable<void> FilterContext::upkeep() {
    co_await coordinator_->flush();
    noteHistory(co_await coordinator_->historyFailure());
    co_await coordinator_->tick();
    keepSourceInPlace();
    // The packages stand for code signatures here: a program installed
    // since the last pass is recognised as the system's from now on.
    inspector_->refreshPackages();
    auto reading = readProfile();
    std::optional<ManagedPolicy> changed;
    bool configured = false;
    {
        std::lock_guard guard(policyLock_);
        switch (policy_.consider(reading)) {
            case PolicyInForce::Change::none: break;
            case PolicyInForce::Change::changed: changed = policy_.current(); break;
            case PolicyInForce::Change::unreadable:
                logError("profile file cannot be read; the policy in force stays: " + auditEscaped(reading.reason));
                break;
        }
        configured = policy_.current().isConfigured;
    }
    // The status says why the file is not taken in for as long as it is not.
    if (reading.kind == ManagedPolicy::Reading::Kind::unreadable)
        coordinator_->setProfileWarning(profileNotTakenIn(reading.reason, configured));
    else
        coordinator_->setProfileWarning(std::nullopt);
    if (changed) co_await coordinator_->applyManagedPolicy(std::move(*changed));
}

void FilterContext::noteHistory(const std::optional<FilterCoordinator::HistoryFailure>& failure) {
    if (!failure) {
        if (historyFailing_) log_->write(orv::UnifiedLogType::defaultType, "history is written again");
        historyFailing_ = false;
        return;
    }
    historyFailing_ = true;
    // A full disk stays full for a while: a line a minute says so without
    // filling what room is left with the same line every pass.
    if (!historyLog_.allow(uptime())) return;
    std::string line = describe(*failure);
    if (const auto left = historyLog_.suppressed(); left > 0) {
        line += "; " + std::to_string(left) + (left == 1 ? " like line" : " like lines") + " left out";
        historyLog_.resetSuppressed();
    }
    logError(line);
}

asio::awaitable<void> FilterContext::upkeepLoop() {
    // Copies: after the context has gone the loop touches nothing of it.
    const auto ending = ending_;
    const auto time = time_;
    for (;;) {
        try {
            co_await time->sleep(static_cast<double>(upkeepInterval.count()));
        } catch (const std::exception&) {
            // A wait that failed only brings the pass forward.
        }
        if (*ending) co_return;
        try {
            co_await upkeep();
        } catch (const std::exception& error) {
            logError(std::string("upkeep failed: ") + error.what());
        }
    }
}

} // namespace tervanquil
