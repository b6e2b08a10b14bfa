#include "Filter/FilterContext.hpp"
#include "Filter/FilterDataProvider.hpp"
#include "Filter/Netfilter/HostNameCache.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Filter/Netfilter/NetfilterFlowSource.hpp"
#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/RuleInstaller.hpp"

#include "../tests/Netfilter/NamespaceFixture.hpp"
#include "TimedConnect.hpp"
#include "TrivialQueue.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>

// What interception adds to a TCP connect() over a veth pair between two
// namespaces of the benchmark's own: nothing in the way, a trivial reader
// that allows every queued packet, and the flow source with process
// attribution and host names handing its flows to the daemon's own flow
// path: the runtime decides each by a rule for this executable and the
// coordinator books it into a history of the benchmark's own; once with the
// BPF attribution and once with the socket index over /proc that the daemon
// falls back to without it. The latency of one connect() at a time,
// and the rate of connections with several client threads. Needs root;
// skipped otherwise. On a busy machine, compare runs with
// --benchmark_repetitions=5 and their medians.
namespace {

using namespace tervanquil;
using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

constexpr std::uint16_t serverPort = 9000;

// The flow source with the BPF attribution, or with the fallback that the
// daemon uses where the program cannot run (the socket index over /proc).
enum class Setup { none, trivialQueue, flowSource, flowSourceWithoutBpf };

// The daemon's engine and flow path without its process: a context on a
// scratch directory run by threads of its own, with one rule that allows
// this executable's connections to the server.
struct Engine {
    ScratchDirectory scratch;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::unique_ptr<FilterContext> context;
    std::unique_ptr<FilterDataProvider> provider;

    Engine() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        FilterContext::Options options;
        options.dataDirectory = scratch.path / "data";
        options.managedPreferences = scratch.path / "none.plist";
        options.devMode = true;
        options.executor = io.get_executor();
        context = std::make_unique<FilterContext>(options);
        context->start();
        Rule rule;
        rule.id = UUID::random();
        rule.app = AppMatch::path(std::filesystem::canonical("/proc/self/exe").string());
        rule.port = serverPort;
        rule.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        asio::co_spawn(io, context->coordinator().setMode(FilterMode::ask()), asio::use_future).get();
        asio::co_spawn(io, context->coordinator().add(rule), asio::use_future).get();
    }

    void attach(FlowSource& source) {
        provider = std::make_unique<FilterDataProvider>(context->runtime(), context->inspector(), context->capture(),
                                                        context->booking(), source, context->executor(),
                                                        context->time());
    }

    // Every flow booked so far, as the coordinator counts them.
    std::int64_t booked() {
        provider->waitForBookings(std::chrono::seconds(10));
        return asio::co_spawn(io, context->coordinator().flowsDecided(), asio::use_future).get();
    }

    ~Engine() {
        if (provider) provider->waitForBookings(std::chrono::seconds(10));
        asio::co_spawn(io, context->coordinator().flush(), asio::use_future).wait_for(std::chrono::seconds(10));
        provider.reset();
        context.reset();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }
};

// The two namespaces, a server that accepts and closes, and the chosen
// interception on the client side, which the constructing thread enters.
struct Bench {
    std::unique_ptr<NamespacePair> pair;
    Fd listener;
    std::atomic<bool> serving{true};
    std::thread acceptor;
    std::unique_ptr<NetworkNamespace::Entered> inside;
    std::unique_ptr<TrivialQueue> queue;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<TestCgroup> cgroup;
    std::unique_ptr<NetfilterFlowSource> source;
    std::string failure;

