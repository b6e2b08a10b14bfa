/*
 * Runs the filter daemon and traffic against it for tests. It finds the built programs and starts
 * the daemon as a Child in the client namespace, optionally wrapped to carry only the capabilities
 * its systemd unit allows. It waits for the daemon's readiness datagram, then connects a
 * FilterClient whose prompts Questions holds until a test answers them by destination port. Around
 * that sit load makers and readers: forked children that switch namespace and user with system
 * calls only and report through pipes, exit codes or shared memory, resolver and flood threads
 * bound in the server namespace, and readers of conntrack, iptables-save, netstat and the
 * nfnetlink_queue table.
 */
#include "DaemonHarness.hpp"

#include "Filter/Netfilter/NetfilterRules.hpp"

#include <TervanquilCore/Model/TervanquilIPC.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

// The process environment, which Child merges with the variables a caller adds before handing the
// result to execve.
extern char** environ;

namespace tervanquil::daemontest {

namespace fs = std::filesystem;

namespace {

// Gives back the path only when it is non-empty and exists; otherwise an empty path, which callers
// such as Daemon::start take to mean the program is not built.
fs::path built(const char* path) {
    const fs::path file(path);
    return !file.empty() && fs::exists(file) ? file : fs::path();
}

// The socket a service of Type=notify reports to, as systemd hands it over
// in NOTIFY_SOCKET.
class ReadinessSocket {
public:
    // A datagram socket bound at `path`. Neither the socket nor the bind is checked, so a failure
    // only shows later as waitReady never seeing a message.
    explicit ReadinessSocket(fs::path path) : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // `address` is zeroed and the copy stops one byte short of sun_path's end, so the path
        // always ends in a zero byte; a longer path is cut.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The daemon runs as root, but the socket must not depend on that.
        ::chmod(path_.c_str(), 0666);
    }
    // Closes the socket and removes its file, with the error_code overload so a file that is
    // already gone does not throw from the destructor.
    ~ReadinessSocket() {
        ::close(fd_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    // Whether the service said "READY=1" within the time; ends early once
    // `alive` says it has gone.
    bool waitReady(std::chrono::milliseconds limit, const std::function<bool()>& alive) {
        // The deadline is taken once, so the 200 ms poll slices together never run past `limit` by
        // more than one slice.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // The slices only notice a daemon that died before it was ready.
            if (::poll(&p, 1, 200) > 0) {
                char buffer[4096];
                // One recv takes one datagram. A notify message may carry several
                // newline-separated assignments, so each line is checked: "STATUS=up\nREADY=1"
                // counts as ready.
                const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
                    for (std::string line; std::getline(lines, line);) {
                        if (line == "READY=1") return true;
                    }
                }
            } else if (!alive()) {
                // `alive` is asked only when a slice passed with nothing to read, so a daemon that
                // sends READY=1 and then exits still counts as ready.
                return false;
            }
        }
        // The deadline passed with the daemon still alive but silent.
        return false;
    }

private:
    const fs::path path_;
    const int fd_;
};

} // namespace

// The three paths come from build-time macros; each is empty until that program has been built.
fs::path filterExecutable() { return built(TERVANQUIL_FILTER_EXECUTABLE); }
fs::path probeExecutable() { return built(TERVANQUIL_PROBE_EXECUTABLE); }
fs::path serverExecutable() { return built(TERVANQUIL_DEMO_SERVER_EXECUTABLE); }

// Prepares argv, the environment, the namespace path and the output file, then forks. The child
// joins the namespace, points stdin at /dev/null and stdout and stderr at `output`, and execs
// `argv[0]` as a path, without a PATH search.
Child::Child(const std::string& netns, const std::vector<std::string>& argv, const fs::path& output,
             const std::vector<std::string>& environment)
    : output_(output) {
    // Everything the child needs is made before fork(): after it, only calls
    // that are safe in the child of a threaded process.
    std::vector<std::string> variables = environment;
    // Added variables come first. An inherited entry is dropped when an added one starts with its
    // name plus '=': an added "TERVANQUIL_DEV=1" replaces an inherited "TERVANQUIL_DEV=0", but not
    // "TERVANQUIL_DEVX=0". An inherited entry without '=' has an empty name, which any added entry
    // starts with.
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const auto& added : environment) replaced = replaced || added.starts_with(name);
        if (!replaced) variables.emplace_back(text);
    }
    // The char pointers point into `argv` and `variables`, which live until the constructor
    // returns, so they stay valid through execve in the child.
    std::vector<char*> args, env;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& variable : variables) env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    // A named namespace is reached through the file `ip netns` keeps under /run/netns; an empty
    // name leaves the child in the caller's namespace.
    const std::string space = netns.empty() ? std::string() : "/run/netns/" + netns;
    // O_TRUNC starts the log empty for each run. O_APPEND keeps writes through stdout and stderr
    // from overwriting each other. dup2 clears close-on-exec on its copies, so the daemon keeps
    // its output while the original descriptor closes at exec.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot make " + output.string());

    pid_ = ::fork();
    if (pid_ == 0) {
        if (!space.empty()) {
            const int fd = ::open(space.c_str(), O_RDONLY | O_CLOEXEC);
            // 126 for a namespace that cannot be entered and 127 for a failed execve, so wait()
            // tells the two apart from the program's own codes.
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
        }
        // Opened without O_CLOEXEC, so it stays open in the program as well as behind stdin.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out);
    // `out` is closed above in the parent whether or not the fork worked.
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

// A child still running at destruction is killed outright and reaped, so no zombie or stray daemon
// outlives the object.
Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

// Reads the whole log afresh on each call, so it also sees output the child is still writing.
std::string Child::output() const {
    std::ifstream file(output_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Re-reads the log every 10 ms. The text is checked before the deadline, so even a zero limit
// looks once.
bool Child::waitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reaps without blocking every 5 ms. The status is cached, so later calls return it at once: an
// exit gives its code, a signal gives 128 plus its number (SIGKILL gives 137). A waitpid error
// caches -1, which also stops the loop.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (done < 0) {
            status_ = -1;
        } else if (std::chrono::steady_clock::now() > end) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

// Sends nothing once the child is reaped, so a pid the system has reused is never signalled.
void Child::signal(int number) const {
    if (!status_) ::kill(pid_, number);
}

// A zero-limit wait: it reaps a child that has exited, so running() also records the status.
bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

// Keeps each prompt with its reply callback until a test answers it through answer().
void Questions::ask(std::string request, std::function<void(std::string)> reply) {
    std::lock_guard guard(lock_);
    // An unreadable question is kept with an empty request, so the count
    // still shows it.
    PromptRequest decoded;
    try {
        decoded = TervanquilIPC::decode<PromptRequest>(request);
    } catch (const std::exception&) {
    }
    // A decode failure leaves `decoded` default-constructed, so it is kept all the same.
    held_.push_back({std::move(decoded), std::move(reply)});
    // Wakes waitFor, which recounts the held questions.
    changed_.notify_all();
}

// Returns every held question, answered ones included, once `count` are held or `limit` has
// passed, whichever comes first. On a timeout the result can be shorter than `count`, so callers
// compare its size.
std::vector<PromptRequest> Questions::waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, limit, [&] { return held_.size() >= count; });
    std::vector<PromptRequest> result;
    for (const auto& held : held_) result.push_back(held.request);
    return result;
}

