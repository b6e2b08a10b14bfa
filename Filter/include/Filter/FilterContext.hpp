#pragma once

#include "Filter/CaptureControl.hpp"
#include "Filter/ExitWatcher.hpp"
#include "Filter/FlowBooking.hpp"
#include "Filter/FlowSource.hpp"
#include "Filter/PolicyInForce.hpp"
#include "Filter/ProcessInspector.hpp"
#include "Filter/NoticeSender.hpp"
#include "Filter/XPCPrompter.hpp"

#include <OrvCore/RateLimit.hpp>
#include <OrvCore/TimeSource.hpp>
#include <OrvCore/UnifiedLog.hpp>
#include <TervanquilCore/Engine/FilterCoordinator.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tervanquil {

// The context cannot be built: not even a rule store held in memory could
// be made. what() names the cause.
class FilterContextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The filter process's one shared object: it builds the engine with its
// stores, holds what the flow path and the inter-process service share (the
// decision state, the process inspector, the prompter and notice sender, the
// capture slot, the version) and keeps the managed policy current.
//
// The program makes one; tests make their own, each on its own directory.
class FilterContext {
public:
    struct Options {
        // Where the filter keeps its files; created on demand.
        std::filesystem::path dataDirectory = "/var/lib/tervanquil";
        std::filesystem::path managedPreferences = std::string(ManagedPolicy::preferencesPath);
        // Development mode: the managed-preferences file counts when it
        // belongs to this process's user instead of root.
        bool devMode = false;
        // Runs the engine, the booking tasks and the upkeep loop; it must
        // run on threads of its own, since start() waits for it.
        asio::any_io_executor executor;

        // Test hooks; empty means the real thing.
        std::shared_ptr<orv::UnifiedLogBackend> logBackend;  // journald
        // Every clock and wait of the filter: dates, the uptime of unlocks
        // and notices, the prompt time-out, the prompter's looks, the
        // upkeep's 5 seconds.
        std::shared_ptr<orv::TimeSource> time;               // the system's clocks
        std::shared_ptr<const PackageIndex> packages;        // this machine's dpkg database
        // How long start() waits for a profile to be applied.
        std::chrono::milliseconds firstPolicyWait = std::chrono::seconds(3);
    };

    static constexpr std::chrono::seconds upkeepInterval{5};

    // Builds the stores and the engine; touches no flow. A rules file that
    // cannot be opened is replaced by a store held only in memory, with one
    // error line in "context". Throws FilterContextError when even that fails.
    explicit FilterContext(Options options);
    ~FilterContext();
    FilterContext(const FilterContext&) = delete;
    FilterContext& operator=(const FilterContext&) = delete;

    // Reads the managed policy and applies it, then starts the upkeep loop
    // and returns. Once only. It returns once the rules and the profile's
    // settings decide flows, however long that takes: until then a flow
    // would be decided without them, allowed by a block list that denies
    // it. For what a profile does beyond that (cutting the history to its
    // retention) it waits at most `firstPolicyWait`.
    void start();

    // Watches a process with rules that last until it quits; its exit
    // removes them. The coordinator's session-rule handler.
    void watchExit(pid_t pid);

    // Has the upkeep put back, and log, what another program takes out of
    // the source's hold on the traffic (its firewall rules). The source
    // may go at any time; then the upkeep leaves it alone.
    void keepInPlace(std::weak_ptr<FlowSource> source);

    // One upkeep pass: flush the buffered records and counters (logging a
    // history that cannot be written), tick the coordinator, put back the
    // flow source's rules if they were removed, re-read dpkg's database if
    // a package came or went, and read the managed preferences again,
    // applying them only when they changed. The loop runs one every 5
    // seconds.
    asio::awaitable<void> upkeep();

    const Options& options() const { return options_; }
    // The one time source, for what the context's users build themselves
    // (the flow path's dates).
    const std::shared_ptr<orv::TimeSource>& time() const { return time_; }
    const asio::any_io_executor& executor() const { return options_.executor; }
    FilterRuntime& runtime() { return *runtime_; }
    ProcessInspector& inspector() { return *inspector_; }
    XPCPrompter& prompter() { return *prompter_; }
    NoticeSender& notices() { return notices_; }
    FilterCoordinator& coordinator() { return *coordinator_; }
    CaptureControl& capture() { return capture_; }
    // Forwards the flow path's work to the coordinator.
    FlowBooking& booking() { return *booking_; }
    // The build number, as the service reports it in its status.
    const std::string& version() const { return version_; }
    // A logger of the filter's subsystem on the context's log backend.
    std::shared_ptr<orv::UnifiedLogger> logger(std::string_view category) const;
    // Processes watched for rules that last until they quit.
    std::size_t watchedProcesses() const { return watchers_.count(); }
    // The policy the upkeep loop compares new readings against.
    ManagedPolicy policyInForce() const;

private:
    class CoordinatorBooking;

    uid_t trustedOwner() const;
    // Reads the managed preferences, and keeps a copy of a trusted profile
    // (or drops the copy once the profile is gone); see keptProfile().
    ManagedPolicy::Reading readProfile();
    // The last profile the filter trusted, as it read it: what a start
    // applies while the profile on disk cannot count (its folder made
    // writable by others, say), so that a restart does not end the
    // organisation's policy. Nothing when there is no copy.
    std::optional<ManagedPolicy> keptProfile() const;
    // What the status says of a profile on disk that does not count.
    std::string profileNotTakenIn(const std::string& reason, bool kept) const;
    asio::awaitable<void> firstPolicy(ManagedPolicy policy, std::shared_ptr<std::promise<void>> rulesIn,
                                      std::shared_ptr<std::promise<void>> applied);
    asio::awaitable<void> upkeepLoop();

    void logError(const std::string& line) const;
    // Logs a failing history, rate-limited, and its recovery once.
    void noteHistory(const std::optional<FilterCoordinator::HistoryFailure>& failure);
    void keepSourceInPlace();
    double uptime() const;

    const Options options_;
    const std::shared_ptr<orv::TimeSource> time_;
    const std::shared_ptr<orv::UnifiedLogBackend> logBackend_;
    const std::shared_ptr<orv::UnifiedLogger> log_;
    const std::shared_ptr<FilterRuntime> runtime_;
    const std::unique_ptr<ProcessInspector> inspector_;
    const std::shared_ptr<XPCPrompter> prompter_;
    NoticeSender notices_;
    std::shared_ptr<FilterCoordinator> coordinator_;
    CaptureControl capture_;
    const std::string version_;
    ExitWatcher watchers_;
    std::unique_ptr<FlowBooking> booking_;
    // "managed-profile.plist" in the data directory, and the bytes it holds
    // as far as this run knows (the upkeep's own).
    const std::filesystem::path keptProfile_;
    std::optional<Bytes> keptBytes_;
    mutable std::mutex policyLock_; // the upkeep loop writes, status readers read
    PolicyInForce policy_{ManagedPolicy()};
    std::atomic<bool> started_{false};
    // The upkeep's own: passes run one at a time.
    orv::RateLimit historyLog_{1, 60};
    bool historyFailing_ = false;
    orv::RateLimit sourceLog_{1, 60};
    mutable std::mutex sourceLock_; // keepInPlace() against the upkeep
    std::weak_ptr<FlowSource> source_;
    // Set when the context goes: the loop ends at its next wake-up.
    std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tervanquil
