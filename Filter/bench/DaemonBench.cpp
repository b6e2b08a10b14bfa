#include "../tests/Daemon/DaemonHarness.hpp"
#include "BenchData.hpp"
#include "TimedConnect.hpp"
#include "TrivialQueue.hpp"

#include <TervanquilCore/Records/HistoryStore.hpp>

#include <OrvCore/FileIO.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What the running daemon adds to a new TCP connection, over a veth pair
// between two namespaces of the benchmark's own, beside the two
// yardsticks: no interception, and a trivial queue reader that allows every
// packet (TrivialQueue.hpp), run as a program of its own like the daemon.
// The daemon runs with 10, 1,000 and 100,000 rules (a mix in which this
// executable's flows are decided by one rule), with an empty history and
// with one at its 200,000-record cap, and its flows come from one client
// process or from a new short-lived process for each connection. The
// daemon with 10 rules and an empty history runs once more made to fall
// back to the socket index over /proc, beside the same daemon with BPF.
// Each daemon and its yardsticks run side by side and take turns:
// connection by connection for the median connect() latency, in rounds for
// the connections per second from four client threads. After the run, a
// table gives each daemon's figures as ratios to the trivial reader's it
// took turns with. With an empty history, the records written by the time
// the daemon stops are counted against the flows its rules queued, and
// those against the connections made; with one client process the daemon's
// memory over 100,000 more flows is reported, and for every daemon the
// time SIGTERM takes to stop it. A last case leaves the daemon at rest for
// a minute beside the trivial reader and gives the CPU each used.
// Needs root and the built tervanquil-filter; skipped otherwise.
//
// One more case takes turns between two daemons with 10 rules, one of
// which meanwhile gets about 15,000 DNS answers a second from port 53: half
// on a conversation with a resolver it allowed out (so they reach it), half
// to a port that asked nothing.
//
// Goals: added latency with 100,000 rules and a full history at most 1.3x
// the trivial reader's, connections per second at least 90 % of its; with
// a new process for each connection (its first connection, of a program
// the daemon has seen before), added latency at most 2x the trivial
// reader's; the fallback attribution's added latency at most 2x that with
// BPF; the memory within 10 % over the flows at the cap; a stop within 2 s;
// under the DNS answer flood, connections per second at least 90 % of the
// quiet daemon's; at rest, the daemon's CPU (its children's included) beside
// the trivial reader's.
//
// The desktop cases (--benchmark_filter=desktop runs only them) print each
// goal with its figure after the run: per flow from a new process at most
// 2 context switches and at most 2x the trivial reader's CPU (with the
// share of each of the daemon's threads, by name, and how many of the flows
// it booked); with 100,000 rules and a full history the rules in within
// 1 s and at most 64 MB resident.
namespace {

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace tervanquil::netfilter::testing;

constexpr std::uint16_t port = 9000;

// This executable run with the flag is the trivial queue reader alone, in
// the namespace it was started in; it says so once its rules are in.
constexpr const char* trivialReaderFlag = "--trivial-queue-reader";
constexpr const char* trivialReaderReady = "reading the queue";

// The daemon with the BPF attribution, or made to fall back to the socket
// index over /proc as where the program cannot run.
enum class Setup { none, trivialQueue, daemon, daemonWithoutBpf };
enum class Clients { one, shortLived };
// Fewer connections from short-lived processes: a fork costs
// milliseconds, whoever intercepts.
int latencyConnects(Clients clients) { return clients == Clients::one ? 1000 : 200; }
constexpr int rateThreads = 4;
int rateConnectsPerThread(Clients clients) { return clients == Clients::one ? 6000 : 50; }
// The flows at the cap over which the daemon's memory is watched.
constexpr int memoryFlows = 100000;
constexpr int warmUpFlows = 25000;
constexpr std::int64_t historyCap = 200000;


struct Figures {
    double medianMicroseconds = 0;
    double connectsPerSecond = 0;
};

// One connect() from a new process forked for it (in the calling thread's
// namespace); its time in microseconds, or negative when it failed.
double connectFromNewProcess() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // With a few descriptors, as a program just started has, rather
        // than every one of this benchmark's.
        if (::dup2(pipe[1], 3) != 3) ::_exit(1);
        ::closefrom(4);
        pipe[1] = 3;
        const double spent = timedConnect(port);
        (void)!::write(pipe[1], &spent, sizeof spent);
        ::_exit(0);
    }
    ::close(pipe[1]);
    double spent = -1;
    if (child < 0 || ::read(pipe[0], &spent, sizeof spent) != sizeof spent) spent = -1;
    ::close(pipe[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return spent;
}

double connectOnce(Clients clients) { return clients == Clients::one ? timedConnect(port) : connectFromNewProcess(); }

// The daemon's data directory, filled before it starts.
void prepareData(const std::filesystem::path& data, std::int64_t rules, bool fullHistory) {
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0700);
    const auto list = benchmarks::ruleList(rules, std::filesystem::canonical("/proc/self/exe").string(), port);
    orv::writeFileAtomically(data / "rules.json", JSONWriter::compactSorted().write(toJson(list)));
    if (!fullHistory) return;
    benchmarks::writeHistory(data / "history.jsonl", historyCap);
}

