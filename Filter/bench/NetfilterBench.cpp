#include "Filter/Netfilter/HostNameCache.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "Filter/Netfilter/NetfilterFlowSource.hpp"
#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/RuleInstaller.hpp"

#include "../tests/Netfilter/NamespaceFixture.hpp"
#include "TimedConnect.hpp"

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
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

// What interception adds to a TCP connect() over a veth pair between two
// namespaces of the benchmark's own: nothing in the way, a trivial reader
// that allows every queued packet, and the flow source with process
// attribution and host names (its handler allows at once, as the daemon
// does for a flow a rule decides). The latency of one connect() at a time,
// and the rate of connections with several client threads. Needs root;
// skipped otherwise. On a busy machine, compare runs with
// --benchmark_repetitions=5 and their medians.
namespace {

using namespace tervanquil;
using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

constexpr std::uint16_t serverPort = 9000;

enum class Setup { none, trivialQueue, flowSource };

struct AllowAll final : FlowHandler {
    NewFlowVerdict newFlow(const NewFlow&) override { return NewFlowVerdict::allow(); }
    bool flowData(const UUID&, bool, std::span<const std::uint8_t>) override { return false; }
};

void installRules() {
    RuleInstaller installer(RuleLayout{});
    asio::io_context io;
    auto done = asio::co_spawn(io, installer.install(), asio::use_future);
    io.run();
    done.get();
}

// The two namespaces, a server that accepts and closes, and the chosen
// interception on the client side, which the constructing thread enters.
struct Bench {
    std::unique_ptr<NamespacePair> pair;
    Fd listener;
    std::atomic<bool> serving{true};
    std::thread acceptor;
    std::unique_ptr<NetworkNamespace::Entered> inside;
    std::unique_ptr<PacketQueue> queue;
    std::thread reader;
    std::atomic<bool> reading{true};
    AllowAll handler;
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
                queue = std::make_unique<PacketQueue>(RuleLayout{}.flowQueue);
                installRules();
                reader = std::thread([this] {
                    while (reading) {
                        if (!waitFor(queue->fd(), POLLIN, 50)) continue;
                        queue->receive([&](const QueuedPacket& packet) {
                            queue->verdict(packet.id, PacketVerdict::allow, packet.mark);
                        });
                    }
                });
            } else if (setup == Setup::flowSource) {
                NetfilterFlowSource::Options options;
                // The BPF program watches a cgroup of the benchmark's own
                // rather than every process of the machine.
                cgroup = TestCgroup::create(whyNot);
                if (cgroup && cgroup->enter()) options.attribution.cgroup = cgroup->path();
                else options.attribution.useBpf = false;
                source = std::make_unique<NetfilterFlowSource>(options);
                source->start(handler);
                state.SetLabel(source->attribution()->usesBpf() ? "attribution: sock_diag + BPF"
                                                                : "attribution: sock_diag + /proc scan");
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }

    ~Bench() {
        source.reset();
        cgroup.reset();
        reading = false;
        if (reader.joinable()) reader.join();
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
    state.counters["connects_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * threads * perThread, benchmark::Counter::kIsRate);
}

void BM_ConnectWithoutInterception(benchmark::State& state) { connectLatency(state, Setup::none); }
void BM_ConnectThroughTrivialQueue(benchmark::State& state) { connectLatency(state, Setup::trivialQueue); }
void BM_ConnectThroughFlowSource(benchmark::State& state) { connectLatency(state, Setup::flowSource); }
void BM_ConnectRateWithoutInterception(benchmark::State& state) { connectRate(state, Setup::none); }
void BM_ConnectRateThroughTrivialQueue(benchmark::State& state) { connectRate(state, Setup::trivialQueue); }
void BM_ConnectRateThroughFlowSource(benchmark::State& state) { connectRate(state, Setup::flowSource); }

BENCHMARK(BM_ConnectWithoutInterception)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectThroughTrivialQueue)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectThroughFlowSource)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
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
        cache.add(address, "host" + std::to_string(i) + ".example.com", 300);
    }
    for (auto _ : state) benchmark::DoNotOptimize(cache.name("10.0.15.160"));
}
BENCHMARK(BM_HostNameLookup);

} // namespace

BENCHMARK_MAIN();
