#pragma once

#include "../Netfilter/NamespaceFixture.hpp"
#include "../Netfilter/TestSockets.hpp"

#include "TervanquilApp/FilterConnection/FilterClient.hpp"

#include <TervanquilCore/Engine/PromptRequest.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The running daemon as the end-to-end tests and the daemon benchmark see
// it: the built tervanquil-filter with real interception inside the client
// side of a namespace pair, a filter client that talks to it in development
// mode, and programs started in either namespace.
namespace tervanquil::daemontest {

using netfilter::testing::NamespacePair;
using netfilter::testing::NetworkNamespace;
using netfilter::testing::ScratchDirectory;

// Built programs, or empty when the build has no such target.
std::filesystem::path filterExecutable();
std::filesystem::path probeExecutable();
// What the probe's connect came to: the end of its last line of output
// ("connected", "refused", ...).
std::string probeOutcome(const std::string& output);
std::filesystem::path serverExecutable();

// A program started in a network namespace (or in ours, for an empty name),
// its standard output and error going to a file.
class Child {
public:
    Child(const std::string& netns, const std::vector<std::string>& argv, const std::filesystem::path& output,
          const std::vector<std::string>& environment = {});
    ~Child(); // kills and reaps it when still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const;
    // Whether the output holds `text` within the time.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit) const;
    // The exit status, or nothing when it had not ended within the time.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void signal(int number) const;
    bool running();

private:
    pid_t pid_ = -1;
    std::filesystem::path output_;
    std::optional<int> status_;
};

// A process held stopped (SIGSTOP) until release() or the end of the scope:
// an assertion that fails while the daemon is held never leaves it stopped
// for the rest of the test.
class Stopped {
public:
    explicit Stopped(const Child& process) : process_(process) { process_.signal(SIGSTOP); }
    ~Stopped() { release(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void release() const { process_.signal(SIGCONT); }

private:
    const Child& process_;
};

// The questions the daemon puts to its registered application, held until
// the test answers them.
class Questions final : public AppXPCProtocol {
public:
    void ask(std::string request, std::function<void(std::string)> reply) override;
    void blocked(std::string) override {}

    // Waits until `count` questions came; the questions so far.
    std::vector<PromptRequest> waitFor(std::size_t count, std::chrono::milliseconds limit);
    // Answers every held question about this destination port, once.
    void answer(std::int64_t port, Verdict verdict);

private:
    struct Held {
        PromptRequest request;
        std::function<void(std::string)> reply;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Held> held_;
};

// The daemon under test with its own data and socket directories.
class Daemon {
public:
    // Starts it in the client namespace of `pair` and waits until it serves
    // its socket and its rules are in place (within `readyWithin`);
    // nothing, with the reason in `whyNot`, when it could not. `through`
    // is a command that runs it: one that sets something up and then execs
    // its arguments in its own place, so the pid stays the daemon's.
    static std::unique_ptr<Daemon> start(const NamespacePair& pair, const std::filesystem::path& scratch,
                                         std::string& whyNot, std::vector<std::string> extraArguments = {},
                                         std::chrono::seconds readyWithin = std::chrono::seconds(20),
                                         std::vector<std::string> through = {});
    ~Daemon();

    // The filter client, registered for questions with `questions`.
    FilterClient& client() { return *client_; }
    Questions& questions() { return *questions_; }
    Child& process() { return *process_; }
    const std::filesystem::path& dataDirectory() const { return dataDirectory_; }
    // When its readiness came, as the daemon tells systemd.
    std::chrono::steady_clock::time_point readyAt() const { return readyAt_; }
    std::vector<std::string> environment() const;

    // Runs one client operation and waits for it. The limit finds a daemon
    // that never answers; a busy machine (CI on two loaded cores) may take
    // seconds for an answer that is not late, so it is no yardstick.
    template <class T>
    T call(asio::awaitable<T> operation) {
        auto done = asio::co_spawn(io_, std::move(operation), asio::use_future);
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the daemon did not answer within 60 s");
        return done.get();
    }

private:
    Daemon() = default;

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::filesystem::path dataDirectory_, socketDirectory_;
    std::shared_ptr<Questions> questions_ = std::make_shared<Questions>();
    std::unique_ptr<FilterClient> client_;
    std::unique_ptr<Child> process_;
    std::chrono::steady_clock::time_point readyAt_;
};

// What Daemon::start's `through` runs the daemon with to run it as its
// systemd unit does: only the capabilities the unit file grants, without new
// privileges, in a mount namespace of its own where a BPF file system is
// mounted at /sys/fs/bpf as systemd mounts it. Nothing, with the reason in
// `whyNot`, where that cannot be done here. `without` names capabilities the
// unit grants that are taken away too (as setpriv names them: "bpf" stands
// for a kernel that will not load the BPF program).
std::optional<std::vector<std::string>> asUnderItsUnit(std::string& whyNot,
                                                       const std::vector<std::string>& without = {});

// What Daemon::start's `through` is for a daemon with the BPF program (no
// command), or without it as its unit runs it on a kernel that will not
// load the program (asUnderItsUnit() without "bpf").
std::optional<std::vector<std::string>> withOrWithoutBpf(bool bpf, std::string& whyNot);

// Where the daemon says it pinned its UDP match, from its output.
std::optional<std::filesystem::path> pinnedMatch(const std::string& output);

// How many rules of each table (iptables-save or ip6tables-save in `space`)
// hook our chains into OUTPUT and INPUT: 2 for one filter's rules.
int hooksIntoOurChains(const NetworkNamespace& space, const std::string& tool);

// A DNS message as it goes over TCP: its length first.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> message);
// Whether `size` bytes (a framed message) came on a TCP socket within
// `limitMs` milliseconds of quiet.
bool readWhole(int fd, std::size_t size, int limitMs = 5000);

// The DNS slot bits in the mark of the tracked TCP conversation from local
// port `local` to port 53 in `space`, as the kernel keeps them; only an
// assured one (a reply seen) with `assuredOnly`. Nothing where none is kept.
std::optional<std::uint32_t> dnsSlotBits(const NetworkNamespace& space, std::uint16_t local, bool assuredOnly);

// A shell command's standard output, without its last line break.
std::string commandOutput(const std::string& command);

// Whether our rules are in both tables of the namespace.
bool rulesInstalled(const NetworkNamespace& space);
// Packets our rules have sent to the flow queue in `space` (the first
// packets of new TCP and UDP flows), from the rules' own counters.
std::int64_t queuedFlowPackets(const NetworkNamespace& space);

// Packets the kernel of `space` dropped at queue `number` since it was
// bound (full, or the reader's socket buffer full), from its own table.
std::int64_t queueDrops(const NetworkNamespace& space, std::uint16_t number);
// Of all of `numbers` together.
std::int64_t queueDrops(const NetworkNamespace& space, const std::vector<std::uint16_t>& numbers);
// Packets the kernel of `space` has handed to queue `number` so far (its
// last packet id), from its own table.
std::int64_t queuedSoFar(const NetworkNamespace& space, std::uint16_t number);

// Packets queue `number` of `space` holds now, waiting for their verdict.
std::int64_t queueHeld(const NetworkNamespace& space, std::uint16_t number);

// The SYNs the kernel of `space` has sent again (TcpExt TCPSynRetrans): a
// SYN dropped on its way (a full queue) is sent again after a second.
std::int64_t synsSentAgain(const NetworkNamespace& space);
// The connections a listener of `space` turned away because its queue of
// connections not yet accepted was full (TcpExt ListenOverflows): each
// costs its client's SYN a second, as a SYN the filter dropped does.
std::int64_t listenOverflows(const NetworkNamespace& space);

// TCP connections one after another, `each` from each of `processes`
// processes of user `uid` in `space` at once (all made before the first
// connects), to `address` and `port`: how many of them failed.
int connectBackToBack(const NetworkNamespace& space, uid_t uid, const char* address, std::uint16_t port,
                      int processes, int each);

// A DNS message written by hand: a question for `name` (type A, class IN)
// with transaction id `id`, or, with an address, the answer to it, holding
// `records` A records for the name (the address's last byte counting up).
std::vector<std::uint8_t> dnsMessage(std::uint16_t id, const std::string& name,
                                     std::optional<std::array<std::uint8_t, 4>> address = std::nullopt,
                                     std::uint8_t records = 1);

// A UDP socket of `account` bound to 127.0.0.53 port 53 in `space`, as the
// machine's stub resolver has; fd -1 where it cannot be made.
netfilter::testing::Fd stubResolverSocket(const NetworkNamespace& space, uid_t account);

// A second address on the server side of `pair`, for a resolver of its own.
bool addServerAddress(const NamespacePair& pair, const std::string& address);

// `uid` asks the resolver at `resolverAddress` port 53 (from the client side
// of `pair`) each question, one after another, from a new conversation (a
// socket of its own) every 500 questions: the time each took to be
// answered, in microseconds, or negative when no answer came within
// `limit`. Empty when the asking process could not be started.
std::vector<double> lookUpOneAfterAnother(const NamespacePair& pair, std::uint32_t uid,
                                          const std::string& resolverAddress,
                                          const std::vector<std::vector<std::uint8_t>>& questions,
                                          std::chrono::milliseconds limit = std::chrono::seconds(2));

// A UDP conversation with each of `servers` port 53 from each port of
// `ports` from `firstPort` on the client side of `pair`, started by `uid`:
// one question each, the socket closed at once (the connection tracker keeps
// the conversation). Paced so that the daemon decides them as they come.
// Whether the asking process ran to its end.
bool startConversations(const NamespacePair& pair, std::uint32_t uid, const std::vector<std::string>& servers,
                        std::uint16_t firstPort, int ports);

// The UDP conversations the kernel of `space` keeps a share of the DNS
// queue for, from the table of the rule's shares.
std::int64_t dnsShares(const NetworkNamespace& space);

// A resolver someone runs for themselves at `address` port 53 on the server
// side: it answers every question with one address. Stops when destroyed.
class AnyNameResolver {
public:
    // The address of each answer: `addressOf` the question (the whole
    // message), else 198.18 and the question's transaction id.
    using AddressOf = std::function<std::array<std::uint8_t, 4>(std::span<const std::uint8_t> question)>;
    AnyNameResolver(const NetworkNamespace& server, const std::string& address, AddressOf addressOf = nullptr);
    ~AnyNameResolver();
    long answered() const { return answered_; }

private:
    std::atomic<bool> running_{true};
    std::atomic<long> answered_{0};
    std::thread thread_;
};

// DNS answers (`message`, or a long answer for a name nobody uses) sent from
// `address` port 53 on the server side to each of `targets` in turn,
// `perSecond` in all, until destroyed or `limit` has passed: the traffic
// stays between the namespaces and ends on its own.
class DnsAnswerFlood {
public:
    struct Target {
        std::string address;
        std::uint16_t port;
    };
    DnsAnswerFlood(const NetworkNamespace& server, const std::string& address, std::vector<Target> targets,
                   int perSecond, std::chrono::seconds limit, std::vector<std::uint8_t> message = {});
    ~DnsAnswerFlood();
    long sent() const { return sent_; }

private:
    std::atomic<bool> running_{true};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

// The time a process forked to measure one thing wrote to `pipe`: closes
// the write end here, reads the time and waits for `child`; -1 when the
// fork failed (`child` negative) or nothing came.
double timeFromChild(pid_t child, int pipe[2]);

// One TCP connect() in `space` to `address` and `port`, from a process of
// user `uid` forked for it, given up after `limit`: the time connect() took,
// in microseconds, or negative when it failed or timed out.
double connectAs(const NetworkNamespace& space, uid_t uid, const char* address, std::uint16_t port,
                 std::chrono::seconds limit);

// New UDP flows as fast as the kernel takes them: `processes` processes of
// user `uid` in `space`, each sending, round after round, one datagram from
// each of `sockets` new sockets to each of `ports` ports of `address` from
// `firstPort` on, so every datagram is a flow of its own, until destroyed
// or `limit` has passed. The traffic stays between the namespaces, and the
// processes end on their own.
class NewFlowFlood {
public:
    // Datagrams, each from a socket of its own, or (SOCK_STREAM) connections
    // asked for and left at once; with `perSecond`, no faster than that
    // from all processes together.
    NewFlowFlood(const NetworkNamespace& space, uid_t uid, int processes, const std::string& address,
                 std::uint16_t firstPort, int ports, int sockets, std::chrono::seconds limit, int type = SOCK_DGRAM,
                 int perSecond = 0);
    // A process for each of `uids`, each under its uid.
    NewFlowFlood(const NetworkNamespace& space, const std::vector<uid_t>& uids, const std::string& address,
                 std::uint16_t firstPort, int ports, int sockets, std::chrono::seconds limit, int type = SOCK_DGRAM,
                 int perSecond = 0);
    ~NewFlowFlood();
    NewFlowFlood(const NewFlowFlood&) = delete;
    NewFlowFlood& operator=(const NewFlowFlood&) = delete;

    // Whether every process started.
    bool started() const { return started_; }
    // Datagrams the kernel took (connections it began) so far, from every process.
    long sent() const;
    // Ends the processes and waits for them.
    void stop();

private:
    std::vector<pid_t> children_;
    std::atomic<long>* sent_ = nullptr; // shared with the processes
    bool started_ = false;
};

} // namespace tervanquil::daemontest