// Answers, once, every held question whose destination port is `port` and that has not yet been
// answered.
void Questions::answer(std::int64_t port, Verdict verdict) {
    PromptAnswer answer;
    answer.verdict = verdict;
    answer.lifetime = PromptAnswer::Lifetime::once;
    // One encoded reply serves every matching question, since all get the same verdict and
    // lifetime.
    const std::string reply = TervanquilIPC::encode(PromptReply{answer, false});
    std::vector<std::function<void(std::string)>> replies;
    {
        std::lock_guard guard(lock_);
        // std::exchange empties the stored callback, so answering the same port again skips
        // questions that were already answered.
        for (auto& held : held_)
            if (held.reply && held.request.flow.destination.port == port) replies.push_back(std::exchange(held.reply, {}));
    }
    // The callbacks run after the lock is released, so a callback that leads to ask() does not
    // wait on the lock held here.
    for (auto& send : replies) send(reply);
}

std::string probeOutcome(const std::string& output) {
    auto text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // rfind gives npos when there is only one line, and then the whole text is that line.
    const auto line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const auto colon = line.rfind(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

// Puts the length in front as two big-endian bytes, the framing DNS uses over TCP: a 300-byte
// message gets 0x01 0x2c.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> message) {
    message.insert(message.begin(),
                   {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())});
    return message;
}

// Reads until `size` bytes have arrived, the wait fails, or the peer closes or errs. The bytes are
// thrown away; only whether all of them came back counts.
bool readWhole(int fd, std::size_t size, int limitMs) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size && netfilter::testing::waitFor(fd, POLLIN, limitMs)) {
        const ssize_t more = ::recv(fd, bytes.data() + got, size - got, 0);
        if (more <= 0) break;
        got += static_cast<std::size_t>(more);
    }
    return got == size;
}

// Finds the first conntrack entry of a TCP connection from local port `local` to port 53,
// optionally one already marked [ASSURED]. It returns that entry's mark masked to the DNS slot
// bits, or nullopt if there is none.
std::optional<std::uint32_t> dnsSlotBits(const NetworkNamespace& space, std::uint16_t local, bool assuredOnly) {
    std::istringstream table(commandOutput(space.exec() + "cat /proc/net/nf_conntrack"));
    // The spaces around the pair keep sport=53 from matching sport=5353, and dport=53 from
    // matching dport=530.
    const std::string ports = " sport=" + std::to_string(local) + " dport=53 ";
    for (std::string line; std::getline(table, line);) {
        const auto mark = line.find(" mark=");
        if (line.find(" tcp ") == std::string::npos || line.find(ports) == std::string::npos ||
            (assuredOnly && line.find("[ASSURED]") == std::string::npos) || mark == std::string::npos)
            continue;
        // stoul reads the decimal digits after " mark=" and stops at the space that follows them.
        return static_cast<std::uint32_t>(std::stoul(line.substr(mark + 6))) & netfilter::Mark::dnsSlotMask;
    }
    return std::nullopt;
}

// Runs `command` through the shell and returns its standard output with trailing newlines and
// carriage returns removed. A failed popen gives an empty string, and the exit status is ignored.
std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, count);
        ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// True only when the IPv4 and the IPv6 filter tables both hold the daemon's rule layout.
bool rulesInstalled(const NetworkNamespace& space) {
    const netfilter::RuleLayout layout;
    return netfilter::NetfilterRules::installed(layout, commandOutput(space.exec() + "iptables-save -t filter 2>/dev/null")) &&
           netfilter::NetfilterRules::installed(layout, commandOutput(space.exec() + "ip6tables-save -t filter 2>/dev/null"));
}

// Adds up the packet counters of every rule that sends to one of the three new-flow queues, in
// both families.
std::int64_t queuedFlowPackets(const NetworkNamespace& space) {
    const netfilter::RuleLayout layout;
    // The trailing space keeps queue 5 from matching "--queue-num 50".
    const auto queue = [](std::uint16_t number) { return "NFQUEUE --queue-num " + std::to_string(number) + " "; };
    std::int64_t packets = 0;
    for (const char* tool : {"iptables-save", "ip6tables-save"}) {
        std::istringstream rules(commandOutput(space.exec() + tool + " -c -t filter 2>/dev/null"));
        // "[packets:bytes] -A chain ...": new flows go to the flow queue, or
        // to the over-share or own-share queue for users past their share.
        for (std::string line; std::getline(rules, line);)
            if (line.starts_with('[') && (line.find(queue(layout.flowQueue)) != std::string::npos ||
                                          line.find(queue(layout.overShareQueue)) != std::string::npos ||
                                          line.find(queue(layout.ownShareQueue)) != std::string::npos))
                packets += std::strtoll(line.c_str() + 1, nullptr, 10);
    }
    return packets;
}