std::int64_t lineCount(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// The SYNs the kernel of `space` has sent again (TcpExt TCPSynRetrans):
// each is queued again and takes its socket's verdict, as no new flow.
std::int64_t synsSentAgain(const NetworkNamespace& space) {
    std::istringstream table(commandOutput(space.exec() + "cat /proc/net/netstat"));
    // Pairs of lines: "TcpExt: names...", then "TcpExt: values...".
    for (std::string names, values; std::getline(table, names) && std::getline(table, values);) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream name(names), value(values);
        for (std::string n, v; name >> n && value >> v;)
            if (n == "TCPSynRetrans") return std::strtoll(v.c_str(), nullptr, 10);
    }
    return 0;
}

// The resident memory of a process in MB, from /proc.
double residentMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The namespaces, a server that takes every connection, and the chosen
// interception on the client side.
class Bench {
public:
    Bench(Setup setup, std::int64_t rules, bool fullHistory, std::string& whyNot) {
        pair_ = NamespacePair::create(whyNot);
        if (!pair_) return;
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
            if (setup == Setup::trivialQueue) {
                // A program of its own, as the daemon is: a thread of this
                // one would be woken without a switch of address space.
                trivial_ = std::make_unique<Child>(
                    pair_->client().name(),
                    std::vector<std::string>{std::filesystem::canonical("/proc/self/exe").string(), trivialReaderFlag},
                    scratch_.path / "trivial.log");
                if (!trivial_->waitForOutput(trivialReaderReady, std::chrono::seconds(20))) {
                    whyNot = "the trivial queue reader did not start; its output:\n" + trivial_->output();
                    return;
                }
            } else if (setup != Setup::none) {
                prepareData(scratch_.path / "data", rules, fullHistory);
                // The rules and records made for the daemon's files go back
                // to the system, so every later fork copies as little.
                ::malloc_trim(0);
                // A large rule list or history takes a while to read.
                starting_ = std::chrono::steady_clock::now();
                daemon_ = Daemon::start(*pair_, scratch_.path, whyNot, {}, std::chrono::seconds(180),
                                        setup == Setup::daemonWithoutBpf ? withoutCgroups() : std::vector<std::string>{});
                if (!daemon_) return;
                const bool fellBack = daemon_->process().output().find("an index of the sockets") != std::string::npos;
                if (fellBack != (setup == Setup::daemonWithoutBpf)) {
                    whyNot = "the daemon's attribution is not the one measured here; its output:\n" +
                             daemon_->process().output();
                    return;
                }
                startSeconds_ = std::chrono::duration<double>(daemon_->readyAt() - starting_).count();
                daemon_->call(daemon_->client().setMode(FilterMode::ask()));
            }
        } catch (const std::exception& error) {
            whyNot = error.what();
            return;
        }
        ready_ = true;
    }

    // Runs the daemon in a mount namespace of its own without the cgroup v2
    // hierarchy, neither mounted there nor reachable through the first
    // process's root: as a daemon started where it cannot see it.
    std::vector<std::string> withoutCgroups() const {
        const auto hidden = scratch_.path / "hidden";
        std::filesystem::create_directories(hidden);
        return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "for m in $(awk '{ for (i = 7; i < NF; ++i) if ($i == \"-\") { if ($(i + 1) == \"cgroup2\") "
                "print $5; break } }' /proc/self/mountinfo); do umount -l \"$m\" || exit 125; done; "
                "mount --bind '" + hidden.string() + "' /proc/1 || exit 125; exec \"$@\"",
                "sh"};
    }

    ~Bench() {
        daemon_.reset();
        trivial_.reset();
        serving_ = false;
        if (acceptor_.joinable()) acceptor_.join();
    }

    bool ready() const { return ready_; }
    const NetworkNamespace& client() const { return pair_->client(); }
    const NamespacePair& pair() const { return *pair_; }
    Daemon* daemon() { return daemon_.get(); }
    pid_t trivialPid() const { return trivial_ ? trivial_->pid() : -1; }
    // From the daemon's start until it said it was ready, which it says
    // only once its rules decide flows; the checks this side makes after
    // that are not the daemon's time.
    double startSeconds() const { return startSeconds_; }
    // From the daemon's start until now.
    double secondsSinceStart() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - starting_).count();
    }
    std::filesystem::path history() const { return scratch_.path / "data" / "history.jsonl"; }

