// tervanquil-filter: the daemon that decides every new outbound connection
// of this machine, or, with --simulate, the connections of a flow file.

#include "Filter/DaemonArguments.hpp"
#include "Filter/DataDirectory.hpp"
#include "Filter/FilterContext.hpp"
#include "Filter/FilterDataProvider.hpp"
#include "Filter/FilterLog.hpp"
#include "Filter/FilterShutdown.hpp"
#include "Filter/FilterXPCService.hpp"
#include "Filter/Netfilter/NetfilterFlowSource.hpp"
#include "Filter/Netfilter/SocketIndex.hpp"
#include "Filter/Netfilter/SocketOwnerTracker.hpp"
#include "Filter/Netfilter/SubordinateUids.hpp"
#include "Filter/PrintingBooking.hpp"
#include "Filter/SimulatedFlowSource.hpp"

#include <OrvCore/AppIdentity.hpp>
#include <OrvCore/ServiceManager.hpp>
#include <PlatformKit/SocketLocation.hpp>
#include <TervanquilCore/Base/SystemUsers.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tervanquil {
namespace {

// The one program that may connect outside development mode.
constexpr std::string_view installedApplication = TERVANQUIL_INSTALLED_APPLICATION;

// From SIGTERM to the last flush: well inside the 2 seconds a stop may take,
// with room for the threads and the process to end.
constexpr std::chrono::milliseconds stopLimit{1500};

bool devModeFromEnvironment() {
    const char* value = std::getenv("TERVANQUIL_DEV");
    return value && std::string_view(value) == "1";
}

// In development mode the filter's own lines also go to standard error, so
// a developer sees them without reading the journal.
class DevelopmentLogBackend final : public orv::UnifiedLogBackend {
public:
    explicit DevelopmentLogBackend(std::shared_ptr<orv::UnifiedLogBackend> journal) : journal_(std::move(journal)) {}

    std::shared_ptr<orv::UnifiedLogger> makeLogger(const std::string& subsystem, const std::string& category) override {
        return std::make_shared<Logger>(journal_->makeLogger(subsystem, category), category);
    }

private:
    class Logger final : public orv::UnifiedLogger {
    public:
        Logger(std::shared_ptr<orv::UnifiedLogger> journal, std::string category)
            : journal_(std::move(journal)), category_(std::move(category)) {}
        bool isEnabled(orv::UnifiedLogType type) const override {
            return shownHere(type) || journal_->isEnabled(type);
        }
        void write(orv::UnifiedLogType type, std::string_view message) override {
            if (journal_->isEnabled(type)) journal_->write(type, message);
            if (shownHere(type)) std::cerr << "tervanquil-filter [" << category_ << "] " << message << std::endl;
        }

    private:
        static bool shownHere(orv::UnifiedLogType type) {
            return type == orv::UnifiedLogType::error || type == orv::UnifiedLogType::defaultType;
        }
        const std::shared_ptr<orv::UnifiedLogger> journal_;
        const std::string category_;
    };

