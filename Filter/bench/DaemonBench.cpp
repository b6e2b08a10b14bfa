#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/RuleInstaller.hpp"

#include "../tests/Daemon/DaemonHarness.hpp"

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

// What the running daemon adds to a new TCP connection, beside what nothing
// and a trivial accept-all queue reader add: median connect() latency over a
// veth pair between two namespaces of the benchmark's own, and new
// connections per second from several client threads. Through the daemon,
// every flow is attributed to this process and allowed by a rule for its
// executable, as a rule-decided flow is in real use. Needs root and the
// built tervanquil-filter; skipped otherwise.
//
// Goals: the daemon's added latency at most twice the trivial reader's, and
// at least 75% of the trivial reader's connections per second.
namespace {

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace tervanquil::netfilter;
using namespace tervanquil::netfilter::testing;

enum class Setup { none, trivialQueue, daemon };

constexpr std::uint16_t port = 9100;
constexpr int clientThreads = 8;
constexpr int connectsPerThread = 1500;

// Everything one setup needs while it is measured.
class Bench {
public:
    bool start(Setup setup, std::string& whyNot) {
        pair_ = NamespacePair::create(whyNot);
        if (!pair_) return false;
        listener_ = pair_->serve(AF_INET, SOCK_STREAM, port);
        ::listen(listener_.fd, 4096);
        ::fcntl(listener_.fd, F_SETFL, ::fcntl(listener_.fd, F_GETFL) | O_NONBLOCK);
        acceptor_ = std::thread([this] {
            while (serving_) {
                if (!waitFor(listener_.fd, POLLIN, 50)) continue;
                // Everything that is waiting, so the accept queue never
                // overflows into dropped SYNs (and one-second retries).
                int accepted;
                while ((accepted = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) ::close(accepted);
            }
        });
        try {
            if (setup == Setup::trivialQueue) startTrivialQueue();
            if (setup == Setup::daemon && !startDaemon(whyNot)) return false;
        } catch (const std::exception& error) {
            whyNot = error.what();
            return false;
        }
        inside_ = std::make_unique<NetworkNamespace::Entered>(pair_->client());
        return true;
    }

    ~Bench() {
        inside_.reset();
        daemon_.reset();
        reading_ = false;
        if (reader_.joinable()) reader_.join();
        queue_.reset();
        serving_ = false;
        if (acceptor_.joinable()) acceptor_.join();
    }

    // One connect() in the calling thread's namespace; its time in us, or a
    // negative number when it failed.
    static double connectOnce() {
        static const auto target = socketAddress(AF_INET, NamespacePair::serverAddress4, port);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A reset instead of a FIN: no TIME_WAIT piles up over the run.
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        const auto start = std::chrono::steady_clock::now();
        const int result = ::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in));
        const auto end = std::chrono::steady_clock::now();
        ::close(client);
        return result == 0 ? std::chrono::duration<double, std::micro>(end - start).count() : -1;
    }

private:
    void startTrivialQueue() {
        // The queue belongs to the namespace its socket was opened in.
        NetworkNamespace::Entered there(pair_->client());
        queue_ = std::make_unique<PacketQueue>(RuleLayout{}.flowQueue);
        RuleInstaller installer(RuleLayout{}, scratch_.path);
        asio::io_context io;
        auto done = asio::co_spawn(io, installer.install(), asio::use_future);
        io.run();
        done.get();
        reader_ = std::thread([this] {
            while (reading_) {
                if (!waitFor(queue_->fd(), POLLIN, 50)) continue;
                queue_->receive([&](const QueuedPacket& packet) {
                    queue_->verdict(packet.id, PacketVerdict::allow, packet.mark);
                });
            }
        });
    }

    bool startDaemon(std::string& whyNot) {
        daemon_ = Daemon::start(*pair_, scratch_.path, whyNot);
        if (!daemon_) return false;
        daemon_->call(daemon_->client().setMode(FilterMode::ask()));
        Rule rule;
        rule.id = UUID::random();
        rule.app = AppMatch::path(std::filesystem::canonical("/proc/self/exe").string());
        rule.port = port;
        rule.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        daemon_->call(daemon_->client().addRule(rule));
        return true;
    }

    ScratchDirectory scratch_;
    std::unique_ptr<NamespacePair> pair_;
    Fd listener_;
    std::atomic<bool> serving_{true};
    std::thread acceptor_;
    std::unique_ptr<PacketQueue> queue_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<NetworkNamespace::Entered> inside_;
};

// The setup, running; nothing (the benchmark skipped with the reason) when
// it cannot be made.
std::unique_ptr<Bench> started(benchmark::State& state, Setup setup) {
    auto bench = std::make_unique<Bench>();
    std::string whyNot;
    if (bench->start(setup, whyNot)) return bench;
    state.SkipWithError(("skipped: " + whyNot).c_str());
    return nullptr;
}

void connectLatency(benchmark::State& state, Setup setup) {
    const auto bench = started(state, setup);
    if (!bench) return;
    std::vector<double> microseconds;
    for (auto _ : state) {
        const double spent = Bench::connectOnce();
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

void connectionsPerSecond(benchmark::State& state, Setup setup) {
    const auto bench = started(state, setup);
    if (!bench) return;
    std::atomic<long> made{0}, failed{0}, slow{0};
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Threads made here start inside the namespace the bench entered.
        std::vector<std::thread> clients;
        for (int t = 0; t < clientThreads; ++t) {
            clients.emplace_back([&] {
                for (int i = 0; i < connectsPerThread; ++i) {
                    const double spent = Bench::connectOnce();
                    (spent < 0 ? failed : made)++;
                    if (spent > 500000) slow++;
                }
            });
        }
        for (auto& client : clients) client.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (failed > 0) state.SkipWithError("some connects failed");
    // Connects that took a SYN retry (a second or more) show when the figure
    // says more about the kernel's retries than about the setup.
    state.counters["over_500ms"] = static_cast<double>(slow.load());
    state.counters["connects_per_s"] = seconds > 0 ? static_cast<double>(made) / seconds : 0;
}

void BM_LatencyWithoutInterception(benchmark::State& state) { connectLatency(state, Setup::none); }
void BM_LatencyThroughTrivialQueue(benchmark::State& state) { connectLatency(state, Setup::trivialQueue); }
void BM_LatencyThroughDaemon(benchmark::State& state) { connectLatency(state, Setup::daemon); }
void BM_RateWithoutInterception(benchmark::State& state) { connectionsPerSecond(state, Setup::none); }
void BM_RateThroughTrivialQueue(benchmark::State& state) { connectionsPerSecond(state, Setup::trivialQueue); }
void BM_RateThroughDaemon(benchmark::State& state) { connectionsPerSecond(state, Setup::daemon); }

BENCHMARK(BM_LatencyWithoutInterception)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LatencyThroughTrivialQueue)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LatencyThroughDaemon)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RateWithoutInterception)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RateThroughTrivialQueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RateThroughDaemon)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