// With BPF the daemon starts as is (no wrapper). Without BPF it runs under its unit's
// capabilities, minus the bpf capability.
std::optional<std::vector<std::string>> withOrWithoutBpf(bool bpf, std::string& whyNot) {
    if (bpf) return std::vector<std::string>{};
    return asUnderItsUnit(whyNot, {"bpf"});
}

// Builds a command prefix that runs the daemon roughly as its unit does. It makes a private mount
// namespace with a fresh bpf file system on /sys/fs/bpf, then setpriv with no inheritable or
// ambient capabilities and a bounding set taken from the unit's CapabilityBoundingSet. It also
// turns on no-new-privileges when the unit asks for it.
std::optional<std::vector<std::string>> asUnderItsUnit(std::string& whyNot, const std::vector<std::string>& without) {
    for (const char* needed : {"/usr/bin/setpriv", "/usr/bin/unshare", "/sys/fs/bpf"}) {
        if (!fs::exists(needed)) {
            whyNot = std::string(needed) + " is not there";
            return std::nullopt;
        }
    }
    // A unit file that cannot be read yields no lines, so the capabilities stay empty and the
    // check below reports it.
    std::ifstream unit(TERVANQUIL_FILTER_UNIT);
    std::string capabilities, noNewPrivileges;
    for (std::string line; std::getline(unit, line);) {
        if (line.starts_with("CapabilityBoundingSet=")) {
            std::istringstream names(line.substr(line.find('=') + 1));
            // Each CapabilityBoundingSet line starts the list over, so the last one in the file
            // wins. "CapabilityBoundingSet=CAP_NET_ADMIN CAP_BPF" gives "-all,+net_admin,+bpf".
            capabilities = "-all";
            for (std::string name; names >> name;) {
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                capabilities += ",+" + (name.starts_with("cap_") ? name.substr(4) : name);
            }
        } else if (line.starts_with("NoNewPrivileges=")) {
            // Only the exact value "yes" adds --no-new-privs.
            noNewPrivileges = line.substr(line.find('=') + 1);
        }
    }
    if (capabilities.empty()) {
        whyNot = std::string("no CapabilityBoundingSet in ") + TERVANQUIL_FILTER_UNIT;
        return std::nullopt;
    }
    // Removals come after the additions, so "bpf" in `without` gives "...,+bpf,-bpf". In the
    // returned prefix, "sh" becomes $0 of the inner shell, and the daemon's program and arguments
    // that follow become "$@", which setpriv execs. A failed bpf mount exits with 125.
    for (const auto& name : without) capabilities += ",-" + name;
    // Ambient capabilities: none (the unit grants none); root's own set is
    // then the bounding set, as under systemd.
    return std::vector<std::string>{
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount -t bpf -o nosuid,nodev,noexec,mode=0700 bpf /sys/fs/bpf || exit 125; exec /usr/bin/setpriv " +
            std::string(noNewPrivileges == "yes" ? "--no-new-privs " : "") +
            "--inh-caps=-all --ambient-caps=-all --bounding-set=" + capabilities + " -- \"$@\"",
        "sh"};
}

// The path the daemon printed after the fixed phrase, up to the end of that line; when there is no
// newline, substr with npos takes the rest of the output.
std::optional<fs::path> pinnedMatch(const std::string& output) {
    const std::string said = "the firewall's match is pinned at ";
    const auto at = output.find(said);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + said.size();
    return fs::path(output.substr(start, output.find('\n', start) - start));
}

// Counts the lines that hook the daemon's output and input chains into OUTPUT and INPUT. Exact
// comparison works because the table is read without counters; duplicates each count, so 2 may
// also mean one hook twice.
int hooksIntoOurChains(const NetworkNamespace& space, const std::string& tool) {
    const netfilter::RuleLayout layout;
    const std::string output = "-A OUTPUT -j " + layout.outputChain(), input = "-A INPUT -j " + layout.inputChain();
    std::istringstream rules(commandOutput(space.exec() + tool + " -t filter 2>/dev/null"));
    int hooks = 0;
    for (std::string line; std::getline(rules, line);)
        if (line == output || line == input) ++hooks;
    return hooks;
}

