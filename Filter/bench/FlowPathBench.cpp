#include "Filter/FilterContext.hpp"
#include "Filter/FilterDataProvider.hpp"
#include "BenchData.hpp"

#include <TervanquilCore/Model/JSONCoding.hpp>
#include <TervanquilCore/Model/JSONWriter.hpp>
#include <TervanquilCore/Records/HistoryStore.hpp>

#include <OrvCore/FileIO.hpp>

#include <benchmark/benchmark.h>

#include "Filter/ProcessInspector.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

// The daemon's own work for one new flow, without the kernel: the provider
// is handed flows of this process as the netfilter source hands them over
// (an audit token, the remote address and the name its DNS answer gave),
// decides each from 10, 1,000 or 100,000 rules and books it, through the
// coordinator, into a history that is empty or at its 200,000-record cap.
// The time per flow is the daemon's share of a connect()'s added latency;
// run under `valgrind --tool=callgrind` it gives repeatable instruction
// counts of the flow path. The memory benchmark reports the resident size
// before and after 100,000 flows at the cap. Needs no root.
namespace {

using namespace tervanquil;

constexpr std::int64_t historyCap = 200000;
constexpr int flowsPerBatch = 32; // flows the netfilter source answers before it says so

double residentMB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// This process's executable as the process inspector reads it, through
// the process's directory (under valgrind that is the tool's, while a
// readlink of /proc/self/exe is answered with the program's).
std::string ownExecutable() {
    const int directory = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char path[4096];
    const ssize_t length = ::readlinkat(directory, "exe", path, sizeof path);
    ::close(directory);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Holds nothing: every flow here is decided at once.
class NoSource final : public FlowSource {
public:
    void start(FlowHandler&) override {}
    void stop() override {}
    void resume(const UUID&, Verdict) override {}
};

// The daemon's engine on a scratch directory, run by threads of its own.
struct Engine {
    std::filesystem::path scratch;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::unique_ptr<FilterContext> context;
    NoSource source;
    std::unique_ptr<FilterDataProvider> provider;
    // As the source's attribution gives it, once per process.
    const std::optional<AuditToken> token = AuditToken::of(::getpid());

    Engine(std::int64_t rules, bool fullHistory) {
        char pattern[] = "/tmp/tervanquil-flowpath-XXXXXX";
        scratch = ::mkdtemp(pattern);
        const auto data = scratch / "data";
        std::filesystem::create_directories(data);
        ::chmod(data.c_str(), 0700);
        const std::string executable = ownExecutable();
        // Every fifth rule the organisation's, as a managed block list is.
        const auto list = benchmarks::ruleList(rules, executable, 9000, 5);
        orv::writeFileAtomically(data / "rules.json", JSONWriter::compactSorted().write(toJson(list)));
        if (fullHistory) benchmarks::writeHistory(data / "history.jsonl", historyCap);

        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        FilterContext::Options options;
        options.dataDirectory = data;
        options.managedPreferences = scratch / "none.plist";
        options.devMode = true;
        options.executor = io.get_executor();
        context = std::make_unique<FilterContext>(options);
        context->start();
        asio::co_spawn(io, context->coordinator().setMode(FilterMode::ask()), asio::use_future).get();
        provider = std::make_unique<FilterDataProvider>(context->runtime(), context->inspector(), context->capture(),
                                                        context->booking(), source, context->executor(),
                                                        context->time());
    }

    ~Engine() {
        provider->waitForBookings(std::chrono::seconds(30));
        asio::co_spawn(io, context->coordinator().flush(), asio::use_future).wait_for(std::chrono::seconds(30));
        provider.reset();
        context.reset();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        std::filesystem::remove_all(scratch);
    }

    // A new flow of this process to the server, as the source describes it.
    NewFlow flow(int n) const {
        NewFlow flow;
        flow.id = UUID::random();
        flow.token = token;
        flow.uid = ::getuid();
        flow.protocol = 6;
        flow.remoteHostName = "server.example";
        flow.remote = FlowEndpoint{FlowEndpoint::Kind::address, "192.0.2.10", 9000};
        flow.local = FlowEndpoint{FlowEndpoint::Kind::address, "192.0.2.1", static_cast<std::uint16_t>(32768 + n % 28000)};
        return flow;
    }
};

void BM_FlowPath(benchmark::State& state) {
    Engine engine(state.range(0), state.range(1) != 0);
    int n = 0;
    std::int64_t undecided = 0;
    for (auto _ : state) {
        if (engine.provider->newFlow(engine.flow(n)).kind != NewFlowVerdict::Kind::allow) ++undecided;
        if (++n % flowsPerBatch == 0) engine.provider->verdictsSent();
    }
    engine.provider->verdictsSent();
    state.SetItemsProcessed(state.iterations());
    // Every flow here is allowed by its rule; anything else measures the wrong path.
    state.counters["not_allowed"] = static_cast<double>(undecided);
}
BENCHMARK(BM_FlowPath)
    ->ArgNames({"rules", "full_history"})
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The resident memory over 100,000 flows into a history at its cap, as the
// daemon benchmark's goal puts it: flat within 10 %.
void BM_FlowPathMemoryAtTheCap(benchmark::State& state) {
    Engine engine(100000, true);
    // A first round brings every cache and buffer to its working size.
    for (int n = 0; n < 20000; ++n) {
        engine.provider->newFlow(engine.flow(n));
        if (n % flowsPerBatch == 0) engine.provider->verdictsSent();
    }
    engine.provider->waitForBookings(std::chrono::seconds(30));
    const double before = residentMB();
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.provider->newFlow(engine.flow(n)));
        if (++n % flowsPerBatch == 0) engine.provider->verdictsSent();
    }
    engine.provider->waitForBookings(std::chrono::seconds(30));
    const double after = residentMB();
    state.counters["rss_before_MB"] = before;
    state.counters["rss_after_MB"] = after;
    state.counters["rss_growth_pct"] = before > 0 ? (after - before) / before * 100 : 0;
}
BENCHMARK(BM_FlowPathMemoryAtTheCap)->Iterations(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

// The process inspector's share of a new process's first flow, from a
// token as the netfilter source gives it: with the file the process runs
// (the BPF program's record) of a program seen before, one stat() of its
// path; with the file of a program never seen (a fresh inspector each
// time), what its first connection costs; without the file, as before the
// program recorded files, /proc read for every new process. Each flow
// names another of 32 running processes, and but for the program seen
// before each is new to the inspector. The ratio in one run is
// the figure to read; the daemon benchmark's process-per-connection case
// gives the whole connection's.
void BM_NewProcessIdentity(benchmark::State& state) {
    const bool knownFile = state.range(0) == 1;
    const bool recordedFile = state.range(0) >= 1;
    const auto packages = std::make_shared<PackageIndex>(
        PackageIndex::build("/var/lib/dpkg/info", PackageIndex::mergedUsrAliases()));
    const std::filesystem::path sleep = std::filesystem::canonical("/bin/sleep");
    struct stat file {};
    ::stat(sleep.c_str(), &file);
    std::vector<pid_t> children;
    std::vector<AuditToken> tokens;
    for (int i = 0; i < 32; ++i) {
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>(sleep.c_str()), const_cast<char*>("60"), nullptr};
        if (::posix_spawn(&pid, sleep.c_str(), nullptr, nullptr, argv, environ) != 0) break;
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        // posix_spawn returns once the child runs sleep.
        const auto started = processStartTime(pid);
        if (!started) continue;
        tokens.push_back(recordedFile ? AuditToken::make(pid, *started, ExecutableId::of(file), ::getpid(),
                                                      *processStartTime(::getpid()))
                                   : AuditToken::make(pid, *started));
    }
    ProcessInspector learnt(packages);
    if (!tokens.empty()) learnt.identity(tokens.front());
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& token = tokens[next++ % tokens.size()];
        if (knownFile) {
            benchmark::DoNotOptimize(learnt.identity(token));
        } else {
            ProcessInspector fresh(packages);
            benchmark::DoNotOptimize(fresh.identity(token));
        }
    }
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    state.SetLabel(knownFile      ? "a program seen before, by its file"
                   : recordedFile ? "a program never seen, by its file"
                                  : "from /proc");
}
BENCHMARK(BM_NewProcessIdentity)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