private:
    ScratchDirectory scratch_;
    std::unique_ptr<NamespacePair> pair_;
    Fd listener_;
    std::atomic<bool> serving_{true};
    std::thread acceptor_;
    std::unique_ptr<Child> trivial_;
    std::unique_ptr<Daemon> daemon_;
    bool ready_ = false;
    std::chrono::steady_clock::time_point starting_;
    double startSeconds_ = 0;
};

// Connections per second from several threads, each connecting one after
// another; negative when a connection failed.
double connectRate(const Bench& bench, Clients clients, int perThread) {
    std::atomic<long> failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < rateThreads; ++i) {
        threads.emplace_back([&] {
            NetworkNamespace::Entered there(bench.client());
            for (int n = 0; n < perThread; ++n)
                if (connectOnce(clients) < 0) ++failed;
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed > 0 ? -1 : rateThreads * perThread / seconds;
}

// The setups take turns, connection by connection for the latency and in
// short rounds for the rate, so each meets the same load of the machine:
// figures measured one after another moved with it by more than the
// differences looked for.
// Rounds long enough (tens of milliseconds) that starting the client
// threads is not what they measure, and many of them: this machine's
// hiccups last longer than a round, and a few rounds let one setup meet
// more of them than the other (the share moved between 65 % and 90 %
// from run to run with ten).
int rateRounds(Clients clients) { return clients == Clients::one ? 30 : 5; }

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Each bench's median latency and rate, in `benches` order; nothing when a
// connection failed.
std::optional<std::vector<Figures>> takeTurns(benchmark::State& state, const std::vector<Bench*>& benches,
                                              Clients clients) {
    std::vector<std::vector<double>> microseconds(benches.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < benches.size(); ++i) {
            NetworkNamespace::Entered inside(benches[i]->client());
            const double spent = connectOnce(clients);
            if (spent < 0) return std::nullopt;
            microseconds[i].push_back(spent);
        }
    }
    std::vector<double> seconds(benches.size(), 0);
    const int rounds = rateRounds(clients);
    const int perRound = std::max(1, rateConnectsPerThread(clients) / rounds);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < benches.size(); ++i) {
            const double rate = connectRate(*benches[i], clients, perRound);
            if (rate < 0) return std::nullopt;
            seconds[i] += rateThreads * perRound / rate;
        }
    }
    std::vector<Figures> figures;
    for (std::size_t i = 0; i < benches.size(); ++i)
        figures.push_back({median(microseconds[i]), rateThreads * perRound * rounds / seconds[i]});
    return figures;
}

std::int64_t connectionsMade(Clients clients) {
    const int rounds = rateRounds(clients);
    return latencyConnects(clients) +
           static_cast<std::int64_t>(rateThreads) * std::max(1, rateConnectsPerThread(clients) / rounds) * rounds;
}