// Builds everything in this order: the directories, the command line, the readiness socket, the
// daemon child in the client namespace, the io thread and the client. It then waits for readiness,
// pings, registers for prompts and checks the rules. Each failure returns nullptr with the reason
// in `whyNot`, and the half-built Daemon's destructor cleans up what was started.
std::unique_ptr<Daemon> Daemon::start(const NamespacePair& pair, const fs::path& scratch, std::string& whyNot,
                                      std::vector<std::string> extraArguments, std::chrono::seconds readyWithin,
                                      std::vector<std::string> through) {
    const auto program = filterExecutable();
    if (program.empty()) {
        whyNot = "tervanquil-filter is not built yet";
        return nullptr;
    }
    std::unique_ptr<Daemon> daemon(new Daemon());
    daemon->dataDirectory_ = scratch / "data";
    daemon->socketDirectory_ = scratch / "run";
    // The socket directory is 0755, so test users other than its owner can reach the daemon's
    // socket in it.
    fs::create_directories(daemon->socketDirectory_);
    fs::permissions(daemon->socketDirectory_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);

    // `through` (for instance the prefix from asUnderItsUnit) comes first, so it runs the filter
    // program as its command.
    std::vector<std::string> argv = std::move(through);
    argv.insert(argv.end(), {program.string(), "--data-dir", daemon->dataDirectory_.string()});
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    // The readiness socket lives only through start(); its destructor removes the file after the
    // wait.
    ReadinessSocket readiness(scratch / "notify.sock");
    auto environment = daemon->environment();
    environment.push_back("NOTIFY_SOCKET=" + readiness.path().string());
    // The daemon's output goes to daemon.log in the scratch directory, which the failure messages
    // below quote.
    daemon->process_ = std::make_unique<Child>(pair.client().name(), argv, scratch / "daemon.log", environment);

    // The work guard keeps io_.run() from returning while there is nothing to do, so the thread
    // lasts until the destructor resets the guard.
    daemon->work_.emplace(daemon->io_.get_executor());
    daemon->thread_ = std::thread([d = daemon.get()] { d->io_.run(); });
    FilterClient::Options options;
    options.devMode = true;
    options.socketDirectory = daemon->socketDirectory_;
    // The client looks in the same directory the daemon is told about through
    // TERVANQUIL_SOCKET_DIR, and hands incoming prompts to `questions_`.
    daemon->client_ = std::make_unique<FilterClient>(daemon->io_.get_executor(), daemon->questions_, options);

    // The daemon says it is ready once it serves its socket and its rules
    // are in, as it tells systemd.
    if (!readiness.waitReady(readyWithin, [&] { return daemon->process_->running(); })) {
        // readyWithin is in seconds, so count() prints the number the message gives as seconds.
        whyNot = "the daemon did not report that it is ready within " + std::to_string(readyWithin.count()) +
                 " s; its output:\n" + daemon->process_->output();
        return nullptr;
    }
    // Taken after READY=1, before the ping.
    daemon->readyAt_ = std::chrono::steady_clock::now();
    bool served = false;
    try {
        // Any exception from either call leaves `served` false and puts the error in `whyNot`.
        daemon->call(daemon->client_->ping());
        served = daemon->call(daemon->client_->registerPromptHandler());
    } catch (const std::exception& error) {
        whyNot = std::string("the ready daemon did not answer: ") + error.what();
    }
    if (!served) {
        // Only a refusal reaches here with `whyNot` still empty; an exception has already set it.
        if (whyNot.empty()) whyNot = "the ready daemon refused the registration for questions";
        return nullptr;
    }
    // READY=1 is meant to follow the rules; this checks that it did, in both families.
    if (!rulesInstalled(pair.client())) {
        whyNot = "the daemon reported that it is ready without its rules; its output:\n" + daemon->process_->output();
        return nullptr;
    }
    return daemon;
}

// The variables the daemon is started with; start() adds NOTIFY_SOCKET to them.
std::vector<std::string> Daemon::environment() const {
    return {"TERVANQUIL_DEV=1", "TERVANQUIL_SOCKET_DIR=" + socketDirectory_.string()};
}

// The client goes first, then the work guard and the io loop, and the thread is joined, so no
// handler runs once the daemon is gone. The daemon then gets SIGTERM, SIGKILL after 15 s, and a
// further wait of up to 15 s before its output is read.
Daemon::~Daemon() {
    client_.reset();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    if (process_ && process_->running()) {
        process_->signal(SIGTERM);
        if (!process_->wait(std::chrono::seconds(15))) process_->signal(SIGKILL);
    }
    // A daemon that was killed leaves its firewall match pinned (its rules
    // may still name it); nothing of the test's may stay on the machine.
    if (process_ && process_->wait(std::chrono::seconds(15))) {
        // The pin's path is read from the daemon's own output, so only a daemon that printed it
        // leaves anything to remove.
        if (const auto pin = pinnedMatch(process_->output())) {
            const fs::path directory = pin->parent_path();
            // (Without the separator: the names of earlier builds too.)
            const bool ownMount = directory.filename().string().starts_with("tervanquil-filter-bpf");
            if (pin->filename().string().starts_with("tervanquil-filter-udp-match") || ownMount) {
                ::unlink(pin->c_str());
                // The record and TCP matches, pinned beside it.
                std::string sender = pin->filename().string();
                // The companion names are the pin's file name with dots turned into dashes, plus
                // each suffix: a pin "x.y" also removes "x-y-sender", "x-y-tcp-sender" and
                // "x-y-tcp-elsewhere".
                std::replace(sender.begin(), sender.end(), '.', '-');
                for (const char* suffix : {"-sender", "-tcp-sender", "-tcp-elsewhere"})
                    ::unlink((directory / (sender + suffix)).c_str());
            }
            // MNT_DETACH unmounts even while the mount is still in use; rmdir then removes the
            // empty mount point.
            if (ownMount) {
                ::umount2(directory.c_str(), MNT_DETACH);
                ::rmdir(directory.c_str());
            }
        }
    }
}

// A DNS message with a 12-byte header: the id big-endian, then flags 0x01 0x00 for a query, or
// 0x81 0x80 for an answer, then one question and, for answers, `records` answer records. The name
// becomes length-prefixed labels; empty labels are skipped, so "a..b." gives the labels a and b.
std::vector<std::uint8_t> dnsMessage(std::uint16_t id, const std::string& name,
                                     std::optional<std::array<std::uint8_t, 4>> address, std::uint8_t records) {
    std::vector<std::uint8_t> message{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                      static_cast<std::uint8_t>(address ? 0x81 : 0x01),
                                      static_cast<std::uint8_t>(address ? 0x80 : 0x00), 0, 1, 0,
                                      static_cast<std::uint8_t>(address ? records : 0), 0, 0, 0, 0};
    std::size_t start = 0;
    // `<=` lets the last label through: when no dot is left, find gives npos and min clamps `end`
    // to the name's length.
    while (start <= name.size()) {
        const auto end = std::min(name.find('.', start), name.size());
        if (end > start) {
            message.push_back(static_cast<std::uint8_t>(end - start));
            message.insert(message.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                           name.begin() + static_cast<std::ptrdiff_t>(end));
        }
        start = end + 1;
    }
    message.insert(message.end(), {0, 0, 1, 0, 1}); // the root, type A, class IN
    // Records are only written for answers; a query carries just the question.
    for (std::uint8_t i = 0; address && i < records; ++i) {
        // The question's name by a pointer, type A, class IN, TTL 300, 4 bytes.
        message.insert(message.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4});
        message.insert(message.end(), address->begin(), address->end() - 1);
        message.push_back(static_cast<std::uint8_t>((*address)[3] + i));
    }
    return message;
}