    Bench(benchmark::State& state, Setup setup) {
        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) {
            failure = "needs root: " + whyNot;
            return;
        }
        listener = pair->serve(AF_INET, SOCK_STREAM, serverPort);
        ::listen(listener.fd, 4096);
        acceptor = std::thread([this] {
            while (serving) {
                if (!waitFor(listener.fd, POLLIN, 50)) continue;
                int accepted;
                while ((accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) ::close(accepted);
            }
        });
        ::fcntl(listener.fd, F_SETFL, O_NONBLOCK);
        inside = std::make_unique<NetworkNamespace::Entered>(pair->client());
        try {
            if (setup == Setup::trivialQueue) {
                queue = std::make_unique<TrivialQueue>();
            } else if (setup == Setup::flowSource || setup == Setup::flowSourceWithoutBpf) {
                NetfilterFlowSource::Options options;
                // The BPF program watches a cgroup of the benchmark's own
                // rather than every process of the machine.
                if (setup == Setup::flowSource) cgroup = TestCgroup::create(whyNot);
                if (cgroup && cgroup->enter()) options.attribution.cgroup = cgroup->path();
                else options.attribution.useBpf = false;
                source = std::make_unique<NetfilterFlowSource>(options);
                engine = std::make_unique<Engine>();
                engine->attach(*source);
                source->start(*engine->provider);
                state.SetLabel(source->attribution()->usesBpf() ? "attribution: sock_diag + BPF"
                                                                : "attribution: sock_diag + /proc scan");
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }

    ~Bench() {
        if (source) source->stop();
        engine.reset();
        source.reset();
        cgroup.reset();
        queue.reset();
        inside.reset();
        serving = false;
        if (acceptor.joinable()) acceptor.join();
    }
};

void connectLatency(benchmark::State& state, Setup setup) {
    Bench bench(state, setup);
    if (!bench.failure.empty()) {
        state.SkipWithError(bench.failure.c_str());
        return;
    }
    std::vector<double> microseconds;
    for (auto _ : state) {
        const double taken = timedConnect(serverPort);
        if (taken < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        microseconds.push_back(taken);
    }
    if (bench.engine)
        state.counters["unbooked"] = static_cast<double>(static_cast<std::int64_t>(microseconds.size()) -
                                                         bench.engine->booked());
    if (!microseconds.empty()) {
        std::nth_element(microseconds.begin(), microseconds.begin() + microseconds.size() / 2, microseconds.end());
        state.counters["median_us"] = microseconds[microseconds.size() / 2];
        state.counters["connects_per_s"] =
            benchmark::Counter(static_cast<double>(microseconds.size()), benchmark::Counter::kIsRate);
    }
}

// Connections per second with several client threads, each connecting one
// after another; every connection is a new flow for the reader.
void connectRate(benchmark::State& state, Setup setup) {
    Bench bench(state, setup);
    if (!bench.failure.empty()) {
        state.SkipWithError(bench.failure.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    constexpr int perThread = 1000;
    std::atomic<int> failed{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int i = 0; i < threads; ++i) {
            clients.emplace_back([&] {
                NetworkNamespace::Entered there(bench.pair->client());
                for (int n = 0; n < perThread; ++n)
                    if (timedConnect(serverPort) < 0) ++failed;
            });
        }
        for (auto& client : clients) client.join();
    }
    if (failed > 0) state.SkipWithError("connect failed");
    if (bench.engine)
        state.counters["unbooked"] =
            static_cast<double>(static_cast<std::int64_t>(state.iterations()) * threads * perThread -
                                bench.engine->booked());
    state.counters["connects_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * threads * perThread, benchmark::Counter::kIsRate);
}

void BM_ConnectWithoutInterception(benchmark::State& state) { connectLatency(state, Setup::none); }
void BM_ConnectThroughTrivialQueue(benchmark::State& state) { connectLatency(state, Setup::trivialQueue); }
void BM_ConnectThroughFlowSource(benchmark::State& state) { connectLatency(state, Setup::flowSource); }
void BM_ConnectThroughFlowSourceWithoutBpf(benchmark::State& state) {
    connectLatency(state, Setup::flowSourceWithoutBpf);
}
void BM_ConnectRateWithoutInterception(benchmark::State& state) { connectRate(state, Setup::none); }
void BM_ConnectRateThroughTrivialQueue(benchmark::State& state) { connectRate(state, Setup::trivialQueue); }
void BM_ConnectRateThroughFlowSource(benchmark::State& state) { connectRate(state, Setup::flowSource); }

BENCHMARK(BM_ConnectWithoutInterception)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectThroughTrivialQueue)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectThroughFlowSource)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectThroughFlowSourceWithoutBpf)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectRateWithoutInterception)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectRateThroughTrivialQueue)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectRateThroughFlowSource)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host-name lookup each new flow makes.
void BM_HostNameLookup(benchmark::State& state) {
    HostNameCache cache;
    std::array<std::uint8_t, 4> address{};
    for (int i = 0; i < 8000; ++i) {
        const std::uint32_t value = htonl(0x0a000000u + static_cast<std::uint32_t>(i));
        std::memcpy(address.data(), &value, 4);
        cache.add(address, "host" + std::to_string(i) + ".example.com", 300, 0);
    }
    for (auto _ : state) benchmark::DoNotOptimize(cache.name("10.0.15.160", 1000));
}
BENCHMARK(BM_HostNameLookup);

} // namespace

BENCHMARK_MAIN();
