#include "../tests/Daemon/DaemonHarness.hpp"
#include "TimedConnect.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// What the running daemon adds to a new TCP connection: median connect()
// latency over a veth pair between two namespaces of the benchmark's own,
// and new connections per second from several client threads. Every flow is
// attributed to this process and allowed by a rule for its executable, as a
// rule-decided flow is in real use. The same measures without interception
// and through a trivial accept-all queue reader are TervanquilNetfilterBench's,
// taken with the same counts so the figures stand side by side. Needs root and
// the built tervanquil-filter; skipped otherwise.
//
// Goals: the daemon's added latency at most twice the trivial reader's, and
// at least 75% of the trivial reader's connections per second.
namespace {

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace tervanquil::netfilter::testing;

constexpr std::uint16_t port = 9000;

// The namespaces, a server that takes every connection, and the daemon
// deciding the client side's flows.
class Bench {
public:
    bool start(std::string& whyNot) {
        pair_ = NamespacePair::create(whyNot);
        if (!pair_) return false;
        listener_ = pair_->serve(AF_INET, SOCK_STREAM, port);
        ::listen(listener_.fd, 4096);
        ::fcntl(listener_.fd, F_SETFL, ::fcntl(listener_.fd, F_GETFL) | O_NONBLOCK);
        acceptor_ = std::thread([this] {
            while (serving_) {
                if (!waitFor(listener_.fd, POLLIN, 50)) continue;
                // Everything that waits, so the accept queue never overflows
                // into dropped SYNs (and one-second retries).
                int accepted;
                while ((accepted = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) ::close(accepted);
            }
        });
        try {
            daemon_ = Daemon::start(*pair_, scratch_.path, whyNot);
            if (!daemon_) return false;
            daemon_->call(daemon_->client().setMode(FilterMode::ask()));
            Rule rule;
            rule.id = UUID::random();
            rule.app = AppMatch::path(std::filesystem::canonical("/proc/self/exe").string());
            rule.port = port;
            rule.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
            daemon_->call(daemon_->client().addRule(rule));
        } catch (const std::exception& error) {
            whyNot = error.what();
            return false;
        }
        return true;
    }

    ~Bench() {
        daemon_.reset();
        serving_ = false;
        if (acceptor_.joinable()) acceptor_.join();
    }

    const NetworkNamespace& client() const { return pair_->client(); }

private:
    ScratchDirectory scratch_;
    std::unique_ptr<NamespacePair> pair_;
    Fd listener_;
    std::atomic<bool> serving_{true};
    std::thread acceptor_;
    std::unique_ptr<Daemon> daemon_;
};

// The bench, running; nothing (the benchmark skipped with the reason) when it
// cannot be made.
std::unique_ptr<Bench> started(benchmark::State& state) {
    auto bench = std::make_unique<Bench>();
    std::string whyNot;
    if (bench->start(whyNot)) return bench;
    state.SkipWithError(("skipped: " + whyNot).c_str());
    return nullptr;
}

void BM_ConnectThroughDaemon(benchmark::State& state) {
    const auto bench = started(state);
    if (!bench) return;
    NetworkNamespace::Entered inside(bench->client());
    std::vector<double> microseconds;
    for (auto _ : state) {
        const double spent = timedConnect(port);
        if (spent < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        microseconds.push_back(spent);
    }
    if (microseconds.empty()) return;
    std::nth_element(microseconds.begin(), microseconds.begin() + microseconds.size() / 2, microseconds.end());
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
}

void BM_ConnectRateThroughDaemon(benchmark::State& state) {
    const auto bench = started(state);
    if (!bench) return;
    const int threads = static_cast<int>(state.range(0));
    constexpr int perThread = 1000;
    std::atomic<long> failed{0}, slow{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int i = 0; i < threads; ++i) {
            clients.emplace_back([&] {
                NetworkNamespace::Entered there(bench->client());
                for (int n = 0; n < perThread; ++n) {
                    const double spent = timedConnect(port);
                    if (spent < 0) ++failed;
                    if (spent > 500000) ++slow;
                }
            });
        }
        for (auto& client : clients) client.join();
    }
    if (failed > 0) state.SkipWithError("connect failed");
    state.counters["connects_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * threads * perThread, benchmark::Counter::kIsRate);
    // Connects that took a SYN retry (a second or more): when there are any,
    // the figure says more about the kernel's retries than about the daemon.
    state.counters["over_500ms"] = static_cast<double>(slow.load());
}

BENCHMARK(BM_ConnectThroughDaemon)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectRateThroughDaemon)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