// Adds the address as a /24 on veth-s in the server namespace; true when `ip` exits with 0.
bool addServerAddress(const NamespacePair& pair, const std::string& address) {
    return std::system(("ip -n " + pair.server().name() + " addr add " + address + "/24 dev veth-s").c_str()) == 0;
}

netfilter::testing::Fd stubResolverSocket(const NetworkNamespace& space, uid_t account) {
    NetworkNamespace::Entered inside(space);
    // The socket's owner is the file-system uid of the thread that made it.
    ::setfsuid(account);
    netfilter::testing::Fd stub(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    const auto bound = netfilter::testing::socketAddress(AF_INET, "127.0.0.53", 53);
    if (stub.fd >= 0 && ::bind(stub.fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)) != 0)
        return netfilter::testing::Fd(-1);
    return stub;
}

namespace {

// In a forked child, which has one thread: joins the network namespace
// `space` and becomes `uid` alone, with system calls only.
bool becomeIn(int space, std::uint32_t uid) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG ends the child if its parent dies. The groups are dropped and the gid
    // changed before the uid, since after setresuid to a non-root uid the gid can no longer be
    // changed.
    return ::setns(space, CLONE_NEWNET) == 0 && ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// A UDP socket bound to `address` port 53 in the calling thread's namespace.
int resolverSocket(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto bound = netfilter::testing::socketAddress(AF_INET, address.c_str(), 53);
    // A failure throws with errno's text; callers make these sockets in constructors, so a
    // resolver or flood without a socket never starts its thread.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)) != 0)
        throw std::runtime_error("no DNS socket on " + address + ": " + std::strerror(errno));
    return fd;
}

} // namespace

// A forked child in the client namespace, running as `uid`, sends each question in turn and waits
// up to `limit` for a datagram back. It writes the time in microseconds, or -1 for no answer, into
// a pipe. The result is empty unless a time came back for every question.
std::vector<double> lookUpOneAfterAnother(const NamespacePair& pair, std::uint32_t uid,
                                          const std::string& resolverAddress,
                                          const std::vector<std::vector<std::uint8_t>>& questions,
                                          std::chrono::milliseconds limit) {
    const auto target = netfilter::testing::socketAddress(AF_INET, resolverAddress.c_str(), 53);
    // The namespace and the pipe are opened before the fork, so the child needs neither paths nor
    // allocation.
    const int space = ::open(("/run/netns/" + pair.client().name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0) return {};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ::close(space);
        return {};
    }
    // poll takes milliseconds as an int.
    const int wait = static_cast<int>(limit.count());
    // Only system calls after the fork: this process has threads.
    const pid_t asker = ::fork();
    if (asker == 0) {
        if (!becomeIn(space, uid)) ::_exit(2);
        int fd = -1;
        std::uint8_t buffer[512];
        std::size_t asked = 0;
        for (const auto& question : questions) {
            // A new conversation now and then: one conversation's answers
            // reach the daemon only up to its share of the DNS queue.
            if (asked++ % 500 == 0) {
                if (fd >= 0) ::close(fd);
                fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)) != 0) ::_exit(3);
            }
            timespec start{}, end{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            ::send(fd, question.data(), question.size(), 0);
            pollfd ready{fd, POLLIN, 0};
            double spent = -1;
            // Any datagram on the connected socket counts as the answer; its id is not compared
            // with the question's.
            if (::poll(&ready, 1, wait) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
                ::clock_gettime(CLOCK_MONOTONIC, &end);
                // Seconds and nanoseconds are subtracted apart; a negative nanosecond part is
                // offset by the seconds. 0.9 s to 1.1 s gives 1e6 − 800000 = 200000 µs.
                spent = static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
                        static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
            }
            // A short write ends the child, so the parent reads fewer times than questions and
            // returns an empty result.
            if (::write(pipe[1], &spent, sizeof spent) != sizeof spent) ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(space);
    ::close(pipe[1]);
    std::vector<double> times;
    double spent = 0;
    // read returns 0 once the child has exited and the write end is closed, which ends the loop
    // early.
    while (asker > 0 && times.size() < questions.size() && ::read(pipe[0], &spent, sizeof spent) == sizeof spent)
        times.push_back(spent);
    ::close(pipe[0]);
    if (asker > 0) ::waitpid(asker, nullptr, 0);
    // Zero times for zero questions is still a match, so an empty input gives an empty result.
    return times.size() == questions.size() ? times : std::vector<double>{};
}

namespace {

// In a forked child, with system calls only: the new flows waiting in the
// daemon's flow queues, from the kernel's table (`table`, opened while the
// child could: number, peer, held, ...: nine numbers a line).
long flowsWaiting(int table, const std::uint16_t (&queues)[3]) {
    // Reads the table once, at most 8192 bytes, and sums the held count (third number) of each
    // line whose queue number (first number) is one of `queues`. A line "5 1234 700 2 65531 0 0 99
    // 1" adds 700 when queue 5 is asked for.
    char text[8192];
    // /proc files give fresh contents when read again from the start, so the one descriptor serves
    // every call.
    if (::lseek(table, 0, SEEK_SET) != 0) return 0;
    const ssize_t size = ::read(table, text, sizeof text);
    long waiting = 0;
    long fields[3] = {0, 0, 0};
    int field = 0;
    bool inNumber = false;
    for (ssize_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Only the first three numbers of a line are kept; the later ones are read past, but
            // `field` keeps counting.
            if (!inNumber && field < 3) fields[field] = 0;
            if (field < 3) fields[field] = fields[field] * 10 + (c - '0');
            inNumber = true;
            continue;
        }
        // A number ends at its first non-digit; a run of spaces moves `field` on only once.
        if (inNumber) ++field;
        inNumber = false;
        if (c != '\n') continue;
        for (const std::uint16_t queue : queues)
            if (field >= 3 && fields[0] == queue) waiting += fields[2];
        field = 0;
    }
    return waiting;
}

} // namespace