// What is left to measure of a daemon after the turns: its memory over many
// flows (one client process), whether every queued flow was booked (empty
// history) and how long SIGTERM takes to stop it.
void finish(benchmark::State& state, Bench& bench, Clients clients, bool fullHistory) {
    Daemon* daemon = bench.daemon();
    const pid_t pid = daemon->process().pid();
    std::int64_t connections = connectionsMade(clients);
    state.counters["start_s"] = bench.startSeconds();
    if (clients == Clients::one) {
        // The memory over many flows; at the cap, while every batch lands
        // in a full file and prunes come and go. Watched from after the
        // first prune (a tenth of the cap after it is reached), whose
        // buffers stay for the next; the start is reported too.
        state.counters["rss_start_MB"] = residentMB(pid);
        if (connectRate(bench, clients, warmUpFlows / rateThreads) < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        const double before = residentMB(pid);
        if (connectRate(bench, clients, memoryFlows / rateThreads) < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        connections += warmUpFlows + memoryFlows;
        const double after = residentMB(pid);
        state.counters["rss_before_MB"] = before;
        state.counters["rss_after_MB"] = after;
        state.counters["rss_growth_pct"] = before > 0 ? (after - before) / before * 100 : 0;
    }
    // Read while the rules are in: the stop takes them out.
    const std::int64_t synsAgain = synsSentAgain(bench.client());
    const std::int64_t queued = queuedFlowPackets(bench.client()) - synsAgain;
    const auto stopping = std::chrono::steady_clock::now();
    daemon->process().signal(SIGTERM);
    if (!daemon->process().wait(std::chrono::seconds(60))) {
        state.SkipWithError("the daemon did not stop within 60 s of SIGTERM");
        return;
    }
    state.counters["sigterm_stop_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count();
    // Every queued flow is booked once, also those of the last moments: the
    // queue's packets against the records. A SYN sent again (a busy
    // server's full backlog drops the first) is queued again and takes its
    // socket's verdict: no flow of its own, it is left out of the flows
    // queued. Every connection's SYN is queued, also where the connection
    // tracker still holds an earlier connection on the same addresses and
    // ports (ports come round again within seconds here).
    if (!fullHistory) {
        state.counters["queued_without_record"] = static_cast<double>(queued - lineCount(bench.history()));
        state.counters["connections_not_queued"] = static_cast<double>(connections - queued);
        state.counters["syns_sent_again"] = static_cast<double>(synsAgain);
    }
}

// Figures of one daemon, taken in turns with the yardsticks (and, for the
// daemon without BPF, with the same daemon with BPF).
struct Row {
    Figures none, trivial, daemon;
    std::optional<Figures> withBpf;
};
std::mutex resultsLock;
std::map<std::string, Row> results;

void measure(benchmark::State& state, const std::string& name, Setup setup, std::int64_t rules, bool fullHistory,
             Clients clients) {
    std::string whyNot;
    Bench none(Setup::none, 0, false, whyNot);
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    Bench daemon(setup, rules, fullHistory, whyNot);
    std::optional<Bench> withBpf;
    if (setup == Setup::daemonWithoutBpf) withBpf.emplace(Setup::daemon, rules, fullHistory, whyNot);
    if (!none.ready() || !trivial.ready() || !daemon.ready() || (withBpf && !withBpf->ready())) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    std::vector<Bench*> benches{&none, &trivial, &daemon};
    if (withBpf) benches.push_back(&*withBpf);
    const auto figures = takeTurns(state, benches, clients);
    if (!figures) {
        state.SkipWithError("connect failed");
        return;
    }
    const Row row{(*figures)[0], (*figures)[1], (*figures)[2],
                  withBpf ? std::optional<Figures>((*figures)[3]) : std::nullopt};
    state.counters["none_us"] = row.none.medianMicroseconds;
    state.counters["trivial_us"] = row.trivial.medianMicroseconds;
    state.counters["median_us"] = row.daemon.medianMicroseconds;
    state.counters["connects_per_s"] = row.daemon.connectsPerSecond;
    state.counters["trivial_connects_per_s"] = row.trivial.connectsPerSecond;
    if (row.withBpf) state.counters["with_bpf_us"] = row.withBpf->medianMicroseconds;
    finish(state, daemon, clients, fullHistory);
    std::lock_guard guard(resultsLock);
    results[name] = row;
}

// The desktop cases: a program started for each connection, a machine at
// rest, and the start and memory of a large rule list; each beside the
// trivial reader, each goal printed with its figure after the run.
std::mutex goalsLock;
std::vector<std::string> goalLines;

void goal(const char* format, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, format, values...);
    std::lock_guard guard(goalsLock);
    goalLines.emplace_back(line);
}

// CPU seconds a process and the children it waited for have used, from
// /proc: the rule tools the daemon runs count as its own.
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: state is
    // the 3rd field, utime, stime, cutime and cstime the 14th to 17th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field{"pid", "comm"};
    for (std::string word; field.size() < 17 && fields >> word;) field.push_back(word);
    if (field.size() < 17) return 0;
    double ticks = 0;
    for (int i = 13; i < 17; ++i) ticks += std::stod(field[static_cast<std::size_t>(i)]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The daemon at rest (10 rules, nothing connecting) beside the trivial
// reader over one minute: milliseconds of CPU per second, its children's
// included. A separate case, so the others' figures stay as they were.
// Goal: the daemon's at most that of the peer at rest (0.9-1.8 ms/s).
void measureAtRest(benchmark::State& state) {
    std::string whyNot;
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    Bench daemon(Setup::daemon, 10, false, whyNot);
    if (!trivial.ready() || !daemon.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    // Past the start's own work and the upkeep's first passes.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const pid_t daemonPid = daemon.daemon()->process().pid(), trivialPid = trivial.trivialPid();
    for (auto _ : state) {
        const double daemonBefore = cpuSeconds(daemonPid), trivialBefore = cpuSeconds(trivialPid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["daemon_cpu_ms_per_s"] = (cpuSeconds(daemonPid) - daemonBefore) * 1000 / seconds;
        state.counters["trivial_cpu_ms_per_s"] = (cpuSeconds(trivialPid) - trivialBefore) * 1000 / seconds;
    }
    goal("at rest: the daemon %.2f ms CPU a second with the rule tools it runs, trivial reader %.2f ms",
         state.counters["daemon_cpu_ms_per_s"].value, state.counters["trivial_cpu_ms_per_s"].value);
}

// The flooded daemon's connections per second as a share of the quiet one's.
std::optional<double> floodedShare;
constexpr int floodPerSecond = 15000;

void measureUnderDnsFlood(benchmark::State& state) {
    std::string whyNot;
    Bench quiet(Setup::daemon, 10, false, whyNot);
    Bench flooded(Setup::daemon, 10, false, whyNot);
    if (!quiet.ready() || !flooded.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    const std::string resolverAddress = "10.211.0.3";
    Rule dns;
    dns.id = UUID::random();
    dns.app = AppMatch::any();
    dns.port = 53;
    dns.transport = Transport::udp();
    dns.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    flooded.daemon()->call(flooded.daemon()->client().addRule(dns));
    if (!addServerAddress(flooded.pair(), resolverAddress)) {
        state.SkipWithError("the resolver's address could not be added");
        return;
    }
    Fd asking;
    {
        NetworkNamespace::Entered inside(flooded.client());
        asking = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto resolver = socketAddress(AF_INET, resolverAddress.c_str(), 53);
        const auto question = dnsMessage(1, "flood.tvq.test");
        if (::connect(asking.fd, reinterpret_cast<const sockaddr*>(&resolver), sizeof(sockaddr_in)) != 0 ||
            ::send(asking.fd, question.data(), question.size(), 0) < 0) {
            state.SkipWithError("the question to the resolver could not be sent");
            return;
        }
    }
    // At most ten minutes, whatever happens to the run.
    DnsAnswerFlood flood(flooded.pair().server(), resolverAddress,
                         {{NamespacePair::clientAddress4, localPort(asking.fd)}, {NamespacePair::clientAddress4, 33334}},
                         floodPerSecond, std::chrono::seconds(600));
    if (!waitFor(asking.fd, POLLIN, 10000)) {
        state.SkipWithError("the flood did not reach the daemon's side");
        return;
    }
    const auto figures = takeTurns(state, {&quiet, &flooded}, Clients::one);
    if (!figures) {
        state.SkipWithError("connect failed");
        return;
    }
    state.counters["quiet_median_us"] = (*figures)[0].medianMicroseconds;
    state.counters["median_us"] = (*figures)[1].medianMicroseconds;
    state.counters["quiet_connects_per_s"] = (*figures)[0].connectsPerSecond;
    state.counters["connects_per_s"] = (*figures)[1].connectsPerSecond;
    state.counters["answers_sent"] = static_cast<double>(flood.sent());
    std::lock_guard guard(resultsLock);
    floodedShare = (*figures)[1].connectsPerSecond / (*figures)[0].connectsPerSecond;
}

std::string daemonName(std::int64_t rules, bool fullHistory, Clients clients) {
    return "daemon, " + std::to_string(rules) + " rules, " + (fullHistory ? "history at its cap" : "empty history") +
           ", " + (clients == Clients::one ? "one client process" : "a process per connection");
}

void registerAll() {
    const auto add = [](const std::string& name, Setup setup, std::int64_t rules, bool fullHistory, Clients clients) {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& state) {
                                         measure(state, name, setup, rules, fullHistory, clients);
                                     })
            ->Iterations(latencyConnects(clients))
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    };
    for (const Clients clients : {Clients::one, Clients::shortLived}) {
        for (const bool full : {false, true}) {
            for (const std::int64_t rules : {10, 1000, 100000})
                add(daemonName(rules, full, clients), Setup::daemon, rules, full, clients);
        }
    }
    for (const Clients clients : {Clients::one, Clients::shortLived})
        add(daemonName(10, false, clients) + ", without BPF", Setup::daemonWithoutBpf, 10, false, clients);
    benchmark::RegisterBenchmark((daemonName(10, false, Clients::one) + ", under a DNS answer flood").c_str(),
                                 measureUnderDnsFlood)
        ->Iterations(latencyConnects(Clients::one))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
}

// With a process per connection, the added latency over the trivial
// reader's that a new process's first connection may cost.
constexpr double newProcessGoal = 2.0;

// Each daemon beside the yardsticks it took turns with: the added latency
// (over no interception) as a ratio to the trivial reader's, and the
// connections per second as a share of its.
void printRatios() {
    if (floodedShare)
        std::printf("\nUnder about %d DNS answers a second, beside the same daemon without them, measured in turns: "
                    "%.0f%% of its connections per second\n",
                    floodPerSecond, *floodedShare * 100);
    if (results.empty()) return;
    const auto added = [](const Figures& figures, const Figures& none) {
        return figures.medianMicroseconds - none.medianMicroseconds;
    };
    std::printf("\nEach daemon beside the trivial queue reader, measured in turns with it (added latency = median "
                "connect() latency minus that without interception):\n");
    std::printf("%-78s %10s %10s %10s %12s\n", "", "none", "trivial", "ratio", "connects/s");
    for (const auto& [name, row] : results) {
        std::printf("%-78s %7.1f us %7.1f us %9.2fx %11.0f%%\n", name.c_str(), row.none.medianMicroseconds,
                    added(row.trivial, row.none), added(row.daemon, row.none) / added(row.trivial, row.none),
                    row.daemon.connectsPerSecond / row.trivial.connectsPerSecond * 100);
    }
    std::printf("\nA new process's first connection, as a ratio to the trivial reader's added latency (goal: at "
                "most %.1fx):\n",
                newProcessGoal);
    for (const auto& [name, row] : results) {
        if (name.find("a process per connection") == std::string::npos || name.find("without BPF") != std::string::npos)
            continue;
        const double ratio = added(row.daemon, row.none) / added(row.trivial, row.none);
        std::printf("%-78s %9.2fx %s\n", name.c_str(), ratio, ratio <= newProcessGoal ? "met" : "MISSED");
    }
    std::printf("\nWithout BPF, beside the same daemon with it, measured in turns (added latency as a ratio, "
                "connections per second as a share):\n");
    for (const auto& [name, row] : results) {
        if (!row.withBpf) continue;
        std::printf("%-78s %9.2fx %11.0f%%\n", name.c_str(),
                    added(row.daemon, row.none) / added(*row.withBpf, row.none),
                    row.daemon.connectsPerSecond / row.withBpf->connectsPerSecond * 100);
    }
}


// What a process has spent: CPU time (from each thread's schedstat, in
// nanoseconds, where the clock ticks of /proc/<pid>/stat are too coarse for
// a few hundred flows) and context switches, voluntary and not, over all
// its threads.
struct Usage {
    double cpuMicroseconds = 0;
    double switches = 0;
    Usage operator-(const Usage& other) const {
        return {cpuMicroseconds - other.cpuMicroseconds, switches - other.switches};
    }
    Usage& operator+=(const Usage& other) {
        cpuMicroseconds += other.cpuMicroseconds;
        switches += other.switches;
        return *this;
    }
};

// A process's spending per thread name (/proc/<pid>/task/<tid>/comm), the
// threads of one name summed: which of them the flows wake.
using ThreadUsage = std::map<std::string, Usage>;

ThreadUsage usageByThread(pid_t pid) {
    ThreadUsage threads;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        Usage spent;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                spent.switches += std::stod(line.substr(line.find(':') + 1));
        }
        std::ifstream schedstat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds) spent.cpuMicroseconds = nanoseconds / 1000;
        threads[name] += spent;
    }
    return threads;
}

Usage total(const ThreadUsage& threads) {
    Usage sum;
    for (const auto& [name, spent] : threads) sum += spent;
    return sum;
}

// What each thread name spent from `before` to `after`, added to `into`.
void addSpent(ThreadUsage& into, const ThreadUsage& before, const ThreadUsage& after) {
    for (const auto& [name, spent] : after) {
        const auto earlier = before.find(name);
        into[name] += earlier == before.end() ? spent : spent - earlier->second;
    }
}

// Connections from a new process each, one at a time, so every flow comes
// alone: what the daemon and the trivial reader spend per flow, taking turns
// in rounds. Goals: at most 2 context switches and at most 2x the trivial
// reader's CPU per flow.
//
// Each is watched from before the first round until the daemon has written
// the last flow's record (asked for its recent history, which writes what
// its flows left behind): whatever it does because of the flows counts,
// however late, and so does whatever it does meanwhile for itself (its
// upkeep, the rounds of the trivial reader). The trivial reader sleeps
// while no packet comes.
void measureNewProcessFlows(benchmark::State& state) {
    std::string whyNot;
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    Bench daemon(Setup::daemon, 10, false, whyNot);
    if (!trivial.ready() || !daemon.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    constexpr int rounds = 20;
    constexpr int perRound = 20;
    struct Side {
        Bench* bench;
        pid_t pid;
        ThreadUsage spent;
    };
    Side sides[] = {{&daemon, daemon.daemon()->process().pid(), {}}, {&trivial, trivial.trivialPid(), {}}};
    Daemon& filter = *daemon.daemon();
    std::int64_t booked = 0, queued = 0;
    for (auto _ : state) {
        const std::int64_t queuedBefore = queuedFlowPackets(daemon.client());
        const std::int64_t decidedBefore = filter.call(filter.client().status()).flowsDecided;
        const ThreadUsage daemonBefore = usageByThread(sides[0].pid), trivialBefore = usageByThread(sides[1].pid);
        for (int round = 0; round < rounds; ++round) {
            for (auto& side : sides) {
                NetworkNamespace::Entered inside(side.bench->client());
                for (int i = 0; i < perRound; ++i) {
                    if (connectFromNewProcess() < 0) {
                        state.SkipWithError("connect failed");
                        return;
                    }
                }
            }
        }
        filter.call(filter.client().history(1));
        booked = filter.call(filter.client().status()).flowsDecided - decidedBefore;
        addSpent(sides[0].spent, daemonBefore, usageByThread(sides[0].pid));
        addSpent(sides[1].spent, trivialBefore, usageByThread(sides[1].pid));
        queued = queuedFlowPackets(daemon.client()) - queuedBefore;
    }
    const double flows = rounds * perRound;
    const Usage ours = total(sides[0].spent);
    const Usage theirs = total(sides[1].spent);
    state.counters["switches_per_flow"] = ours.switches / flows;
    state.counters["trivial_switches_per_flow"] = theirs.switches / flows;
    state.counters["cpu_us_per_flow"] = ours.cpuMicroseconds / flows;
    state.counters["trivial_cpu_us_per_flow"] = theirs.cpuMicroseconds / flows;
    state.counters["flows_booked"] = static_cast<double>(booked);
    state.counters["flows_queued"] = static_cast<double>(queued);
    goal("a process per connection: %.2f context switches per flow (goal <= 2), trivial reader %.2f",
         ours.switches / flows, theirs.switches / flows);
    goal("a process per connection: %.1f us CPU per flow, trivial reader %.1f us: %.2fx (goal <= 2x)",
         ours.cpuMicroseconds / flows, theirs.cpuMicroseconds / flows, ours.cpuMicroseconds / theirs.cpuMicroseconds);
    // A connection the connection tracker took for an earlier one on the
    // same ports reaches no queue, and so no booking.
    goal("a process per connection: %lld flows booked by the time the daemon's history was read, of %lld packets "
         "queued for its %d connections",
         static_cast<long long>(booked), static_cast<long long>(queued), static_cast<int>(flows));
    for (const auto& [name, spent] : sides[0].spent) {
        if (spent.switches == 0 && spent.cpuMicroseconds == 0) continue;
        goal("    daemon thread %-16s %.2f switches, %.1f us CPU per flow", name.c_str(), spent.switches / flows,
             spent.cpuMicroseconds / flows);
    }
}

// The daemon started on 100,000 rules and a history at its cap: the time
// until its rules are in, and its resident memory then and after flows at
// the cap. Goals: rules in within 1 s, at most 64 MB resident.
void measureStartAndMemory(benchmark::State& state) {
    constexpr std::int64_t rules = 100000;
    std::string whyNot;
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    Bench daemon(Setup::daemon, rules, true, whyNot);
    if (!trivial.ready() || !daemon.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    const pid_t pid = daemon.daemon()->process().pid();
    double rulesIn = 0, atStart = 0, afterFlows = 0;
    for (auto _ : state) {
        // Ready means the rules are in, as the status shows; should it not
        // show them yet, until it does, on the same clock.
        rulesIn = daemon.startSeconds();
        while (daemon.daemon()->call(daemon.daemon()->client().status()).ruleCount < rules) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rulesIn = daemon.secondsSinceStart();
        }
        atStart = residentMB(pid);
        if (connectRate(daemon, Clients::one, 5000 / rateThreads) < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        afterFlows = residentMB(pid);
    }
    const double trivialMB = residentMB(trivial.trivialPid());
    state.counters["rules_in_s"] = rulesIn;
    state.counters["rss_start_MB"] = atStart;
    state.counters["rss_after_flows_MB"] = afterFlows;
    state.counters["trivial_rss_MB"] = trivialMB;
    goal("100,000 rules and a full history: rules in after %.2f s (goal <= 1 s)", rulesIn);
    goal("100,000 rules and a full history: %.1f MB resident when ready, %.1f MB after 5,000 flows (goal <= 64 MB); "
         "trivial reader %.1f MB",
         atStart, afterFlows, trivialMB);
}

void registerDesktop() {
    const auto add = [](const char* name, void (*measure)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, measure)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("desktop: a process per connection, context switches and CPU per flow", measureNewProcessFlows);
    add("desktop: 100000 rules and a history at its cap, start and memory", measureStartAndMemory);
    add("desktop: at rest for a minute, CPU with the rule tools it runs", measureAtRest);
}

void printGoals() {
    if (goalLines.empty()) return;
    std::printf("\nThe desktop goals, each with its figure from this run:\n");
    for (const auto& line : goalLines) std::printf("  %s\n", line.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == trivialReaderFlag) {
        TrivialQueue reader;
        std::printf("%s\n", trivialReaderReady);
        std::fflush(stdout);
        for (;;) ::pause();
    }
    registerAll();
    registerDesktop();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    printGoals();
    return 0;
}