    const std::shared_ptr<orv::UnifiedLogBackend> journal_;
};

// Each peer's uid as the service counts it: a user's subordinate uids are
// that user's, as the flow guard counts them, from the same table.
std::function<uid_t(uid_t)> accountOfPeer(std::shared_ptr<netfilter::SubordinateUids> accounts) {
    return [accounts = std::move(accounts)](uid_t uid) { return static_cast<uid_t>(accounts->accountOf(uid)); };
}

// The inter-process service that the application and `tervanquil --cli`
// talk to, listening but not yet answering. Outside development mode only
// the installed application may connect.
std::shared_ptr<FilterXPCService> listenForTheApplication(asio::any_io_executor executor,
                                                          const std::filesystem::path& socketPath,
                                                          std::shared_ptr<orv::UnifiedLogger> log, bool devMode,
                                                          std::shared_ptr<netfilter::SubordinateUids> accounts) {
    FilterServiceOptions options{.socketPath = socketPath,
                                 .peerPolicy = platformkit::PeerPolicy::forService(installedApplication, devMode),
                                 .devMode = devMode,
                                 .isAdministrator =
                                     [accounts](uid_t uid) { return accounts->isAdministrator(uid); },
                                 .mayRegister = {},
                                 .processID = {},
                                 .log = std::move(log),
                                 .sessionManagerRuns = {},
                                 .countAs = accountOfPeer(std::move(accounts))};
    auto service = std::make_shared<FilterXPCService>(std::move(executor), std::move(options));
    service->listen();
    return service;
}

// The socket directory the application looks in: the system's, or in
// development mode the one TERVANQUIL_SOCKET_DIR names.
std::filesystem::path socketDirectory(bool devMode) {
    if (devMode) {
        if (const char* directory = std::getenv("TERVANQUIL_SOCKET_DIR"); directory && directory[0] == '/') {
            return directory;
        }
    }
    return std::filesystem::path(platformkit::SocketLocation::systemDirectory);
}

int fail(const std::string& message) {
    std::cerr << "tervanquil-filter: " << message << std::endl;
    return 1;
}

int run(const DaemonArguments& arguments) {
    std::vector<SimulatedFlow> simulated;
    if (arguments.simulate) {
        try {
            simulated = readFlowFile(*arguments.simulate);
        } catch (const FlowSourceError& error) {
            return fail(error.what()); // it names the file already
        }
    } else if (::geteuid() != 0) {
        return fail("filtering this machine's connections needs root; run it as root, or try it without root "
                    "with --simulate FILE");
    }

    // Every thread started from here on inherits the mask, so the signals
    // reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Hang-ups are ignored from the first instruction of main(). A
    // simulation belongs to its terminal and stops with it, in order: a
    // blocked signal reaches sigwait() though its disposition ignores it.
    if (arguments.simulate) sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    DataDirectory::restrictCreationMask();
    if (const auto problem = DataDirectory::problem(arguments.dataDirectory, ::geteuid())) return fail(*problem);
    // A filter started by mistake on a folder another one serves (a
    // simulation started as root without --data-dir while the service runs)
    // would book its flows into that one's history, its rule changes would go
    // at that one's next write, and it would take that one's writes in
    // progress for leftovers: it ends before it touches anything there.
    const auto serving = DataDirectory::serve(arguments.dataDirectory);
    if (serving == DataDirectory::Serving::servedByAnother) {
        fail("another filter serves the data folder " + arguments.dataDirectory.string() +
             " already; stop it, or give this one a folder of its own with --data-dir");
        return DaemonArguments::dataFolderServedStatus;
    }
    DataDirectory::restrictPermissions(arguments.dataDirectory);
    if (serving == DataDirectory::Serving::served) DataDirectory::removeStaleTemporaries(arguments.dataDirectory);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] {
            // Named, so a look at the daemon's threads tells which woke.
            ::pthread_setname_np(::pthread_self(), "tvq-tasks");
            io.run();
        });
    }
    auto stopThreads = [&] {
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    };

    FilterContext::Options options;
    options.dataDirectory = arguments.dataDirectory;
    if (arguments.managedPreferences) options.managedPreferences = *arguments.managedPreferences;
    options.devMode = arguments.devMode;
    options.executor = io.get_executor();
    // Where no journal listens (a container, a machine without systemd), every
    // line goes to standard error instead, as the README promises.
    if (arguments.devMode && orv::journalAvailable()) {
        options.logBackend = std::make_shared<DevelopmentLogBackend>(orv::journalLogBackend());
    } else {
        options.logBackend = orv::journalOrStandardErrorBackend();
    }

    // Who counts as whom, for the service and the flow source: one table,
    // rebuilt on a thread of its own, never on theirs.
    // Who is an administrator too: asked for every connection and every
    // call that needs one, it is answered from memory, never by a scan of
    // the users file on the service's strand.
    const auto accounts = std::make_shared<netfilter::SubordinateUids>();
    accounts->findAdministrators([] {
        const auto found = SystemUsers::administrators();
        return std::vector<std::uint32_t>(found.begin(), found.end());
    });
    accounts->watch();

    // The socket is open before the context is built, which takes a while
    // (stores, package index, the first policy): an application that
    // connects meanwhile waits for its answers instead of being refused.
    std::shared_ptr<FilterXPCService> service;
    try {
        service = listenForTheApplication(
            io.get_executor(),
            platformkit::SocketLocation::path(TervanquilIPC::machService(orv::AppIdentity::appBuild()),
                                              socketDirectory(arguments.devMode)),
            FilterLog::logger(FilterLog::ipc, *options.logBackend), arguments.devMode, accounts);
    } catch (const std::exception& error) {
        if (!arguments.devMode) {
            stopThreads();
            return fail(std::string("the service cannot start: ") + error.what());
        }
        // A developer still sees the decisions; the application cannot
        // connect until TERVANQUIL_SOCKET_DIR names a directory of theirs.
        std::cerr << "tervanquil-filter: the service cannot start, running without it: " << error.what()
                  << std::endl;
    }
    const auto stopService = [&service] {
        if (service) service->stop();
    };

    std::unique_ptr<FilterContext> context;
    const auto flowLog = FilterLog::logger(FilterLog::flow, *options.logBackend);
    std::shared_ptr<netfilter::NetfilterFlowSource> netfilterSource;
    // The BPF program is loaded while the rules are read: neither needs
    // the other. Nothing reaches the source before it starts, below.
    std::future<void> attributionPrepared;
    if (!arguments.simulate) {
        // One clock for the context and the source.
        options.time = orv::systemTime();
        netfilter::NetfilterFlowSource::Options sourceOptions;
        sourceOptions.promptTimeout = [&context] { return context->runtime().policy().timeout; };
        sourceOptions.fallback = [&context] { return context->runtime().policy().fallback; };
        sourceOptions.decisionGeneration = [&context] { return context->runtime().generation(); };
        sourceOptions.time = options.time;
        sourceOptions.log = flowLog;
        sourceOptions.accounts = accounts;
        netfilterSource = std::make_shared<netfilter::NetfilterFlowSource>(std::move(sourceOptions));
        // Then the firewall rules go in, while the rules of the filter are
        // still read and indexed: from there on a new flow waits in the
        // queue for the filter instead of leaving unseen.
        attributionPrepared = std::async(std::launch::async, [source = netfilterSource.get()] {
            source->prepareAttribution();
            source->install();
        });
    }
    try {
        context = std::make_unique<FilterContext>(options);
    } catch (const FilterContextError& error) {
        stopService();
        stopThreads();
        return fail(error.what());
    }
    context->start();
    if (service) {
        service->start(FilterServiceParts{context->coordinator(), context->prompter(), context->notices(),
                                          context->capture(), context->version()});
    }

    std::mutex printing;
    PrintingBooking printed(context->booking(), [&printing](const std::string& line) {
        std::lock_guard guard(printing);
        std::cout << line << std::endl;
    });

    std::shared_ptr<FlowSource> source;
    if (arguments.simulate) {
        source = std::make_shared<SimulatedFlowSource>(std::move(simulated));
    } else {
        source = netfilterSource;
    }
    FlowBooking& booking = arguments.simulate ? static_cast<FlowBooking&>(printed) : context->booking();
    auto provider = std::make_unique<FilterDataProvider>(context->runtime(), context->inspector(), context->capture(),
                                                         booking, *source, context->executor(), context->time(),
                                                         flowLog);
    try {
        if (attributionPrepared.valid()) attributionPrepared.get();
        source->start(*provider);
    } catch (const FlowSourceError& error) {
        stopService();
        stopThreads();
        return fail(std::string("the flow source cannot start: ") + error.what());
    }
    if (netfilterSource) {
        std::vector<std::string> warnings;
        if (!netfilterSource->socketMatchProblem().empty()) warnings.push_back(netfilterSource->socketMatchProblem());
        // Without the BPF program a flow's program is found in /proc, where
        // other users' processes are closed to a filter without the rights
        // its unit grants: whoever reads the status learns that those flows
        // are nobody's known program.
        const auto* attribution = netfilterSource->attribution();
        if (attribution && !attribution->usesBpf()) {
            if (const auto why = netfilter::SocketIndex::whyOtherUsersAreHidden(); !why.empty())
                warnings.push_back("The filter cannot name other users' programs: without its BPF program it finds "
                                   "them in /proc, and " + why +
                                   "; their connections are booked for an unknown program and get what the mode "
                                   "gives a program that cannot be known");
        }
        if (!warnings.empty()) context->coordinator().setSourceWarnings(std::move(warnings));
        // Flows dropped unasked are booked nowhere: the status counts the
        // packets of flows not yet decided that were dropped, those this
        // filter dropped because their user had its share waiting, past a
        // waiting flow's room or from a socket it could not tell, and those
        // the kernel dropped because the queue was full. A program that sends
        // its packet again is counted again: no flow is kept to tell them
        // apart.
        context->coordinator().countFlowsDroppedUnasked(
            [counted = std::weak_ptr<netfilter::NetfilterFlowSource>(netfilterSource)]() -> std::int64_t {
                const auto source = counted.lock();
                return source ? static_cast<std::int64_t>(source->flowsOverHeldShare() +
                                                          source->packetsDroppedUndecided() +
                                                          source->flowsDroppedByKernel())
                              : 0;
            });
    }
    // Another program that flushes the firewall would turn filtering off.
    context->keepInPlace(source);
    // Our rules have replaced any that an earlier filter left when it was
    // killed, so nothing names what it pinned any more.
    if (netfilterSource) {
        for (const auto& left : netfilter::SocketOwnerTracker::clearLeftovers())
            flowLog->write(orv::UnifiedLogType::defaultType,
                           "removed what a filter that ended without its clean-up left: " + left.string());
    }
    // The rules are in and flows are decided: a unit ordered before the
    // network (Type=notify) lets the network come up only now.
    orv::ServiceManager::notify("READY=1");

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }

    orv::ServiceManager::notify("STOPPING=1");
    context->keepInPlace({});
    // Before the service goes: a question the application still shows ends
    // with the fallback rather than with the application's absence.
    const ShutdownOutcome stopped =
        stopFiltering(context->coordinator(), *source, *provider, context->executor(), stopLimit);
    stopService();
    if (!stopped.complete()) {
        std::string steps;
        for (const auto& step : stopped.unfinished) steps += (steps.empty() ? "" : ", ") + step;
        flowLog->write(orv::UnifiedLogType::error, "the filter stopped before these were done: " + steps +
                                                       "; decisions not yet in the history are lost");
    }
    // The log tells when the filter ended, as it tells when it began: what
    // came between is the time its decisions cover.
    const char* const name = ::sigabbrev_np(signal);
    flowLog->write(orv::UnifiedLogType::defaultType,
                   std::string("the filter stopped (SIG") + (name ? name : std::to_string(signal).c_str()) + ")");
    stopThreads();
    // Its tasks will not run again: waiting for them would only hold up the
    // stop. Nothing touches it any more.
    if (!stopped.complete()) (void)provider.release();
    return 0;
}

} // namespace
} // namespace tervanquil