// A forked child in the client namespace, running as `uid`, binds a socket to each port from
// `firstPort` on the client address and sends one question from it to every server. Each port is a
// new source, so each send starts a new conversation. True only when the child exits 0.
bool startConversations(const NamespacePair& pair, std::uint32_t uid, const std::vector<std::string>& servers,
                        std::uint16_t firstPort, int ports) {
    const netfilter::RuleLayout layout;
    const std::uint16_t queues[3] = {layout.flowQueue, layout.overShareQueue, layout.ownShareQueue};
    std::vector<sockaddr_storage> targets;
    for (const auto& server : servers) targets.push_back(netfilter::testing::socketAddress(AF_INET, server.c_str(), 53));
    // The same question, id 9, goes out from every port.
    const auto question = dnsMessage(9, "many.tvq.test");
    const int space = ::open(("/run/netns/" + pair.client().name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0) return false;
    // Only system calls after the fork: this process has threads.
    const pid_t asker = ::fork();
    if (asker == 0) {
        // The kernel's table of the queues is root's to open.
        if (::setns(space, CLONE_NEWNET) != 0) ::_exit(2);
        // The queue table is opened while the child is still root and in the namespace, then read
        // after the switch to `uid` through the open descriptor.
        const int table = ::open("/proc/self/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
        if (!becomeIn(space, uid)) ::_exit(2);
        for (int i = 0; i < ports; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto from = netfilter::testing::socketAddress(AF_INET, NamespacePair::clientAddress4,
                                                                static_cast<std::uint16_t>(firstPort + i));
            // A port that cannot be bound is skipped without a send.
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(sockaddr_in)) == 0)
                for (const auto& target : targets)
                    ::sendto(fd, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof(sockaddr_in));
            ::close(fd);
            // The pause comes after every hundredth port: i = 99, 199, ....
            if (i % 100 != 99) continue;
            ::usleep(5000);
            // No faster than the daemon decides them: a question the full
            // queue drops starts no conversation, and one asked again at
            // the pace that lost it is lost again. A second at most.
            for (int waited = 0; table >= 0 && waited < 1000 && flowsWaiting(table, queues) > 512; ++waited)
                ::usleep(1000);
        }
        ::_exit(0);
    }
    ::close(space);
    int status = -1;
    return asker > 0 && ::waitpid(asker, &status, 0) == asker && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number of lines in the tvq-dns-udp hashlimit table. commandOutput strips the trailing
// newline, so "a\nb" counts 2; a missing table gives empty output and 0.
std::int64_t dnsShares(const NetworkNamespace& space) {
    const std::string table = commandOutput(space.exec() + "cat /proc/net/ipt_hashlimit/tvq-dns-udp 2>/dev/null");
    return table.empty() ? 0 : std::count(table.begin(), table.end(), '\n') + 1;
}

// Binds a UDP socket on `address` port 53 in the server namespace. A thread then answers every
// query of 17 bytes or more with its own bytes turned into a response carrying one A record.
AnyNameResolver::AnyNameResolver(const NetworkNamespace& server, const std::string& address, AddressOf addressOf) {
    NetworkNamespace::Entered there(server);
    const int fd = resolverSocket(address);
    thread_ = std::thread([this, fd, addressOf = std::move(addressOf)] {
        std::uint8_t buffer[512];
        // `running_` is checked after each wait of at most 100 ms, so the destructor's join takes
        // up to about that long.
        while (running_) {
            if (!netfilter::testing::waitFor(fd, POLLIN, 100)) continue;
            sockaddr_storage from{};
            socklen_t size = sizeof from;
            const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer - 16, 0, reinterpret_cast<sockaddr*>(&from), &size);
            // Anything shorter than 17 bytes is dropped unanswered.
            if (got < 17) continue;
            std::vector<std::uint8_t> answer(buffer, buffer + got);
            // Response flags, and one answer in the answer count; the question stays as the sender
            // wrote it.
            answer[2] = 0x81;
            answer[3] = 0x80;
            answer[7] = 1;
            answer.insert(answer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4});
            const std::array<std::uint8_t, 4> to =
                addressOf ? addressOf(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)))
                          : std::array<std::uint8_t, 4>{198, 18, buffer[0], buffer[1]};
            answer.insert(answer.end(), to.begin(), to.end());
            ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
            // Counts each answer handled, whether or not sendto succeeded.
            ++answered_;
        }
        ::close(fd);
    });
}

// The thread sees the flag within one wait, closes its socket and ends; join waits for that.
AnyNameResolver::~AnyNameResolver() {
    running_ = false;
    thread_.join();
}

