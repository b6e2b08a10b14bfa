#include "../tests/Daemon/DaemonHarness.hpp"
#include "BenchData.hpp"
#include "TimedConnect.hpp"
#include "TrivialQueue.hpp"

#include <TervanquilCore/Records/HistoryStore.hpp>

#include <Filter/Netfilter/ConnectionMarks.hpp>
#include <Filter/Netfilter/NetfilterRules.hpp>

#include <OrvCore/FileIO.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <malloc.h>
#include <net/ethernet.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

// What the running daemon adds to a new TCP connection, over a veth pair
// between two namespaces of the benchmark's own, beside the two
// yardsticks: no interception, and a trivial queue reader that allows every
// packet (TrivialQueue.hpp), run as a program of its own like the daemon.
// The daemon runs with 10, 1,000 and 100,000 rules (a mix in which this
// executable's flows are decided by one rule), with an empty history and
// with one at its 200,000-record cap, and its flows come from one client
// process, from a new process forked for each connection (a file the
// daemon knows), or from a new process running a file made for its one
// connection (a program the daemon has never seen: a copy of a small
// connecting program put in place at the program's path, as an update
// does, or, in the desktop cases, also under a new path each time, as a
// program run for the first time; its flows are decided by a rule for any
// program). The daemon with 10 rules and an empty history runs once
// more made to fall back to the socket index over /proc, beside the same
// daemon with BPF, and once more from one client over IPv6. Each daemon and its yardsticks run side by side and take
// turns: connection by connection for the median connect() latency, in
// rounds for the connections per second from four client threads. With an
// empty history, the flows the history's records stand for once the daemon
// has stopped are counted against the connections the client made; with
// one client process the daemon's memory over 125,000 more flows is
// reported (its peak, and its growth over the last 100,000), and for every
// daemon the time SIGTERM takes to stop it. A last case leaves the daemon at rest for a minute
// beside the trivial reader and gives the CPU each used.
// Needs root and the built tervanquil-filter; skipped otherwise.
//
// One more case takes turns between two daemons with 10 rules, one of
// which meanwhile gets about 15,000 DNS answers a second from port 53: half
// on a conversation with a resolver it allowed out (so they reach it), half
// to a port that asked nothing. Another takes turns between two daemons
// with 10 rules, to one of which the server's address has 8,000 names (the
// benchmark's own lookups): a flow's name costs the same whatever their
// number. Another starts the daemon again and again beside 200,000 tracked
// connections and beside none (and another build's daemon, where
// TERVANQUIL_BENCH_OTHER_FILTER names one, in the same turns).
//
// Four more cases put one user's flood of new UDP or TCP flows (four
// processes, each datagram or connection from a socket of its own) beside
// another user's connections, one at a time from a process each: the
// flood's flows allowed by a rule and booked, or waiting for answers in Ask
// mode. Each gives the other user's median and 95th percentile connect()
// latency (beside its own before the flood), its connections that timed
// out, and the decided flows without a record, counted by the clients, the
// server's kernel and the history, not by the daemon. One more has a lone
// user connect 4 x 1,250 times back to back: no SYN may be sent again.
// Another has a user connect every 10 ms on a machine of 200,000 users, one
// of whom runs chfn on their own entry once a second, while root asks for
// the status from a new connection every 250 ms: the 99th percentile within
// 2x the same daemon's without the rewrites; 65,534 of the users hold
// subordinate uids, as useradd gives them, and the case gives the daemon's
// CPU and peak memory while the rewrites go on.
//
// Every case runs three times (--benchmark_repetitions=N for another
// count), and after the runs each goal is printed with its figure from each
// run, their min, median and max, and the machine's 1-minute load as each
// run ended; a goal is called met or missed at the median of at least three
// runs, never from one. Goals: with 100,000 rules and a full history, from
// one client, added latency at most 1.3x the trivial reader's, connections
// per second at least 85 % of its, memory growing at most 10 % over the
// flows at the cap, at most 64 MB resident at its peak over them and a stop
// within 2 s; with an empty history, no connection without its record; from a new process for each
// connection, forked or a file never seen, added latency at most 2x the
// trivial reader's; the fallback attribution's added latency at most 2x
// that with BPF; under the DNS answer flood, connections per second at
// least 90 % of the quiet daemon's; to an address with 8,000 names, at least
// 90 % of the same daemon's to one without a name. An added-latency goal is judged on the
// daemon's added latency less the allowed multiple of the yardstick's
// (goal: at most 0), not on their ratio: the trivial reader adds little
// beside a process's start, and noise can take its figure to zero or
// below, where a ratio flips or explodes. Each is taken at its median,
// beside the yardstick's measured in the same turns; from a new process
// for each connection, where waking a sleeping reader makes one run's
// figures swing by some 50 us, over at least five runs (newProcessRuns).
//
// The desktop cases (--benchmark_filter=desktop runs only them): per flow
// from a new process, forked or a file never seen (at the program's path
// or at a new one), at most 2 context
// switches and at most 2x the trivial reader's CPU (with the share of each
// of the daemon's threads, by name, and how many of the flows it booked);
// with 100,000 rules and a full history the rules in within 1 s (its
// memory then is shown), with 10 rules in within 0.5 s, each on a machine
// whose spinners all run before the daemon starts; at rest, the daemon's CPU
// beside the trivial reader's of the same minute.
namespace {

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace tervanquil::netfilter::testing;

constexpr std::uint16_t port = 9000;

// The first uid of the subordinate range the stand-in /etc/subuid gives one
// owner, and the account of the stand-in stub resolver.
constexpr uid_t subordinateOwner = 200000;
constexpr uid_t resolverAccount = 2003;

// This executable run with the flag is the trivial queue reader alone, in
// the namespace it was started in; it says so once its rules are in.
constexpr const char* trivialReaderFlag = "--trivial-queue-reader";
constexpr const char* trivialReaderReady = "reading the queue";

// The daemon with the BPF attribution, or made to fall back to the socket
// index over /proc as where the program cannot run.
enum class Setup { none, trivialQueue, daemon, daemonWithoutBpf };
// One client process; a new process forked for each connection (a file
// the daemon knows); or a new process started for each connection from a
// file made for it, a program the daemon has never seen: a new file put
// at the program's path, as an update leaves it, or a new file at a path
// of its own, a program run for the first time.
enum class Clients { one, shortLived, freshExecutable, newProgram };
// Fewer connections from short-lived processes: a fork costs
// milliseconds, whoever intercepts.
int latencyConnects(Clients clients) { return clients == Clients::one ? 1000 : 200; }
// The one client's connections go over IPv4, or over IPv6 in the cases
// that say so.
int oneClientFamily = AF_INET;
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
    return timeFromChild(child, pipe);
}

// Where each connection's new file is made, and the program copied there
// (FreshConnect.cpp), open for the copies; set up by main().
std::filesystem::path freshFiles;
int freshSource = -1;
off_t freshSourceSize = 0;
std::atomic<std::uint64_t> freshMade{0};
std::atomic<int> freshSlots{0};

// One connect() from a new process running a file made for it, a copy of
// the connecting program: with `newPath` under a name of its own, else put
// in place at the program's path (one per client thread), as an update
// leaves a program. Written by the child itself, so no other process holds
// it open for writing when it is run. Its time in microseconds, or negative
// when it failed.
double connectFromNewExecutable(bool newPath) {
    thread_local const int slot = freshSlots++;
    const std::string made = (freshFiles / ("new-" + std::to_string(++freshMade))).string();
    const std::string path = newPath ? made : (freshFiles / ("program-" + std::to_string(slot))).string();
    const std::string portText = std::to_string(port);
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(NamespacePair::serverAddress4),
                          const_cast<char*>(portText.c_str()), nullptr};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const int file = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (file < 0) ::_exit(1);
        off_t from = 0;
        while (from < freshSourceSize) {
            if (::copy_file_range(freshSource, &from, file, nullptr, static_cast<std::size_t>(freshSourceSize - from),
                                  0) <= 0)
                ::_exit(1);
        }
        ::close(file);
        if (path != made && ::rename(made.c_str(), path.c_str()) != 0) ::_exit(1);
        if (::dup2(pipe[1], 3) != 3) ::_exit(1);
        ::closefrom(4);
        ::execv(path.c_str(), argv);
        ::_exit(1);
    }
    const double spent = timeFromChild(child, pipe);
    if (newPath) ::unlink(path.c_str());
    return spent;
}

double connectOnce(Clients clients) {
    switch (clients) {
        case Clients::one: return timedConnect(port, oneClientFamily);
        case Clients::shortLived: return connectFromNewProcess();
        case Clients::freshExecutable: return connectFromNewExecutable(false);
        case Clients::newProgram: return connectFromNewExecutable(true);
    }
    return -1;
}

// The daemon's data directory, filled before it starts.
// With `anyProgram`, the rule that decides the benchmark's flows takes
// every program: the files made for single connections have names of
// their own.
void prepareData(const std::filesystem::path& data, std::int64_t rules, bool fullHistory, bool anyProgram) {
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0700);
    auto list = benchmarks::ruleList(rules, std::filesystem::canonical("/proc/self/exe").string(), port);
    if (anyProgram) list.front().app = AppMatch::any();
    orv::writeFileAtomically(data / "rules.json", JSONWriter::compactSorted().write(toJson(list)));
    if (!fullHistory) return;
    benchmarks::writeHistory(data / "history.jsonl", historyCap);
}

// The resident memory of a process in MB, from /proc: now (VmRSS), or its
// peak (VmHWM) since it started or since resetPeak().
double residentMB(pid_t pid, const char* field = "VmRSS:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string_view name(field);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) / 1024.0;
    }
    return 0;
}

double peakResidentMB(pid_t pid) { return residentMB(pid, "VmHWM:"); }