int main(int argc, char** argv) {
    // A filter started by hand in the background outlives the terminal it
    // was started from, also one that closes as soon as the command returns:
    // a hang-up while it starts would end it unseen, before its first log
    // line, and later one would end it with its rules and pins left behind.
    ::signal(SIGHUP, SIG_IGN);
    const std::string_view only = argc == 2 ? argv[1] : "";
    if (only == "--help" || only == "--version") {
        if (only == "--help") std::cout << tervanquil::DaemonArguments::usage << "\n" << tervanquil::DaemonArguments::help << std::endl;
        else std::cout << "tervanquil-filter " << orv::AppIdentity::appVersion() << " (build "
                       << orv::AppIdentity::appBuild() << ")" << std::endl;
        return std::cout ? 0 : 1;
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    std::string problem;
    const auto arguments = tervanquil::DaemonArguments::parse(words, tervanquil::devModeFromEnvironment(), &problem);
    if (!arguments) {
        std::cerr << "tervanquil-filter: " << problem << "\n" << tervanquil::DaemonArguments::usage << std::endl;
        return 2;
    }
    // A fixed threshold: glibc otherwise raises it each time a large block
    // is freed, and from then on the history's prune buffers (megabytes,
    // every few thousand records at the cap) come from the heap and stay
    // resident, so the daemon's memory grew with every prune.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // One heap for every thread: a record is made on the reader's thread and
    // freed on the booking one, and with a heap per thread each kept its own
    // freed pages, 4 MB more after 100,000 flows at the history's cap. The
    // flow path allocates little, so sharing the lock costs it nothing seen.
    ::mallopt(M_ARENA_MAX, 1);
    return tervanquil::run(*arguments);
}