// Sends one fixed DNS message from a socket bound on `address` port 53 in the server namespace,
// round robin to `targets`. It sends in turns every 10 ms until `limit` has passed or the
// destructor stops it.
DnsAnswerFlood::DnsAnswerFlood(const NetworkNamespace& server, const std::string& address, std::vector<Target> targets,
                               int perSecond, std::chrono::seconds limit, std::vector<std::uint8_t> message) {
    NetworkNamespace::Entered there(server);
    const int fd = resolverSocket(address);
    // Many records: each costs a reader that learns from it.
    if (message.empty()) message = dnsMessage(0x4242, "flood.tvq.test", std::array<std::uint8_t, 4>{198, 18, 0, 1}, 60);
    thread_ = std::thread([this, fd, targets = std::move(targets), perSecond, limit, answer = std::move(message)] {
        std::vector<sockaddr_storage> to;
        for (const auto& target : targets)
            to.push_back(netfilter::testing::socketAddress(AF_INET, target.address.c_str(), target.port));
        // A hundredth of a second's worth at a time.
        const int perTurn = std::max(1, perSecond / 100);
        const auto start = std::chrono::steady_clock::now();
        // Each turn is due 10 ms after the last one was due, not after it ended, so lateness does
        // not add up; a late turn is sent at once.
        auto next = start;
        std::size_t turn = 0;
        while (running_ && std::chrono::steady_clock::now() - start < limit) {
            for (int i = 0; i < perTurn; ++i, ++turn) {
                // `turn` keeps counting across turns, so the targets keep rotating.
                const auto& target = to[turn % to.size()];
                // Targets are IPv4 addresses, so the length of a sockaddr_in is passed.
                if (::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                             sizeof(sockaddr_in)) > 0)
                    ++sent_;
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    });
}

// The thread finishes the turn it is in, closes its socket and ends.
DnsAnswerFlood::~DnsAnswerFlood() {
    running_ = false;
    thread_.join();
}

// Closes the write end first, so the read sees end-of-file if the child exits without writing.
// Gives -1 for a failed fork or a missing value, and reaps the child.
double timeFromChild(pid_t child, int pipe[2]) {
    ::close(pipe[1]);
    double spent = -1;
    if (child < 0 || ::read(pipe[0], &spent, sizeof spent) != sizeof spent) spent = -1;
    ::close(pipe[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return spent;
}

// A forked child in `space`, running as `uid`, times one blocking TCP connect and reports
// microseconds, or -1 on failure, through a pipe.
double connectAs(const NetworkNamespace& space, uid_t uid, const char* address, std::uint16_t port,
                 std::chrono::seconds limit) {
    // A colon in the address means IPv6; the address length follows from the family.
    const int family = std::strchr(address, ':') ? AF_INET6 : AF_INET;
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const auto target = netfilter::testing::socketAddress(family, address, port);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    // The fork happens inside `space`, so the child starts in that network namespace.
    NetworkNamespace::Entered inside(space);
    const pid_t child = ::fork();
    if (child == 0) {
        // Nothing here may allocate: the caller has other threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A reset instead of a FIN: no TIME_WAIT piles up.
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        // On a blocking socket the send timeout also bounds connect, so a connection that is never
        // answered fails after `limit`.
        const timeval most{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &most, sizeof most);
        timespec start{}, end{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        const int result = ::connect(client, reinterpret_cast<const sockaddr*>(&target), length);
        ::clock_gettime(CLOCK_MONOTONIC, &end);
        const double spent = result == 0 ? static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
                                               static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3
                                         : -1;
        (void)!::write(pipe[1], &spent, sizeof spent);
        ::_exit(0);
    }
    return timeFromChild(child, pipe);
}

namespace {

// One queue's line of the kernel's table: number, peer, held, copy mode,
// copy range, dropped when full, dropped when the reader's buffer was full,
// last id, 1.
struct QueueLine {
    // Both kinds of drop, added together.
    std::int64_t dropped = 0;
    // The last packet id the queue gave out; it counts up with each packet queued.
    std::int64_t lastId = 0;
    // Packets waiting for the daemon's verdict.
    std::int64_t held = 0;
};

// Reads the kernel's queue table and returns the line for `queue`, or zeros when the queue is not
// listed.
QueueLine queueLine(const NetworkNamespace& space, std::uint16_t queue) {
    // Read here, not by a command: a test that holds the daemon while a
    // queue fills looks often, and must not keep it held for long.
    NetworkNamespace::Entered inside(space);
    // thread-self, not self: entering the namespace moves only this thread, while /proc/self names
    // the process's main thread.
    std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::int64_t number = 0, peer = 0, held = 0, mode = 0, range = 0, full = 0, unread = 0, id = 0, one = 0;
    // Nine numbers a line; the loop stops at the first line that does not parse.
    while (table >> number >> peer >> held >> mode >> range >> full >> unread >> id >> one)
        if (number == queue) return {full + unread, id, held};
    return {};
}

} // namespace

// Both kinds of drop for one queue.
std::int64_t queueDrops(const NetworkNamespace& space, std::uint16_t number) {
    return queueLine(space, number).dropped;
}

// The drops of every queue in `numbers`, summed; each one reads the table afresh.
std::int64_t queueDrops(const NetworkNamespace& space, const std::vector<std::uint16_t>& numbers) {
    std::int64_t all = 0;
    for (const auto number : numbers) all += queueDrops(space, number);
    return all;
}

// The last id given out, which tells how many packets the queue has taken so far.
std::int64_t queuedSoFar(const NetworkNamespace& space, std::uint16_t number) {
    return queueLine(space, number).lastId;
}

// Packets the queue holds right now.
std::int64_t queueHeld(const NetworkNamespace& space, std::uint16_t number) { return queueLine(space, number).held; }

namespace tcpcounters {

// One of the kernel's TCP counters of `space` (TcpExt in /proc/net/netstat).
std::int64_t tcpExtCounter(const NetworkNamespace& space, std::string_view counter) {
    // Finds `counter` among the TcpExt names and returns the value in the same position on the
    // next line, or 0 when it is not there.
    std::istringstream table(commandOutput(space.exec() + "cat /proc/net/netstat"));
    // Pairs of lines: "TcpExt: names...", then "TcpExt: values...".
    for (std::string names, values; std::getline(table, names) && std::getline(table, values);) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream name(names), value(values);
        for (std::string n, v; name >> n && value >> v;)
            if (n == counter) return std::strtoll(v.c_str(), nullptr, 10);
    }
    return 0;
}

} // namespace tcpcounters

// SYNs that TCP sent again in `space`.
std::int64_t synsSentAgain(const NetworkNamespace& space) {
    return tcpcounters::tcpExtCounter(space, "TCPSynRetrans");
}

// Connections a full accept queue turned away in `space`.
std::int64_t listenOverflows(const NetworkNamespace& space) {
    return tcpcounters::tcpExtCounter(space, "ListenOverflows");
}

// Forks `processes` children in `space`, each running as `uid`, which all wait on a pipe and then
// each make `each` TCP connects one after another. Returns the total number of failures.
int connectBackToBack(const NetworkNamespace& space, uid_t uid, const char* address, std::uint16_t port,
                      int processes, int each) {
    const int family = std::strchr(address, ':') ? AF_INET6 : AF_INET;
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const auto target = netfilter::testing::socketAddress(family, address, port);
    NetworkNamespace::Entered inside(space);
    // Every process is made before any connects: on a busy machine making
    // them takes longer than their connections do.
    int go[2];
    // Without the go pipe nothing runs, and every connection counts as failed.
    if (::pipe2(go, O_CLOEXEC) != 0) return processes * each;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child > 0) {
            children.push_back(child);
            continue;
        }
        // Nothing here may allocate: the caller has other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // 255 marks a failed switch of user; it is counted below as 255 failures.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
        ::close(go[1]);
        char none;
        // A child waits until the parent closes the write end; read then returns 0, so all of them
        // start at once. Only EINTR is retried.
        while (::read(go[0], &none, 1) < 0 && errno == EINTR) {
        }
        int failed = 0;
        for (int n = 0; n < each; ++n) {
            const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A reset instead of a FIN: no TIME_WAIT piles up.
            const linger abort{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            if (::connect(client, reinterpret_cast<const sockaddr*>(&target), length) != 0) ++failed;
            ::close(client);
        }
        ::_exit(failed > 254 ? 254 : failed);
    }
    ::close(go[0]);
    ::close(go[1]);
    // The go pipe is closed by now, which started the children. Children that were never forked
    // count every connection as failed.
    int failed = (processes - static_cast<int>(children.size())) * each;
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal counts all of its connections as failed.
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : each;
    }
    return failed;
}

// The same `uid` for each of `processes` children; a negative count makes none.
NewFlowFlood::NewFlowFlood(const NetworkNamespace& space, uid_t uid, int processes, const std::string& address,
                           std::uint16_t firstPort, int ports, int sockets, std::chrono::seconds limit, int type,
                           int perSecond)
    : NewFlowFlood(space, std::vector<uid_t>(static_cast<std::size_t>(std::max(processes, 0)), uid), address, firstPort,
                   ports, sockets, limit, type, perSecond) {}

// Forks one child per uid in `space` to send new flows until `limit` passes, counting sends in an
// atomic that lives in shared memory. A TCP child starts a non-blocking connect per socket per
// port and closes it at once. A UDP child makes fresh sockets each round, so each round comes from
// new source ports, and sends 32 zero bytes from each to every port.
NewFlowFlood::NewFlowFlood(const NetworkNamespace& space, const std::vector<uid_t>& uids, const std::string& address,
                           std::uint16_t firstPort, int ports, int sockets, std::chrono::seconds limit, int type,
                           int perSecond) {
    const int processes = static_cast<int>(uids.size());
    // An anonymous shared mapping stays shared after fork, so the children's additions reach
    // sent() in the parent.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    // Built in place in the mapping; munmap in the destructor frees it without a delete.
    sent_ = new (shared) std::atomic<long>(0);
    const int netns = ::open(("/run/netns/" + space.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) return;
    const int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    sockaddr_storage target = netfilter::testing::socketAddress(family, address.c_str(), firstPort);
    // Where the port sits is the same in either family's address.
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    // Made before fork so the children need not allocate.
    std::vector<int> fds(static_cast<std::size_t>(sockets), -1);
    const long seconds = static_cast<long>(limit.count());
    const pid_t parent = ::getpid();
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid > 0) {
            children_.push_back(pid);
            continue;
        }
        // Nothing here may allocate: the caller has other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come, so a
        // different parent ends the child here.
        if (::getppid() != parent) ::_exit(1);
        const uid_t uid = uids[static_cast<std::size_t>(i)];
        if (::setns(netns, CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
            ::setuid(uid) != 0)
            ::_exit(3);
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        const char payload[32] = {};
        // The pace is split evenly between children; zero or less means no pacing at all.
        const double eachPerSecond = perSecond > 0 ? static_cast<double>(perSecond) / processes : 0;
        for (long rounds = 0;; ++rounds) {
            if (eachPerSecond > 0) {
                // Each round when its share of the pace says.
                const double at = static_cast<double>(rounds) * ports * sockets / eachPerSecond;
                timespec due = start;
                due.tv_sec += static_cast<time_t>(at);
                // The fraction of a second becomes nanoseconds; the carry below keeps tv_nsec
                // under one second, as clock_nanosleep needs.
                due.tv_nsec += static_cast<long>((at - static_cast<double>(static_cast<time_t>(at))) * 1e9);
                if (due.tv_nsec >= 1000000000) {
                    due.tv_sec += 1;
                    due.tv_nsec -= 1000000000;
                }
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            }
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // The only way out of the loop: each child ends itself after `seconds`.
            if (now.tv_sec - start.tv_sec >= seconds) ::_exit(0);
            if (type == SOCK_STREAM) {
                // A SYN each: the connection is left as soon as it is asked for.
                for (int port = 0; port < ports; ++port) {
                    in->sin_port = htons(static_cast<std::uint16_t>(firstPort + port));
                    for (int i = 0; i < sockets; ++i) {
                        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                        if (fd < 0) continue;
                        // 0 or EINPROGRESS means the SYN went out; the connection is abandoned by
                        // the close right after.
                        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0 || errno == EINPROGRESS)
                            sent_->fetch_add(1, std::memory_order_relaxed);
                        ::close(fd);
                    }
                }
                continue;
            }
            // A socket that fails stays -1 and is skipped below.
            for (auto& fd : fds) fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            for (int port = 0; port < ports; ++port) {
                in->sin_port = htons(static_cast<std::uint16_t>(firstPort + port));
                for (const int fd : fds) {
                    if (fd >= 0 && ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&target),
                                            length) > 0)
                        sent_->fetch_add(1, std::memory_order_relaxed);
                }
            }
            for (auto& fd : fds) ::close(fd);
        }
    }
    ::close(netns);
    // true only when every child was forked; an early return before the loop leaves `started_`
    // untouched.
    started_ = static_cast<int>(children_.size()) == processes;
}

// 0 when the shared counter was never mapped.
long NewFlowFlood::sent() const { return sent_ ? sent_->load(std::memory_order_relaxed) : 0; }

// Kills every child, then reaps each. Clearing the list makes a second stop(), as from the
// destructor, do nothing.
void NewFlowFlood::stop() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    children_.clear();
}

// stop() runs before the mapping is freed; killed children no longer write to it.
NewFlowFlood::~NewFlowFlood() {
    stop();
    if (sent_) ::munmap(sent_, sizeof(std::atomic<long>));
}

} // namespace tervanquil::daemontest