// The peak starts again from what is resident now.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The flows the history's records stand for (counted records with all of
// theirs), of those records `counted` takes.
std::int64_t flowsInHistory(const std::filesystem::path& history,
                            const std::function<bool(const ConnectionRecord&)>& counted = {}) {
    std::int64_t flows = 0;
    std::ifstream file(history);
    for (std::string line; std::getline(file, line);) {
        try {
            ConnectionRecord record;
            fromJson(Json::parse(line), record);
            if (!counted || counted(record)) flows += record.flows();
        } catch (const std::exception&) {
        }
    }
    return flows;
}

// The namespaces, a server that takes every connection, and the chosen
// interception on the client side.
class Bench {
public:
    // `anyProgram`: the daemon's rule for the benchmark's flows takes any
    // program (prepareData()).
    // `standIns`: the daemon reads a /etc/subuid that gives one owner the
    // uids from `subordinateOwner` on, and a resolv.conf that names a stub
    // resolver on 127.0.0.53, both the benchmark's own (bind-mounted in a
    // mount namespace of the daemon's).
    // `users`: with `standIns`, a /etc/passwd of that many users stands in
    // for the machine's too (none: the machine's).
    Bench(Setup setup, std::int64_t rules, bool fullHistory, std::string& whyNot, bool anyProgram = false,
          bool standIns = false, int users = 0)
        : users_(users) {
        pair_ = NamespacePair::create(whyNot);
        if (!pair_) return;
        listener_ = pair_->serve(AF_INET, SOCK_STREAM, port);
        listener6_ = pair_->serve(AF_INET6, SOCK_STREAM, port);
        for (const int listener : {listener_.fd, listener6_.fd}) {
            ::listen(listener, 4096);
            ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
        }
        acceptor_ = std::thread([this] {
            while (serving_) {
                pollfd listening[2] = {{listener_.fd, POLLIN, 0}, {listener6_.fd, POLLIN, 0}};
                if (::poll(listening, 2, 50) <= 0) continue;
                // Everything that waits, so the accept queue never overflows
                // into dropped SYNs (and one-second retries).
                for (const int listener : {listener_.fd, listener6_.fd}) {
                    int accepted;
                    while ((accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) ::close(accepted);
                }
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
                prepareData(scratch_.path / "data", rules, fullHistory, anyProgram);
                // The rules and records made for the daemon's files go back
                // to the system, so every later fork copies as little.
                ::malloc_trim(0);
                // A large rule list or history takes a while to read.
                starting_ = std::chrono::steady_clock::now();
                daemon_ = Daemon::start(*pair_, scratch_.path, whyNot, {}, std::chrono::seconds(180),
                                        setup == Setup::daemonWithoutBpf ? withoutCgroups()
                                        : standIns                       ? withStandIns()
                                                                         : std::vector<std::string>{});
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

    std::vector<std::string> withStandIns() const {
        const auto subuid = scratch_.path / "subuid", conf = scratch_.path / "resolv.conf";
        {
            std::ofstream ranges(subuid);
            ranges << "someone:" << subordinateOwner << ":65536\n";
            // With many users, as many owners as useradd would give ranges
            // to (past every uid here, so that none is counted with another).
            for (int i = 0; i < std::min(users_, 65534); ++i)
                ranges << "user" << i << ":" << 1000000 + 4096 * i << ":4096\n";
        }
        std::ofstream(conf) << "nameserver 127.0.0.53\n";
        if (users_ == 0)
            return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/subuid && shift 2 && exec \"$@\"",
                    "sh", conf.string(), subuid.string()};
        {
            // The machine's own accounts first, then the many users, each
            // line as useradd writes it.
            std::ofstream passwd(usersFile());
            passwd << "root:x:0:0:root:/root:/bin/bash\nsomeone:x:1500:1500::/home/someone:/bin/sh\n";
            for (int i = 0; i < users_; ++i)
                passwd << "user" << i << ":x:" << 300000 + i << ":" << 300000 + i << ":User " << i << ",,,:/home/user"
                       << i << ":/bin/bash\n";
        }
        return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/subuid && "
                "mount --bind \"$3\" /etc/passwd && shift 3 && exec \"$@\"",
                "sh", conf.string(), subuid.string(), usersFile().string()};
    }

    // The stand-in /etc/passwd, where there is one.
    std::filesystem::path usersFile() const { return scratch_.path / "passwd"; }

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
    // Connections made through this setup's interception, as the client
    // counts them: each one a flow the daemon decides and books.
    void connected(std::int64_t count) const { connected_ += count; }
    std::int64_t connections() const { return connected_; }

private:
    mutable std::atomic<std::int64_t> connected_{0};
    int users_ = 0;
    ScratchDirectory scratch_;
    std::unique_ptr<NamespacePair> pair_;
    Fd listener_, listener6_;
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
            std::int64_t made = 0;
            for (int n = 0; n < perThread; ++n) {
                if (connectOnce(clients) < 0)
                    ++failed;
                else
                    ++made;
            }
            bench.connected(made);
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
            benches[i]->connected(1);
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

// The machine's load average over the last minute, read as a run ends: the
// other work of the machine the run met.
double loadNow() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

// Each goal with its figure from every run of its case (one call of the
// case: --benchmark_repetitions of them, three unless asked otherwise),
// every run taken in turns with the trivial reader. Printed over the runs
// after the last: a goal is called met or missed only at the median of at
// least three runs, never from one.
constexpr std::size_t runsForVerdict = 3;
// From a new process for each connection, a run's figures swing by some
// 50 us with the readers' wake-ups, as much as the goal's margin: those
// cases run five times unless asked otherwise, and their latency goal is
// judged only over five runs or more, where no one run decides the median.
constexpr std::size_t newProcessRuns = 5;
// Whether the command line set the number of runs, which then holds for
// every case.
bool runsAsked = false;

struct GoalRun {
    double value = 0;
    double load = 0;
    std::string detail;
};

struct Goal {
    std::string text;
    std::string unit;
    // Neither: a figure shown without a goal.
    std::optional<double> atMost, atLeast;
    std::vector<GoalRun> runs;
    std::size_t runsNeeded = runsForVerdict;
};

std::mutex goalsLock;
std::vector<Goal> goals;

void goalRun(const std::string& text, const std::string& unit, std::optional<double> atMost,
             std::optional<double> atLeast, double value, std::string detail = {},
             std::size_t runsNeeded = runsForVerdict) {
    std::lock_guard guard(goalsLock);
    auto goal = std::find_if(goals.begin(), goals.end(), [&](const Goal& known) { return known.text == text; });
    if (goal == goals.end()) goal = goals.insert(goals.end(), Goal{text, unit, atMost, atLeast, {}, runsNeeded});
    goal->runs.push_back({value, loadNow(), std::move(detail)});
}

std::string formatted(const char* format, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, format, values...);
    return line;
}

// Added latency (over no interception) at most `factor` times the trivial
// reader's. The trivial reader's may be near zero, or below zero by noise,
// where a ratio would say anything or turn its sign: the goal is judged on
// the daemon's added latency less `factor` times the trivial reader's (at
// most 0), and the ratio is shown only where the trivial reader adds at
// least a microsecond.
void addedLatencyGoal(const std::string& text, double factor, double added, double trivialAdded,
                      const char* yardstick = "trivial reader", std::size_t runsNeeded = runsForVerdict) {
    const std::string ratio = trivialAdded >= 1 ? formatted("%.2fx", added / trivialAdded)
                                                : formatted("no ratio: the %s adds under 1 us", yardstick);
    goalRun(formatted("%s: added latency at most %.1fx the %s's (judged as the daemon's added latency "
                      "minus %.1fx the %s's, goal <= 0)",
                      text.c_str(), factor, yardstick, factor, yardstick),
            "us", 0.0, std::nullopt, added - factor * trivialAdded,
            formatted("daemon +%.1f us, %s +%.1f us, %s", added, yardstick, trivialAdded, ratio.c_str()), runsNeeded);
}

// Lines that tell more of a run than its goals (a thread's share, the
// flows booked), printed after the goals.
std::vector<std::string> noteLines;

void note(const char* format, auto... values) {
    const std::string line = formatted(format, values...);
    std::lock_guard guard(goalsLock);
    noteLines.push_back(line);
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printGoals() {
    if (goals.empty() && noteLines.empty()) return;
    std::printf("\nThe goals, each over its runs (min / median / max; load: the 1-minute load average of the "
                "machine, %ld cores, as each run ended). Met or missed at the median of at least %zu runs (%zu for "
                "the latency from a new process per connection):\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), runsForVerdict, newProcessRuns);
    for (const auto& goal : goals) {
        std::vector<double> values, loads;
        for (const auto& run : goal.runs) {
            values.push_back(run.value);
            loads.push_back(run.load);
        }
        const double low = *std::min_element(values.begin(), values.end());
        const double high = *std::max_element(values.begin(), values.end());
        const double middle = medianOf(values);
        std::string verdict;
        if (!goal.atMost && !goal.atLeast)
            verdict = "(a figure, no goal)";
        else if (goal.runs.size() < goal.runsNeeded)
            verdict = formatted("not judged: %zu run(s)", goal.runs.size());
        else if (goal.atMost ? middle <= *goal.atMost : middle >= *goal.atLeast)
            verdict = "met at the median";
        else
            verdict = "MISSED at the median";
        std::printf("  %s\n      %.2f / %.2f / %.2f %s over %zu runs at load %.1f-%.1f: %s\n", goal.text.c_str(), low,
                    middle, high, goal.unit.c_str(), goal.runs.size(),
                    *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()),
                    verdict.c_str());
        for (std::size_t i = 0; i < goal.runs.size(); ++i) {
            const auto& run = goal.runs[i];
            std::printf("        run %zu: %.2f %s at load %.1f%s%s\n", i + 1, run.value, goal.unit.c_str(), run.load,
                        run.detail.empty() ? "" : "; ", run.detail.c_str());
        }
    }
    if (noteLines.empty()) return;
    std::printf("\nMore of each run:\n");
    for (const auto& line : noteLines) std::printf("  %s\n", line.c_str());
}

// What is left to measure of a daemon after the turns: its memory over many
// flows (one client process), whether every connection made was booked
// (empty history) and how long SIGTERM takes to stop it.
void finish(benchmark::State& state, const std::string& name, Bench& bench, Clients clients, bool fullHistory) {
    Daemon* daemon = bench.daemon();
    const pid_t pid = daemon->process().pid();
    state.counters["start_s"] = bench.startSeconds();
    if (clients == Clients::one) {
        // The memory over many flows; at the cap, while every batch lands
        // in a full file and prunes come and go. Its peak over all of them
        // is what the machine must have for it, watched from after the
        // start (whose own peak is shown beside); the growth is watched from
        // after the first prune (a tenth of the cap after it is reached),
        // whose buffers stay for the next.
        state.counters["rss_start_MB"] = residentMB(pid);
        state.counters["rss_start_peak_MB"] = peakResidentMB(pid);
        resetPeak(pid);
        if (connectRate(bench, clients, warmUpFlows / rateThreads) < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        const double before = residentMB(pid);
        if (connectRate(bench, clients, memoryFlows / rateThreads) < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        const double after = residentMB(pid);
        state.counters["rss_before_MB"] = before;
        state.counters["rss_after_MB"] = after;
        state.counters["rss_peak_MB"] = peakResidentMB(pid);
        state.counters["rss_growth_pct"] = before > 0 ? (after - before) / before * 100 : 0;
    }
    // A SYN sent again is no flow of its own: it takes its socket's verdict.
    state.counters["syns_sent_again"] = static_cast<double>(synsSentAgain(bench.client()));
    const auto stopping = std::chrono::steady_clock::now();
    daemon->process().signal(SIGTERM);
    if (!daemon->process().wait(std::chrono::seconds(60))) {
        state.SkipWithError("the daemon did not stop within 60 s of SIGTERM");
        return;
    }
    state.counters["sigterm_stop_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count();
    // Every connection the client made is a flow decided and booked, also
    // those of the last moments, which the stop writes: the client's count
    // against the flows the history's records stand for. With a full
    // history the prunes take records out, so only an empty one tells. A
    // SYN sent again after its socket's verdict left the daemon's short
    // memory of verdicts is decided and booked anew: the flows booked past
    // the connections made are shown beside.
    if (!fullHistory) {
        const std::int64_t made = bench.connections();
        const std::int64_t booked = flowsInHistory(bench.history());
        state.counters["connections"] = static_cast<double>(made);
        state.counters["flows_booked"] = static_cast<double>(booked);
        goalRun(name + ": connections made without their record in the history, none", "", 0.0, std::nullopt,
                static_cast<double>(std::max<std::int64_t>(0, made - booked)),
                formatted("%lld connections made, %lld flows booked, %lld SYNs sent again", static_cast<long long>(made),
                          static_cast<long long>(booked),
                          static_cast<long long>(state.counters["syns_sent_again"].value)));
    }
}

// Figures of one daemon, taken in turns with the yardsticks (and, for the
// daemon without BPF, with the same daemon with BPF).
struct Row {
    Figures none, trivial, daemon;
    std::optional<Figures> withBpf;
};
// Every run of a case, with the daemon's connections per second as a share
// of the trivial reader's and the load as it ended.
struct RowRun {
    Row row;
    double share = 0;
    double load = 0;
};
std::mutex resultsLock;
std::map<std::string, std::vector<RowRun>> results;

// With a new process for each connection, the added latency over the
// trivial reader's that a new process's first connection may cost; the
// fallback attribution's over the daemon's with BPF; with 100,000 rules and
// a history at its cap, from one client, the added latency over the trivial
// reader's and the share of its connections per second.
constexpr double newProcessGoal = 2.0;
constexpr double fallbackGoal = 2.0;
constexpr double busyLatencyGoal = 1.3;
constexpr double busyRateGoal = 85;

void measure(benchmark::State& state, const std::string& name, Setup setup, std::int64_t rules, bool fullHistory,
             Clients clients) {
    std::string whyNot;
    Bench none(Setup::none, 0, false, whyNot);
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    Bench daemon(setup, rules, fullHistory, whyNot, clients == Clients::freshExecutable || clients == Clients::newProgram);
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
    finish(state, name, daemon, clients, fullHistory);
    if (state.error_occurred()) return;
    const double added = row.daemon.medianMicroseconds - row.none.medianMicroseconds;
    const double trivialAdded = row.trivial.medianMicroseconds - row.none.medianMicroseconds;
    const double share = row.daemon.connectsPerSecond / row.trivial.connectsPerSecond * 100;
    if (setup == Setup::daemonWithoutBpf) {
        addedLatencyGoal(name, fallbackGoal, added, row.withBpf->medianMicroseconds - row.none.medianMicroseconds,
                         "daemon with BPF");
    } else if (clients != Clients::one) {
        addedLatencyGoal(name, newProcessGoal, added, trivialAdded, "trivial reader", newProcessRuns);
    } else if (rules == 100000 && fullHistory) {
        addedLatencyGoal(name, busyLatencyGoal, added, trivialAdded);
        goalRun(name + ": connections per second at least " + formatted("%.0f", busyRateGoal) +
                    " % of the trivial reader's",
                "%", std::nullopt, busyRateGoal, share,
                formatted("daemon %.0f/s, trivial reader %.0f/s", row.daemon.connectsPerSecond,
                          row.trivial.connectsPerSecond));
        goalRun(name + ": resident memory grows at most 10 % over 100,000 flows at the cap", "%", 10.0, std::nullopt,
                state.counters["rss_growth_pct"].value,
                formatted("%.1f MB before, %.1f MB after", state.counters["rss_before_MB"].value,
                          state.counters["rss_after_MB"].value));
        goalRun(name + ": at most 64 MB resident at its peak over 125,000 flows at the cap", "MB", 64.0, std::nullopt,
                state.counters["rss_peak_MB"].value,
                formatted("%.1f MB after the start, its peak %.1f MB; %.1f MB after the flows",
                          state.counters["rss_start_MB"].value, state.counters["rss_start_peak_MB"].value,
                          state.counters["rss_after_MB"].value));
        goalRun(name + ": stopped by SIGTERM within 2 s", "ms", 2000.0, std::nullopt,
                state.counters["sigterm_stop_ms"].value);
    }
    std::lock_guard guard(resultsLock);
    results[name].push_back({row, share, loadNow()});
}

// The desktop cases: a program started for each connection, a machine at
// rest, and the start and memory of a rule list; each beside the trivial
// reader, each goal printed with its figures after the runs.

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
// Shown beside the trivial reader's of the same minute, the floor of
// anything reading the queue on this machine at that load; no goal.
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
    const double ours = state.counters["daemon_cpu_ms_per_s"].value;
    const double floor = state.counters["trivial_cpu_ms_per_s"].value;
    const std::string beside = formatted("daemon %.2f ms/s, trivial reader %.2f ms/s", ours, floor);
    goalRun("at rest for a minute: the daemon's CPU a second, the rule tools it runs included", "ms/s", std::nullopt,
            std::nullopt, ours, beside);
    goalRun("at rest for a minute: the trivial reader's CPU a second in the same minute (the floor)", "ms/s",
            std::nullopt, std::nullopt, floor, beside);
}

constexpr int floodPerSecond = 15000;

// A rule that lets any program look names up (UDP to port 53).
void allowLookups(Daemon& daemon) {
    Rule dns;
    dns.id = UUID::random();
    dns.app = AppMatch::any();
    dns.port = 53;
    dns.transport = Transport::udp();
    dns.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    daemon.call(daemon.client().addRule(dns));
}

void measureUnderDnsFlood(benchmark::State& state) {
    std::string whyNot;
    Bench quiet(Setup::daemon, 10, false, whyNot);
    Bench flooded(Setup::daemon, 10, false, whyNot);
    if (!quiet.ready() || !flooded.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    const std::string resolverAddress = "10.211.0.3";
    allowLookups(*flooded.daemon());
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
    // Allowed out before the flood begins: an answer that came first would
    // start a conversation of its own, which the daemon never allowed, and
    // the flood would never reach its DNS queue.
    const auto questionDecided = [&] {
        for (const auto& record : flooded.daemon()->call(flooded.daemon()->client().history(10)))
            if (record.flow.destination.port == 53) return true;
        return false;
    };
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !questionDecided() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    goalRun(formatted("under about %d DNS answers a second: connections per second at least 90 %% of the same "
                      "daemon's without them",
                      floodPerSecond),
            "%", std::nullopt, 90.0, (*figures)[1].connectsPerSecond / (*figures)[0].connectsPerSecond * 100,
            formatted("flooded %.0f/s, quiet %.0f/s, %.0f answers sent", (*figures)[1].connectsPerSecond,
                      (*figures)[0].connectsPerSecond, static_cast<double>(flood.sent())));
}

// The names a flow's address has, for the case of an address with many.
constexpr int manyNames = 8000;

// Two daemons with 10 rules take turns; to one of them the server's
// address has 8,000 names, each of a lookup the benchmark (root, whose
// names name every user's flows) made through a resolver on the server
// side that answers every question with it, so each of its flows is named.
void measureManyNames(benchmark::State& state) {
    std::string whyNot;
    Bench plain(Setup::daemon, 10, false, whyNot);
    Bench named(Setup::daemon, 10, false, whyNot);
    if (!plain.ready() || !named.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    const std::string resolverAddress = "10.211.0.3";
    allowLookups(*named.daemon());
    if (!addServerAddress(named.pair(), resolverAddress)) {
        state.SkipWithError("the resolver's address could not be added");
        return;
    }
    std::array<std::uint8_t, 4> server{};
    ::inet_pton(AF_INET, NamespacePair::serverAddress4, server.data());
    std::vector<double> answered;
    {
        AnyNameResolver resolver(named.pair().server(), resolverAddress,
                                 [server](std::span<const std::uint8_t>) { return server; });
        std::vector<std::vector<std::uint8_t>> questions;
        for (int i = 0; i < manyNames; ++i)
            questions.push_back(dnsMessage(static_cast<std::uint16_t>(i), "n" + std::to_string(i) + ".many.tvq.test"));
        answered = lookUpOneAfterAnother(named.pair(), 0, resolverAddress, questions);
    }
    if (answered.size() != static_cast<std::size_t>(manyNames) ||
        std::any_of(answered.begin(), answered.end(), [](double spent) { return spent < 0; })) {
        state.SkipWithError("the lookups were not all answered");
        return;
    }
    // The flows measured are named by the newest of them.
    {
        NetworkNamespace::Entered inside(named.client());
        if (timedConnect(port) < 0) {
            state.SkipWithError("connect failed");
            return;
        }
    }
    const std::string newest = "n" + std::to_string(manyNames - 1) + ".many.tvq.test";
    bool namedFlow = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !namedFlow && std::chrono::steady_clock::now() < end;) {
        for (const auto& record : named.daemon()->call(named.daemon()->client().history(10)))
            namedFlow = namedFlow || record.flow.destination.host == newest;
        if (!namedFlow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!namedFlow) {
        state.SkipWithError("the server's address was not named by its newest name");
        return;
    }
    const auto figures = takeTurns(state, {&plain, &named}, Clients::one);
    if (!figures) {
        state.SkipWithError("connect failed");
        return;
    }
    state.counters["unnamed_median_us"] = (*figures)[0].medianMicroseconds;
    state.counters["median_us"] = (*figures)[1].medianMicroseconds;
    state.counters["unnamed_connects_per_s"] = (*figures)[0].connectsPerSecond;
    state.counters["connects_per_s"] = (*figures)[1].connectsPerSecond;
    goalRun(formatted("to an address with %d names: connections per second at least 90 %% of the same daemon's to "
                      "one without a name",
                      manyNames),
            "%", std::nullopt, 90.0, (*figures)[1].connectsPerSecond / (*figures)[0].connectsPerSecond * 100,
            formatted("named %.0f/s (median %.1f us), unnamed %.0f/s (median %.1f us)", (*figures)[1].connectsPerSecond,
                      (*figures)[1].medianMicroseconds, (*figures)[0].connectsPerSecond,
                      (*figures)[0].medianMicroseconds));
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(at, 1)) - 1];
}

// What the kernel of `space` received of UDP datagrams, and the resets it
// sent for SYNs to ports nobody listens on, from its own counters
// (/proc/net/snmp), which no firewall rule changes.
struct Received {
    std::int64_t datagrams = 0;
    std::int64_t resets = 0;
};

Received received(const NetworkNamespace& space) {
    Received got;
    std::istringstream table(commandOutput(space.exec() + "cat /proc/net/snmp"));
    // Pairs of lines: "Udp: names...", then "Udp: values...".
    for (std::string names, values; std::getline(table, names) && std::getline(table, values);) {
        std::istringstream name(names), value(values);
        for (std::string n, v; name >> n && value >> v;) {
            const std::int64_t number = std::strtoll(v.c_str(), nullptr, 10);
            if (names.starts_with("Udp:") && (n == "InDatagrams" || n == "NoPorts" || n == "InErrors"))
                got.datagrams += number;
            if (names.starts_with("Tcp:") && n == "OutRsts") got.resets += number;
        }
    }
    return got;
}

// The TCP connections whose SYN reached a namespace on a range of ports,
// each counted once however often its SYN came (a SYN sent again, or
// answered by a reset each time, is still one connection): SYNs told apart
// by their source address, port and sequence number, read off a packet
// socket of that namespace, beside whatever its firewall or the daemon
// counts. SYNs the packet socket had no room for are counted apart: a
// figure missing them would flatter.
class SynsReceived {
public:
    SynsReceived(const NetworkNamespace& space, std::uint16_t first, std::uint16_t last) {
        NetworkNamespace::Entered inside(space);
        socket_ = Fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        if (socket_.fd < 0) return;
        // IPv4, TCP, no fragment, to a port of the range, SYN without ACK;
        // the packet from its IP header on.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 10),
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 8, 0),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 5),
            BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, last, 4, 0),
            BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),
            BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 64),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
        const int room = 64 << 20;
        if (::setsockopt(socket_.fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
            ::setsockopt(socket_.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
            socket_ = Fd();
            return;
        }
        // What came before the filter was attached is dropped unread.
        for (char packet[64]; ::recv(socket_.fd, packet, sizeof packet, MSG_DONTWAIT) > 0;) {
        }
        tpacket_stats dropped{};
        socklen_t size = sizeof dropped;
        ::getsockopt(socket_.fd, SOL_PACKET, PACKET_STATISTICS, &dropped, &size);
        reader_ = std::thread([this] { read(); });
    }
    ~SynsReceived() { stop(); }

    bool counting() const { return socket_.fd >= 0; }
    // Stops counting; the counts stay.
    void stop() {
        if (!reader_.joinable()) return;
        reading_ = false;
        reader_.join();
        tpacket_stats stats{};
        socklen_t size = sizeof stats;
        if (::getsockopt(socket_.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0) dropped_ += stats.tp_drops;
    }
    std::int64_t connections() const { return static_cast<std::int64_t>(seen_.size()); }
    std::int64_t dropped() const { return dropped_; }

private:
    void read() {
        unsigned char packet[64];
        while (reading_) {
            pollfd ready{socket_.fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            ssize_t got;
            while ((got = ::recv(socket_.fd, packet, sizeof packet, MSG_DONTWAIT)) > 0) {
                const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
                if (static_cast<std::size_t>(got) < header + 8) continue;
                std::uint64_t source = 0, port = 0, sequence = 0;
                for (int i = 12; i < 16; ++i) source = source << 8 | packet[i];
                port = static_cast<std::uint64_t>(packet[header]) << 8 | packet[header + 1];
                for (std::size_t i = header + 4; i < header + 8; ++i) sequence = sequence << 8 | packet[i];
                seen_.insert({source << 16 | port, sequence});
            }
        }
    }
    struct Key {
        std::uint64_t sender, sequence;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return std::hash<std::uint64_t>()(key.sender * 0x9e3779b97f4a7c15ull ^ key.sequence);
        }
    };
    Fd socket_;
    std::atomic<bool> reading_{true};
    std::unordered_set<Key, KeyHash> seen_;
    std::int64_t dropped_ = 0;
    std::thread reader_;
};

constexpr uid_t floodingUser = 65534;
constexpr uid_t probingUser = 1000;
constexpr int floodProcesses = 4;
constexpr std::uint16_t floodPorts = 20000;
constexpr int floodPortCount = 100;
// A SYN the kernel's full queue dropped is sent again after 1 s and 3 s.
constexpr std::chrono::seconds probeLimit{4};

// A user's four processes send new flows as fast as they go (UDP datagrams
// each from a socket of its own, or TCP connections each asked for and left
// at once), while another user connects one connection at a time (a process
// forked for each, running as that user): the connections' median and 95th
// percentile connect() latency, beside the same user's on the same daemon
// before the flood, and the flows decided but not booked. With `answered`,
// a rule allows the flood's flows and they are booked; without, nothing
// decides them, and they wait for answers in Ask mode (the benchmark's
// daemon asks no one who answers). What was booked is counted from the
// history once the daemon has stopped, against what the other user's
// processes counted of their connections and, for an allowed flood, what
// reached the server's side of it (its kernel's counters of datagrams, or
// the connections whose SYN it saw, SynsReceived). Goals: the other
// user's 95th percentile within 1 s, none of its connections timed out, no
// decided flow without its record. The flood comes from one user's four
// processes, or from forty: under that one uid, under forty uids of one
// owner's subordinate range, or (four) under the account of the machine's
// stub resolver (as a flood of lookups through it would); the drops of the
// flow queue every other user's new flows wait in are shown beside.
enum class Flooders { oneUser, oneUserForty, fortyUids, resolver };

void measureUnderNewFlowFlood(benchmark::State& state, bool answered, int type, Flooders flooders = Flooders::oneUser) {
    std::string whyNot;
    Bench bench(Setup::daemon, 10, false, whyNot, true, flooders == Flooders::fortyUids || flooders == Flooders::resolver);
    if (!bench.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    Daemon& daemon = *bench.daemon();
    std::vector<uid_t> uids(floodProcesses, floodingUser);
    Fd stub;
    if (flooders == Flooders::oneUserForty) uids.assign(40, floodingUser);
    if (flooders == Flooders::fortyUids) {
        uids.clear();
        for (uid_t i = 1; i <= 40; ++i) uids.push_back(subordinateOwner + i);
    }
    if (flooders == Flooders::resolver) {
        uids.assign(floodProcesses, resolverAccount);
        NetworkNamespace::Entered inside(bench.client());
        // The socket's owner is the file-system uid of the thread that made it.
        ::setfsuid(resolverAccount);
        stub = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ::setfsuid(0);
        const auto bound = socketAddress(AF_INET, "127.0.0.53", 53);
        if (::bind(stub.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)) != 0) {
            state.SkipWithError("the stand-in stub resolver could not listen on 127.0.0.53");
            return;
        }
    }
    if (answered) {
        Rule flood;
        flood.id = UUID::random();
        flood.app = AppMatch::any();
        flood.transport = type == SOCK_DGRAM ? Transport::udp() : Transport::tcp();
        flood.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        daemon.call(daemon.client().addRule(flood));
    }
    std::vector<double> quiet, flooded;
    int timedOut = 0;
    {
        for (int i = 0; i < 100; ++i)
            quiet.push_back(connectAs(bench.client(), probingUser, NamespacePair::serverAddress4, port, probeLimit));
    }
    if (std::count(quiet.begin(), quiet.end(), -1.0) > 0) {
        state.SkipWithError("a connection failed without the flood");
        return;
    }
    const Received before = received(bench.pair().server());
    // A TCP flood's flows are its connections whose SYN reached the server,
    // not the resets the server sent: a SYN sent again is answered again.
    std::optional<SynsReceived> syns;
    if (type == SOCK_STREAM) {
        syns.emplace(bench.pair().server(), floodPorts, floodPorts + floodPortCount - 1);
        if (!syns->counting()) {
            state.SkipWithError("the SYNs reaching the server cannot be counted");
            return;
        }
    }
    NewFlowFlood flood(bench.client(), uids, NamespacePair::serverAddress4, floodPorts, floodPortCount, 64,
                       std::chrono::seconds(300), type);
    if (!flood.started()) {
        state.SkipWithError("the flood did not start");
        return;
    }
    // Under way at full speed before the other user's connections start.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         flood.sent() < 100000 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long sentBefore = flood.sent();
    const netfilter::RuleLayout layout;
    const std::int64_t droppedBefore = queueDrops(bench.client(), layout.flowQueue);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const double spent = connectAs(bench.client(), probingUser, NamespacePair::serverAddress4, port, probeLimit);
        if (spent < 0)
            ++timedOut;
        else
            flooded.push_back(spent);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double floodRate = static_cast<double>(flood.sent() - sentBefore) / seconds;
    const std::int64_t flowQueueDrops = queueDrops(bench.client(), layout.flowQueue) - droppedBefore;
    flood.stop();
    // The stop decides what the flood left waiting and books every flow
    // decided.
    daemon.process().signal(SIGTERM);
    if (!daemon.process().wait(std::chrono::seconds(60))) {
        state.SkipWithError("the daemon did not stop within 60 s of SIGTERM");
        return;
    }
    const Received after = received(bench.pair().server());
    if (syns) syns->stop();
    // A SYN the count had no room for counts as a flow without its record.
    const std::int64_t uncounted = syns ? syns->dropped() : 0;
    const std::int64_t reached =
        type == SOCK_DGRAM ? after.datagrams - before.datagrams : syns->connections() + uncounted;
    const auto toPort = [](const ConnectionRecord& record, std::int64_t low, std::int64_t high) {
        const auto at = record.flow.destination.port;
        return at && *at >= low && *at <= high;
    };
    const std::int64_t probes = static_cast<std::int64_t>(quiet.size() + flooded.size());
    const std::int64_t probesBooked =
        flowsInHistory(bench.history(), [&](const ConnectionRecord& record) { return toPort(record, port, port); });
    const std::int64_t floodBooked = flowsInHistory(bench.history(), [&](const ConnectionRecord& record) {
        return toPort(record, floodPorts, floodPorts + floodPortCount - 1);
    });
    // Allowed, the flood's flows that reached the server were decided; each
    // must have its record. The other user's connections, all of them.
    const std::int64_t unbooked =
        std::max<std::int64_t>(0, probes - probesBooked) + (answered ? std::max<std::int64_t>(0, reached - floodBooked) : 0);

    const double p50 = percentile(flooded, 0.5) / 1000, p95 = percentile(flooded, 0.95) / 1000;
    state.counters["quiet_p50_ms"] = percentile(quiet, 0.5) / 1000;
    state.counters["quiet_p95_ms"] = percentile(quiet, 0.95) / 1000;
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    state.counters["timed_out"] = timedOut;
    state.counters["flood_per_s"] = floodRate;
    state.counters["unbooked"] = static_cast<double>(unbooked);
    state.counters["flood_reached_server"] = static_cast<double>(reached);
    if (syns) state.counters["server_resets"] = static_cast<double>(after.resets - before.resets);
    state.counters["flood_booked"] = static_cast<double>(floodBooked);
    state.counters["flow_queue_drops"] = static_cast<double>(flowQueueDrops);
    const char* whose = flooders == Flooders::oneUser        ? "a user's flood"
                        : flooders == Flooders::oneUserForty ? "a user's flood from 40 processes"
                        : flooders == Flooders::fortyUids    ? "a flood under 40 uids of one owner"
                                                             : "a flood through the stub resolver's account";
    const std::string name = std::string(whose) + " of new " + (type == SOCK_DGRAM ? "UDP" : "TCP") +
                             (answered ? " flows a rule allows" : " flows waiting for answers");
    const std::string detail = formatted(
        "p50 %.2f ms, p95 %.2f ms (without the flood %.2f / %.2f ms), %d of %zu timed out, flood %.0f flows/s, "
        "%lld dropped by the flow queue meanwhile; the other user's %lld connections, %lld booked; the flood's %lld "
        "reached the server, %lld booked%s",
        p50, p95, percentile(quiet, 0.5) / 1000, percentile(quiet, 0.95) / 1000, timedOut,
        flooded.size() + static_cast<std::size_t>(timedOut), floodRate, static_cast<long long>(flowQueueDrops),
        static_cast<long long>(probes), static_cast<long long>(probesBooked), static_cast<long long>(reached),
        static_cast<long long>(floodBooked),
        syns ? formatted(" (connections whose SYN reached it, %lld of them not seen by the count; the server "
                         "sent %lld resets)",
                         static_cast<long long>(uncounted), static_cast<long long>(after.resets - before.resets))
                   .c_str()
             : "");
    goalRun(name + ": another user's connect() latency at the 95th percentile at most 1000 ms", "ms", 1000.0,
            std::nullopt, timedOut > 0 ? 4000.0 : p95, detail);
    goalRun(name + ": another user's connections timed out (4 s), none", "", 0.0, std::nullopt, timedOut, detail);
    goalRun(name + ": decided flows without their record, none", "", 0.0, std::nullopt, static_cast<double>(unbooked),
            detail);
}

// Answers spread over many DNS conversations, each within its share: a
// remote host floods a thousand conversations this computer started (four
// senders, as fast as they go), or a local user keeps 76,000 conversations
// with two servers answered about twice a second. Meanwhile another user
// asks a resolver of its own 40 questions, one after another (2 s each at
// most): how many went unanswered, the median and 95th percentile time to
// an answer, and what the DNS queue dropped. Goal: none unanswered.
void measureLookupsUnderSpreadAnswers(benchmark::State& state, bool local) {
    std::string whyNot;
    Bench bench(Setup::daemon, 10, false, whyNot);
    if (!bench.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    Daemon& daemon = *bench.daemon();
    allowLookups(daemon);
    const std::string first = "10.211.0.3", second = "10.211.0.5", resolverAddress = "10.211.0.4";
    for (const auto& address : {first, second, resolverAddress}) {
        if (!addServerAddress(bench.pair(), address)) {
            state.SkipWithError("the servers' addresses could not be added");
            return;
        }
    }
    AnyNameResolver resolver(bench.pair().server(), resolverAddress);
    const std::vector<std::string> servers = local ? std::vector<std::string>{first, second} : std::vector<std::string>{first};
    const int ports = local ? 38000 : 1000;
    constexpr std::uint16_t firstPort = 20000;
    if (!startConversations(bench.pair(), local ? floodingUser : 0, servers, firstPort, ports)) {
        state.SkipWithError("the conversations could not be started");
        return;
    }
    std::vector<DnsAnswerFlood::Target> targets;
    for (int i = 0; i < ports; ++i)
        targets.push_back({NamespacePair::clientAddress4, static_cast<std::uint16_t>(firstPort + i)});
    const netfilter::RuleLayout layout;
    const std::int64_t droppedBefore = queueDrops(bench.client(), layout.dnsQueues());
    std::vector<std::unique_ptr<DnsAnswerFlood>> floods;
    for (const auto& server : servers)
        for (int i = 0; i < (local ? 2 : 4); ++i)
            floods.push_back(std::make_unique<DnsAnswerFlood>(bench.pair().server(), server, targets,
                                                              local ? 30000 : 400000, std::chrono::seconds(300)));
    const auto sent = [&floods] {
        long all = 0;
        for (const auto& flood : floods) all += flood->sent();
        return all;
    };
    // Under way: past what the daemon reads in a while, or every
    // conversation answered within its share's lifetime.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end && !(local ? dnsShares(bench.client()) >= 65000 : sent() >= 500000);)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t shares = dnsShares(bench.client());
    std::vector<std::vector<std::uint8_t>> questions;
    for (int i = 0; i < 40; ++i)
        questions.push_back(dnsMessage(static_cast<std::uint16_t>(i), "b" + std::to_string(i) + ".tvq.test"));
    std::vector<double> times;
    for (auto _ : state) times = lookUpOneAfterAnother(bench.pair(), probingUser, resolverAddress, questions);
    const std::int64_t dropped = queueDrops(bench.client(), layout.dnsQueues()) - droppedBefore;
    const long answers = sent();
    floods.clear();
    if (times.empty()) {
        state.SkipWithError("the lookups could not be made");
        return;
    }
    std::vector<double> answered;
    for (const double spent : times)
        if (spent >= 0) answered.push_back(spent);
    const auto unanswered = static_cast<double>(times.size() - answered.size());
    state.counters["unanswered"] = unanswered;
    state.counters["p50_ms"] = percentile(answered, 0.5) / 1000;
    state.counters["p95_ms"] = percentile(answered, 0.95) / 1000;
    state.counters["answers_sent"] = static_cast<double>(answers);
    state.counters["dns_queue_drops"] = static_cast<double>(dropped);
    state.counters["shares"] = static_cast<double>(shares);
    const std::string detail =
        formatted("%.0f of 40 unanswered, answered in p50 %.2f ms, p95 %.2f ms; %ld answers sent, %lld dropped by "
                  "the DNS queue, shares kept for %lld conversations",
                  unanswered, percentile(answered, 0.5) / 1000, percentile(answered, 0.95) / 1000, answers,
                  static_cast<long long>(dropped), static_cast<long long>(shares));
    goalRun(std::string("DNS answers spread over ") +
                (local ? "76,000 conversations a local user keeps" : "1,000 conversations a remote host floods") +
                ": another user's 40 lookups unanswered (2 s), none",
            "", 0.0, std::nullopt, unanswered, detail);
}

// One user alone connecting as fast as it can: four processes of its own,
// 1,250 connections each, one after another, beside the trivial reader.
// Nobody else's flows wait, so none of its own is held back or dropped:
// goal, no SYN sent again (a dropped SYN is sent again after a second);
// its connections per second as a share of the trivial reader's are shown.
void measureLoneUser(benchmark::State& state) {
    std::string whyNot;
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    Bench daemon(Setup::daemon, 10, false, whyNot);
    if (!trivial.ready() || !daemon.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    constexpr int processes = 4, each = 1250;
    std::int64_t synsAgain = 0;
    double rate = 0, trivialRate = 0;
    for (auto _ : state) {
        for (Bench* side : {&trivial, &daemon}) {
            const std::int64_t before = synsSentAgain(side->client());
            const auto start = std::chrono::steady_clock::now();
            if (connectBackToBack(side->client(), probingUser, NamespacePair::serverAddress4, port, processes, each) !=
                0) {
                state.SkipWithError("connect failed");
                return;
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (side == &daemon ? rate : trivialRate) = processes * each / seconds;
            if (side == &daemon) synsAgain = synsSentAgain(side->client()) - before;
        }
    }
    state.counters["syns_sent_again"] = static_cast<double>(synsAgain);
    state.counters["connects_per_s"] = rate;
    state.counters["trivial_connects_per_s"] = trivialRate;
    const std::string detail = formatted("daemon %.0f/s, trivial reader %.0f/s (%.0f %%)", rate, trivialRate,
                                         rate / trivialRate * 100);
    goalRun("a lone user's 4 x 1,250 back-to-back connections: SYNs sent again, none", "", 0.0, std::nullopt,
            static_cast<double>(synsAgain), detail);
    goalRun("a lone user's 4 x 1,250 back-to-back connections: connections per second as a share of the trivial "
            "reader's",
            "%", std::nullopt, std::nullopt, rate / trivialRate * 100, detail);
}

// A machine of 200,000 users, one of whom runs chfn on their own entry once
// a second (the bench writes their full name into the daemon's stand-in
// /etc/passwd in place, which changes it as chfn's rewrite does), while
// another user connects every 10 ms, a process forked for each, and root
// asks the service for its status from a new connection every 250 ms: the
// connections' 99th percentile and the status's slowest beside the same
// daemon's in the 10 s before, without the rewrites. Goal: the 99th
// percentile within 2x the quiet figure.
constexpr int manyUsers = 200000;

struct Paced {
    std::vector<double> connects; // microseconds; negative: failed
    std::vector<double> statuses; // milliseconds
};

Paced pacedConnections(Bench& bench, std::chrono::seconds lasting) {
    Paced paced;
    std::atomic<bool> going{true};
    Daemon& daemon = *bench.daemon();
    std::filesystem::path sockets;
    for (const auto& variable : daemon.environment())
        if (variable.starts_with("TERVANQUIL_SOCKET_DIR=")) sockets = variable.substr(variable.find('=') + 1);
    std::thread asking([&] {
        while (going) {
            asio::io_context io;
            FilterClient::Options options;
            options.devMode = true;
            options.socketDirectory = sockets;
            FilterClient client(io.get_executor(), nullptr, options);
            const auto start = std::chrono::steady_clock::now();
            auto answered = asio::co_spawn(io, client.status(), asio::use_future);
            // The client stays connected, so its context never runs out of
            // work: run only until the answer is in.
            while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
                io.run_one_for(std::chrono::milliseconds(50));
            try {
                if (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    throw std::runtime_error("no answer");
                answered.get();
                paced.statuses.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            } catch (const std::exception&) {
                paced.statuses.push_back(-1);
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(250));
        }
    });
    const auto end = std::chrono::steady_clock::now() + lasting;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_until(next);
        paced.connects.push_back(connectAs(bench.client(), probingUser, NamespacePair::serverAddress4, port, probeLimit));
        // A connection later than its turn leaves the turns it took unused,
        // as a program that waits for each would.
        next = std::max(next, std::chrono::steady_clock::now() - std::chrono::milliseconds(10));
    }
    going = false;
    asking.join();
    return paced;
}

void measureUnderUsersFileRewrites(benchmark::State& state) {
    std::string whyNot;
    Bench bench(Setup::daemon, 10, false, whyNot, true, true, manyUsers);
    if (!bench.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    constexpr auto phase = std::chrono::seconds(10);
    Paced quiet, rewritten;
    long rewrites = 0;
    double daemonCpu = 0, peakMB = 0;
    for (auto _ : state) {
        quiet = pacedConnections(bench, phase);
        // The last user's full name, written over in place: the file's
        // size stays, its time changes.
        const int file = ::open(bench.usersFile().c_str(), O_WRONLY | O_CLOEXEC);
        std::size_t at = std::string::npos;
        {
            std::ifstream reading(bench.usersFile());
            const std::string text((std::istreambuf_iterator<char>(reading)), std::istreambuf_iterator<char>());
            at = text.rfind("User " + std::to_string(manyUsers - 1));
        }
        // The file's text goes back to the system: every connection's fork
        // copies this process's pages, and would copy it too.
        ::malloc_trim(0);
        if (file < 0 || at == std::string::npos) {
            if (file >= 0) ::close(file);
            state.SkipWithError("the stand-in users file cannot be rewritten");
            return;
        }
        const pid_t daemonPid = bench.daemon()->process().pid();
        resetPeak(daemonPid);
        const double cpuBefore = cpuSeconds(daemonPid);
        std::atomic<bool> rewriting{true};
        std::thread chfn([&] {
            for (char mark = 'a'; rewriting; mark = mark == 'a' ? 'b' : 'a') {
                const std::string changed = "Usr" + std::string(1, mark) + " ";
                if (::pwrite(file, changed.data(), changed.size(), static_cast<off_t>(at)) > 0) ++rewrites;
                for (int i = 0; i < 10 && rewriting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        rewritten = pacedConnections(bench, phase);
        rewriting = false;
        chfn.join();
        ::close(file);
        daemonCpu = cpuSeconds(daemonPid) - cpuBefore;
        peakMB = peakResidentMB(daemonPid);
    }
    const auto summary = [](const Paced& paced) {
        std::vector<double> made;
        for (const double spent : paced.connects)
            if (spent >= 0) made.push_back(spent / 1000);
        const auto failed = static_cast<long>(paced.connects.size() - made.size());
        const double slowest = paced.statuses.empty()
                                   ? 0
                                   : *std::max_element(paced.statuses.begin(), paced.statuses.end());
        return std::tuple{made, failed, slowest};
    };
    const auto [quietMade, quietFailed, quietStatus] = summary(quiet);
    const auto [made, failed, status] = summary(rewritten);
    const double quietP99 = percentile(quietMade, 0.99), p99 = failed > 0 ? 4000.0 : percentile(made, 0.99);
    state.counters["quiet_p99_ms"] = quietP99;
    state.counters["p99_ms"] = p99;
    state.counters["connections"] = static_cast<double>(made.size());
    state.counters["quiet_connections"] = static_cast<double>(quietMade.size());
    state.counters["slowest_status_ms"] = status;
    state.counters["daemon_cpu_s"] = daemonCpu;
    state.counters["rss_peak_MB"] = peakMB;
    const std::string detail = formatted(
        "p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu made, %ld failed; without the rewrites p50 %.2f ms, p99 %.2f ms, "
        "max %.2f ms, %zu made, %ld failed; the slowest status from a new connection %.1f ms (without %.1f ms); %ld "
        "rewrites",
        percentile(made, 0.5), p99, percentile(made, 1.0), made.size(), failed, percentile(quietMade, 0.5), quietP99,
        percentile(quietMade, 1.0), quietMade.size(), quietFailed, status, quietStatus, rewrites);
    goalRun("with 200,000 users, one running chfn once a second: another user's connect() latency at the 99th "
            "percentile at most 2x the same daemon's without it",
            "x", 2.0, std::nullopt, quietP99 > 0 ? p99 / quietP99 : 0, detail);
    goalRun("with 200,000 users, one running chfn once a second: another user's connections every 10 ms, as a share "
            "of those without it",
            "%", std::nullopt, std::nullopt,
            quietMade.empty() ? 0 : static_cast<double>(made.size()) / static_cast<double>(quietMade.size()) * 100,
            detail);
    goalRun("with 200,000 users, one running chfn once a second: root's status from a new connection, the slowest",
            "ms", std::nullopt, std::nullopt, status, detail);
    goalRun("with 200,000 users, 65,534 of them with subordinate uids, one running chfn once a second: the daemon's "
            "CPU over the 10 s",
            "s", std::nullopt, std::nullopt, daemonCpu, detail);
    goalRun("with 200,000 users, one running chfn once a second: the daemon's peak resident memory over the 10 s", "MB",
            std::nullopt, std::nullopt, peakMB, detail);
}

// The start beside a table of tracked connections as a busy machine keeps:
// a starting daemon takes back the DNS slots a daemon before it gave (the
// slot bits of those conversations' marks), and its start must not grow
// with the connections the kernel tracks. The daemon with 10 rules starts
// again and again, in turns, beside 200,000 tracked UDP connections of which
// 5,600 are DNS conversations whose marks carry a slot (given back before
// each start), and beside no connections at all; with
// TERVANQUIL_BENCH_OTHER_FILTER naming another build's tervanquil-filter,
// that daemon takes the same turns. Goals: ready at most 0.1 s later beside
// the table than beside none (the medians of a run's starts), and no
// conversation left with a slot once ready. The time to ready is the
// harness's, from the start until the daemon says it is ready.
constexpr int trackedConnections = 200000;
constexpr int slottedConversations = 5600;
constexpr int startTurns = 3;
constexpr const char* otherFilterVariable = "TERVANQUIL_BENCH_OTHER_FILTER";

// Tracked in the calling thread's namespace for ten minutes: `count` UDP
// connections to port 443 of addresses nobody here uses, or as many DNS
// conversations with an allow and a slot (1 to 6 in turn) in their marks.
// How many the kernel took (or changed, when tracked already).
int track(int count, bool slotted) {
    netfilter::ConnectionMarks marks;
    int made = 0;
    for (int i = 0; i < count; ++i) {
        netfilter::FlowTuple flow;
        flow.family = AF_INET;
        flow.protocol = IPPROTO_UDP;
        ::inet_pton(AF_INET, NamespacePair::clientAddress4, flow.local.data());
        const std::uint32_t remote =
            htonl((10u << 24) | ((slotted ? 213u : 212u) << 16) | static_cast<std::uint32_t>(i / 60000));
        std::memcpy(flow.remote.data(), &remote, 4);
        flow.localPort = static_cast<std::uint16_t>(1024 + i % 60000);
        flow.remotePort = slotted ? 53 : 443;
        const std::uint32_t mark =
            slotted ? 0x10000000u | netfilter::Mark::connectionSlot(static_cast<unsigned>(i % 6 + 1)) : 0x10000000u;
        made += marks.remember(flow, mark, 0xff000000u, 600) ? 1 : 0;
    }
    return made;
}

// The connections of the calling thread's namespace whose mark carries a
// DNS slot.
int slottedNow() {
    std::ifstream table("/proc/thread-self/net/nf_conntrack");
    int slotted = 0;
    for (std::string line; std::getline(table, line);) {
        const auto at = line.find(" mark=");
        if (at != std::string::npos && (std::stoul(line.substr(at + 6)) & 0x0f000000u) != 0) ++slotted;
    }
    return slotted;
}

void measureStartBesideTracked(benchmark::State& state) {
    std::string whyNot;
    auto tracked = NamespacePair::create(whyNot);
    auto empty = tracked ? NamespacePair::create(whyNot) : nullptr;
    if (!empty) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    if (!std::ifstream("/proc/net/nf_conntrack")) {
        state.SkipWithError("skipped: the kernel lists no tracked connections in /proc");
        return;
    }
    {
        NetworkNamespace::Entered inside(tracked->client());
        if (const int made = track(trackedConnections, false); made != trackedConnections) {
            state.SkipWithError(formatted("the kernel tracked %d of the %d connections", made, trackedConnections).c_str());
            return;
        }
    }
    struct Side {
        std::string name;
        std::filesystem::path program;
        std::vector<double> besideTable, besideNone;
        std::vector<int> left;
    };
    std::vector<Side> sides{{"this build", filterExecutable(), {}, {}, {}}};
    if (const char* other = std::getenv(otherFilterVariable); other && *other)
        sides.push_back({std::string("the other build (") + other + ")", other, {}, {}, {}});
    ScratchDirectory scratch;
    int started = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < startTurns; ++turn) {
            // Each side goes first in turn, and so does each table.
            for (std::size_t n = 0; n < sides.size(); ++n) {
                auto& side = sides[(n + static_cast<std::size_t>(turn)) % sides.size()];
                for (const bool besideTable : {turn % 2 == 0, turn % 2 != 0}) {
                    const NamespacePair& pair = besideTable ? *tracked : *empty;
                    if (besideTable) {
                        NetworkNamespace::Entered inside(pair.client());
                        if (track(slottedConversations, true) != slottedConversations) {
                            state.SkipWithError("the DNS conversations could not be given their slots");
                            return;
                        }
                    }
                    const auto folder = scratch.path / ("start-" + std::to_string(++started));
                    prepareData(folder / "data", 10, false, false);
                    // Both builds through the same shell, which runs the
                    // side's program in its own place.
                    const std::vector<std::string> through{"/bin/sh", "-c", "shift && exec \"$0\" \"$@\"",
                                                           side.program.string()};
                    const auto starting = std::chrono::steady_clock::now();
                    auto daemon = Daemon::start(pair, folder, whyNot, {}, std::chrono::seconds(180), through);
                    if (!daemon) {
                        state.SkipWithError((side.name + ": " + whyNot).c_str());
                        return;
                    }
                    const double seconds = std::chrono::duration<double>(daemon->readyAt() - starting).count();
                    (besideTable ? side.besideTable : side.besideNone).push_back(seconds);
                    if (besideTable) {
                        NetworkNamespace::Entered inside(pair.client());
                        side.left.push_back(slottedNow());
                    }
                }
            }
        }
    }
    for (const auto& side : sides) {
        const double table = medianOf(side.besideTable), none = medianOf(side.besideNone);
        std::string starts;
        for (std::size_t i = 0; i < side.besideTable.size(); ++i)
            starts += formatted("%s%.0f/%.0f", i ? ", " : "", side.besideTable[i] * 1000, side.besideNone[i] * 1000);
        const std::string detail = formatted("ready after %.0f ms beside the table, %.0f ms beside none (medians; "
                                             "each start, beside the table/none: %s ms)",
                                             table * 1000, none * 1000, starts.c_str());
        goalRun(side.name + ": ready beside 200,000 tracked connections (5,600 DNS conversations with a slot) at "
                            "most 100 ms later than beside none",
                "ms", 100.0, std::nullopt, (table - none) * 1000, detail);
        goalRun(side.name + ": ready beside 200,000 tracked connections, the time", "ms", std::nullopt, std::nullopt,
                table * 1000, detail);
        goalRun(side.name + ": DNS conversations still with a slot once ready, none", "", 0.0, std::nullopt,
                *std::max_element(side.left.begin(), side.left.end()));
    }
}

std::string clientsName(Clients clients) {
    switch (clients) {
        case Clients::one: return "one client process";
        case Clients::shortLived: return "a process per connection";
        case Clients::freshExecutable: return "a new executable per connection";
        case Clients::newProgram: return "a new program per connection";
    }
    return {};
}

std::string daemonName(std::int64_t rules, bool fullHistory, Clients clients) {
    return "daemon, " + std::to_string(rules) + " rules, " + (fullHistory ? "history at its cap" : "empty history") +
           ", " + clientsName(clients);
}

void registerAll() {
    const auto add = [](const std::string& name, Setup setup, std::int64_t rules, bool fullHistory, Clients clients) {
        auto* bench = benchmark::RegisterBenchmark(name.c_str(),
                                                   [=](benchmark::State& state) {
                                                       measure(state, name, setup, rules, fullHistory, clients);
                                                   })
                          ->Iterations(latencyConnects(clients))
                          ->Unit(benchmark::kMicrosecond)
                          ->UseRealTime();
        if (setup == Setup::daemon && clients != Clients::one && !runsAsked)
            bench->Repetitions(static_cast<int>(newProcessRuns));
    };
    for (const Clients clients : {Clients::one, Clients::shortLived}) {
        for (const bool full : {false, true}) {
            for (const std::int64_t rules : {10, 1000, 100000})
                add(daemonName(rules, full, clients), Setup::daemon, rules, full, clients);
        }
    }
    // A program never seen, in the daemon's common case and its busiest.
    add(daemonName(10, false, Clients::freshExecutable), Setup::daemon, 10, false, Clients::freshExecutable);
    add(daemonName(100000, true, Clients::freshExecutable), Setup::daemon, 100000, true, Clients::freshExecutable);
    for (const Clients clients : {Clients::one, Clients::shortLived})
        add(daemonName(10, false, clients) + ", without BPF", Setup::daemonWithoutBpf, 10, false, clients);
    // The common case over IPv6, where the headers are read at other offsets.
    const std::string overIpv6 = daemonName(10, false, Clients::one) + ", over IPv6";
    benchmark::RegisterBenchmark(overIpv6.c_str(),
                                 [overIpv6](benchmark::State& state) {
                                     oneClientFamily = AF_INET6;
                                     measure(state, overIpv6, Setup::daemon, 10, false, Clients::one);
                                     oneClientFamily = AF_INET;
                                 })
        ->Iterations(latencyConnects(Clients::one))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((daemonName(10, false, Clients::one) + ", under a DNS answer flood").c_str(),
                                 measureUnderDnsFlood)
        ->Iterations(latencyConnects(Clients::one))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((daemonName(10, false, Clients::one) + ", to an address with 8,000 names").c_str(),
                                 measureManyNames)
        ->Iterations(latencyConnects(Clients::one))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        for (const bool answered : {true, false}) {
            benchmark::RegisterBenchmark(
                (daemonName(10, false, Clients::shortLived) + ", another user's, under a flood of new " +
                 (type == SOCK_DGRAM ? "UDP" : "TCP") + " flows " + (answered ? "a rule allows" : "waiting for answers"))
                    .c_str(),
                [answered, type](benchmark::State& state) { measureUnderNewFlowFlood(state, answered, type); })
                ->Iterations(100)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }
    for (const Flooders flooders : {Flooders::oneUserForty, Flooders::fortyUids, Flooders::resolver}) {
        const char* whose = flooders == Flooders::oneUserForty ? "one user's 40 processes"
                            : flooders == Flooders::fortyUids  ? "40 uids of one owner"
                                                               : "the stub resolver's account";
        benchmark::RegisterBenchmark((daemonName(10, false, Clients::shortLived) +
                                      ", another user's, under a flood of new UDP flows a rule allows from " + whose)
                                         .c_str(),
                                     [flooders](benchmark::State& state) {
                                         measureUnderNewFlowFlood(state, true, SOCK_DGRAM, flooders);
                                     })
            ->Iterations(100)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    for (const bool local : {false, true}) {
        benchmark::RegisterBenchmark(
            (daemonName(10, false, Clients::one) + ", another user's lookups, under DNS answers spread over " +
             (local ? "76,000 conversations a local user keeps" : "1,000 conversations a remote host floods"))
                .c_str(),
            [local](benchmark::State& state) { measureLookupsUnderSpreadAnswers(state, local); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark(
        "daemon, 10 rules, empty history, another user's connections every 10 ms, 200,000 users and chfn once a second",
        measureUnderUsersFileRewrites)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("daemon, 10 rules, empty history, start beside 200,000 tracked connections",
                                 measureStartBesideTracked)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("daemon, 10 rules, empty history, a lone user's 4 x 1,250 back-to-back connections",
                                 measureLoneUser)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Each run of each daemon beside the yardsticks it took turns with: the
// latencies the daemon and the trivial reader add to a connection without
// interception (no ratio: the trivial reader's may be near zero), and the
// connections per second as a share of the trivial reader's.
void printRuns() {
    if (results.empty()) return;
    std::printf("\nEach run of each daemon beside the trivial queue reader, measured in turns with it (added: median "
                "connect() latency minus that without interception; load: the 1-minute load as the run ended):\n");
    std::printf("%-78s %10s %12s %12s %11s %6s\n", "", "none", "trivial +", "daemon +", "connects/s", "load");
    for (const auto& [name, runs] : results) {
        for (const auto& run : runs) {
            const Row& row = run.row;
            std::printf("%-78s %7.1f us %9.1f us %9.1f us %10.0f%% %6.1f\n", name.c_str(), row.none.medianMicroseconds,
                        row.trivial.medianMicroseconds - row.none.medianMicroseconds,
                        row.daemon.medianMicroseconds - row.none.medianMicroseconds, run.share, run.load);
        }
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
// in rounds. The process is forked from this one (a file the daemon knows)
// or runs a file made for it (a program the daemon has never seen). Goals:
// at most 2 context switches and at most 2x the trivial reader's CPU per
// flow.
//
// Each is watched from before the first round until the daemon has written
// the last flow's record (asked for its recent history, which writes what
// its flows left behind): whatever it does because of the flows counts,
// however late, and so does whatever it does meanwhile for itself (its
// upkeep, the rounds of the trivial reader). The trivial reader sleeps
// while no packet comes.
void measureNewProcessFlows(benchmark::State& state, Clients clients) {
    std::string whyNot;
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    Bench daemon(Setup::daemon, 10, false, whyNot, clients == Clients::freshExecutable || clients == Clients::newProgram);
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
                    if (connectOnce(clients) < 0) {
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
    const std::string name = clientsName(clients);
    goalRun(name + ": the daemon's context switches per flow at most 2", "", 2.0, std::nullopt, ours.switches / flows,
            formatted("trivial reader %.2f", theirs.switches / flows));
    goalRun(name + ": the daemon's CPU per flow at most 2x the trivial reader's", "x", 2.0, std::nullopt,
            ours.cpuMicroseconds / theirs.cpuMicroseconds,
            formatted("daemon %.1f us, trivial reader %.1f us", ours.cpuMicroseconds / flows,
                      theirs.cpuMicroseconds / flows));
    // A connection the connection tracker took for an earlier one on the
    // same ports reaches no queue, and so no booking.
    note("%s: %lld flows booked by the time the daemon's history was read, of %lld packets queued for its %d "
         "connections",
         name.c_str(), static_cast<long long>(booked), static_cast<long long>(queued), static_cast<int>(flows));
    for (const auto& [thread, spent] : sides[0].spent) {
        if (spent.switches == 0 && spent.cpuMicroseconds == 0) continue;
        note("    daemon thread %-16s %.2f switches, %.1f us CPU per flow", thread.c_str(), spent.switches / flows,
             spent.cpuMicroseconds / flows);
    }
}

// A machine kept busy: one process per core that spins until the end of
// the scope, as a build or a compile keeps a desktop busy (a load of about
// one per core). The spinners call nothing, so forking them from this
// threaded process is safe.
// CPU seconds a process has used itself, from /proc (utime and stime).
double cpuSecondsOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto name = stat.rfind(')');
    if (name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    double ticks = 0;
    // State is the 3rd field; utime and stime the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class BusyMachine {
public:
    BusyMachine() {
        const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores; ++i) {
            const pid_t spinner = ::fork();
            if (spinner == 0) {
                // Gone with the benchmark, however it ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) asm volatile("");
            }
            if (spinner > 0) spinners_.push_back(spinner);
        }
        // Each has run a while before anything is measured, so the phase
        // measured meets the whole load from its first moment rather than
        // spinners still being started and scheduled.
        for (const pid_t spinner : spinners_) {
            for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 cpuSecondsOf(spinner) < 0.1 && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~BusyMachine() {
        for (const pid_t spinner : spinners_) ::kill(spinner, SIGKILL);
        for (const pid_t spinner : spinners_) ::waitpid(spinner, nullptr, 0);
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;
    std::size_t size() const { return spinners_.size(); }

private:
    std::vector<pid_t> spinners_;
};

// The daemon started on 100,000 rules and a history at its cap, or on 10
// rules and an empty history, on a machine kept busy with one spinning
// process per core: the time until its rules are in, and its resident
// memory then and after flows. Goals: with 100,000 rules, rules in within
// 1 s; with 10, within 0.5 s.
void measureStartAndMemory(benchmark::State& state, std::int64_t rules, bool fullHistory) {
    std::string whyNot;
    Bench trivial(Setup::trivialQueue, 0, false, whyNot);
    // Spinning, each seen running, before the daemon's data is written
    // and it starts: the start meets the load whole, however little data
    // there is to write.
    std::optional<BusyMachine> busy(std::in_place);
    Bench daemon(Setup::daemon, rules, fullHistory, whyNot);
    if (!trivial.ready() || !daemon.ready()) {
        state.SkipWithError(("skipped: " + whyNot).c_str());
        return;
    }
    const pid_t pid = daemon.daemon()->process().pid();
    const std::size_t spinners = busy->size();
    double rulesIn = 0, atStart = 0, afterFlows = 0, load = 0;
    for (auto _ : state) {
        // Ready means the rules are in, as the status shows; should it not
        // show them yet, until it does, on the same clock.
        rulesIn = daemon.startSeconds();
        while (daemon.daemon()->call(daemon.daemon()->client().status()).ruleCount < rules) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rulesIn = daemon.secondsSinceStart();
        }
        load = loadNow();
        busy.reset();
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
    const std::string name = rules == 100000 ? "100,000 rules and a history at its cap" : "10 rules, empty history";
    goalRun(name + formatted(": rules in within %.1f s of the start, one spinning process per core", rules == 100000 ? 1.0 : 0.5),
            "s", rules == 100000 ? 1.0 : 0.5, std::nullopt, rulesIn,
            formatted("%zu spinning processes; load %.1f as the rules were in", spinners, load));
    // Not the memory goal: that is the peak in sustained use at the cap,
    // which the case of 100,000 rules and a full history from one client
    // measures over 125,000 flows.
    note("%s: %.1f MB when ready, %.1f MB after 5,000 flows; trivial reader %.1f MB", name.c_str(), atStart,
         afterFlows, trivialMB);
}

void registerDesktop() {
    const auto add = [](const std::string& name, auto measure) {
        benchmark::RegisterBenchmark(name.c_str(), measure)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    for (const Clients clients : {Clients::shortLived, Clients::freshExecutable, Clients::newProgram}) {
        add("desktop: " + clientsName(clients) + ", context switches and CPU per flow",
            [clients](benchmark::State& state) { measureNewProcessFlows(state, clients); });
    }
    add("desktop: 10 rules and an empty history, start",
        [](benchmark::State& state) { measureStartAndMemory(state, 10, false); });
    add("desktop: 100000 rules and a history at its cap, start and memory",
        [](benchmark::State& state) { measureStartAndMemory(state, 100000, true); });
    add("desktop: at rest for a minute, CPU with the rule tools it runs", measureAtRest);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == trivialReaderFlag) {
        TrivialQueue reader;
        std::printf("%s\n", trivialReaderReady);
        std::fflush(stdout);
        for (;;) ::pause();
    }
    // Every case runs three times unless asked otherwise (those from a new
    // process per connection five): no goal is judged from fewer runs.
    std::vector<char*> arguments(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=" + std::to_string(runsForVerdict);
    runsAsked = std::any_of(arguments.begin(), arguments.end(), [](const char* argument) {
        return std::string_view(argument).starts_with("--benchmark_repetitions");
    });
    if (!runsAsked) arguments.push_back(repetitions.data());
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    // The files made for single connections, and the program copied there.
    char freshTemplate[] = "/tmp/tvq-bench-fresh-XXXXXX";
    if (::mkdtemp(freshTemplate)) freshFiles = freshTemplate;
    freshSource = ::open(TERVANQUIL_BENCH_CONNECT_EXECUTABLE, O_RDONLY | O_CLOEXEC);
    struct stat sourceStatus {};
    if (freshSource >= 0 && ::fstat(freshSource, &sourceStatus) == 0) freshSourceSize = sourceStatus.st_size;
    registerAll();
    registerDesktop();
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!freshFiles.empty()) std::filesystem::remove_all(freshFiles);
    printRuns();
    printGoals();
    return 0;
}
