#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <OrvCore/UnifiedLog.hpp>

#include "Filter/FlowSource.hpp"
#include "Filter/FlowIds.hpp"
#include "Filter/Netfilter/CapturedFlows.hpp"
#include "Filter/Netfilter/ConnectionMarks.hpp"
#include "Filter/Netfilter/DnsOverTcp.hpp"
#include "Filter/Netfilter/HostNameCache.hpp"
#include "Filter/Netfilter/NameLearning.hpp"
#include "Filter/Netfilter/NetfilterRules.hpp"
#include "Filter/Netfilter/PacketLog.hpp"
#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/ProcessAttribution.hpp"
#include "Filter/Netfilter/ResolverAccount.hpp"
#include "Filter/Netfilter/RuleInstaller.hpp"
#include "Filter/Netfilter/RulesetWatch.hpp"
#include "Filter/Netfilter/SubordinateUids.hpp"

namespace tervanquil::netfilter {

// The daemon's flow source on Linux: new outbound flows come from NFQUEUE
// (TCP, UDP, and every other IP protocol a program's socket sends), each
// with its process (sock_diag and the BPF map; for every protocol but TCP,
// the socket the firewall's match saw send the packet) and the host name
// the machine's DNS answers gave its address.
//
// Held flows: a paused flow's packet stays in the kernel, and the flow's
// further packets (more datagrams of its socket) join it rather than
// becoming flows of their own; a packet on the same addresses and ports from
// another socket, process, or the same process running another file, is a
// flow of its own. A held flow is answered no later than the
// prompt time-out plus 5 seconds, with the fallback the daemon names, so
// nothing waits without bound; at stop every held flow gets that fallback
// too, as the daemon books it, and packets queued but not yet seen pass.
//
// A flow whose socket is there but whose program is not found yet (without
// the BPF program, the index of /proc has not found the socket in any
// process) is held too, before the handler sees it, and looked for again
// (10 ms on, then less and less often, once a second at last; the looks
// take a fifth of the reader's time at most). Found, it is decided for its
// program; its socket gone, as a flow whose socket was gone as it came;
// still not found when a held flow would be answered, it is decided as one
// whose program was not found (NewFlow::programNotFound). Such a flow counts
// in its user's share of held flows.
//
// Inspected flows: a flow allowed with `inspectData` carries two copy bits
// in its connection mark, and the rules send a copy of each of its packets
// to the daemon through NFLOG, which never holds a packet: a capture adds
// nothing to the flow's latency, and with the daemon gone the packets pass
// as before. The copies' payloads go to flowData() from a thread of their
// own, so a capture's file writes never delay the verdicts of new flows;
// a direction whose flowData() answered false has its bit cleared in the
// connection mark (ctnetlink) and is copied no more. Copies lost on the way
// (a full socket buffer) leave a gap in what a capture records.
//
// DNS names: learnt by NameLearning on a thread of its own, so a flood of
// answers never delays the decisions on new flows.
//
// Load: a decided flow's further packets are settled by the rules from the
// connection mark, a denied UDP flow's too (a connection is made to hold
// its mark), so only a flow's first packets wait for the reader. A UDP
// flow's mark holds only for the socket it was decided for (the BPF
// program's match, where there is one): a datagram of another socket on the
// same addresses and ports is decided for its own program. A TCP SYN is
// never settled by the mark (the kernel lets a new socket's SYN join an
// unanswered connection on the same addresses and ports): a retransmission
// takes its socket's verdict again, another socket's SYN is decided for its
// own program. A packet
// the queue cannot take while the reader falls behind is dropped, never let
// through; only with the source stopped do flows pass unasked. A user whose
// new flows outrun a busy reader has them sent to a queue of its own, read after the flow queue, so one user's flood neither
// fills the queue every other user's new flows wait in nor keeps the reader
// from them; its flows are still decided, each in turn. A user is every uid
// one person can run processes as (their subordinate uids too), so no
// number of uids takes a flood past this; the account of the machine's stub
// resolver, which asks for every user, has a queue of its own instead.
class NetfilterFlowSource final : public FlowSource {
public:
    struct Options {
        RuleLayout layout;
        RuleTools tools;
        ProcessAttribution::Options attribution;
        HostNameCache::Limits names;
        CapturedFlows::Limits captures;
        DnsOverTcp::Limits dnsStreams;
        // Names the machine's stub resolver: the account listening there
        // asks for every user, so its answers name everyone's flows.
        std::filesystem::path resolvConf = "/etc/resolv.conf";
        // The daemon's prompt time-out in seconds and its fallback verdict,
        // read whenever a flow is paused.
        std::function<double()> promptTimeout = [] { return 60.0; };
        std::function<Verdict()> fallback = [] { return Verdict::deny; };
        // Moves on whenever what decides flows changes (rules, mode,
        // profile; FilterRuntime::generation()): a verdict given before is
        // reused no more, not even for its own socket's packets.
        std::function<std::uint64_t()> decisionGeneration = [] { return std::uint64_t{0}; };
        // More packets of one held flow than this are dropped; the
        // application sends them again once the flow is decided.
        std::size_t heldPacketsPerFlow = 64;
        // One user's share of what waits for an answer. Held flows keep
        // their packets in the kernel's queue, which every user's new flows
        // come through: past `heldPacketsPerUser` (an eighth of the queue),
        // the packets of that user's held flows are dropped (each flow still
        // waits for its answer, and the application sends again). A user
        // with `heldFlowsPerUser` flows waiting has further new flows dropped
        // undecided, and counted, until some are answered: a flood of flows
        // nobody answers neither fills the queue nor grows the daemon. A
        // user here is an account of SubordinateUids, as below.
        std::size_t heldPacketsPerUser = 512;
        std::size_t heldFlowsPerUser = 512;
        // One user's place in the line while the reader falls behind. The
        // queue is first come, first served, so one user's burst of new
        // flows would make every other user's wait behind it, and past the
        // queue's length be dropped. Once the reader has been busy without a
        // pause for `busyAfter` seconds, a user who had `busyShare` new flows
        // read in that time has its further new flows sent to a queue of
        // their own (the over-share queue), which the reader reads a batch
        // at a time after everything the flow queue holds: the burst waits
        // behind the other users' flows instead of in front of them, and
        // while nobody else's wait, it is read at once. No flow is dropped
        // for whose it is: every one is decided in turn, and only what the
        // kernel cannot hold in a full queue is dropped, counted from the
        // kernel. A user here is an account of SubordinateUids (`subuid`):
        // the uids of one owner's subordinate ranges count, and are moved,
        // together. Root and the account of the machine's stub resolver,
        // which connect for every user, are never moved aside: root's flows
        // stay in the flow queue, and the resolver's, once over the share,
        // go to a queue of their own (the own-share queue), read in turn
        // with the over-share queue, so a flood of lookups through it waits
        // behind the other users' flows without waiting behind a flooding
        // user's.
        std::size_t busyShare = 128;
        double busyAfter = 0.01;
        // A user moved aside stays there at least `overShareStay` seconds,
        // and until fewer than `overShareReleaseBelow` of its flows a second
        // come there (those the reader has not read yet, or the kernel
        // dropped, count for every user of the queue); at most
        // `overShareUsers` accounts are there at once.
        std::size_t overShareUsers = 32;
        double overShareStay = 5.0;
        std::size_t overShareReleaseBelow = 1000;
        // What the kernel holds of the moved-aside users' flows (as much as
        // of everyone else's); past it, it drops them, counted.
        std::uint32_t overShareQueueLength = 4096;
        // Name the uids one person holds besides their own, and the owners'.
        std::filesystem::path subuid = "/etc/subuid";
        std::filesystem::path users = "/etc/passwd";
        // The accounts of those files, shared with whoever else counts by
        // them and kept up to date by their own watcher (empty: the source
        // watches `subuid` and `users` itself).
        std::shared_ptr<SubordinateUids> accounts;
        // Held flows' deadlines and the caches' lifetimes count on its
        // uptime (empty: the system's).
        std::shared_ptr<const orv::TimeSource> time;
        // Told once, at start, how processes are attributed and why.
        std::shared_ptr<orv::UnifiedLogger> log;
        // Tests only; the daemon sets none. Runs just before the verdicts of
        // a flow that waited for an answer go out: a datagram its socket
        // sends then finds the flow's mark still without that verdict, so
        // only what is filed for the flow keeps it from being settled by
        // another socket's.
        std::function<void()> beforeHeldVerdicts;
        // Tests only; the daemon sets none. Runs before each socket is filed
        // for its flow once its batch's verdicts are out: a datagram a
        // socket of the batch sends then finds the flow's mark holding the
        // batch's verdicts, and only what is filed for the flow tells whose.
        std::function<void()> beforeBatchFiling;
    };

    explicit NetfilterFlowSource(Options options);
    ~NetfilterFlowSource() override;

    // Opens the queues, installs the rules and starts the reader thread.
    // Throws FlowSourceError with the reason when any of it fails; then
    // nothing is left installed.
    // Loads and attaches what tells a flow's process (the BPF program),
    // which takes a while, for start() to use: the daemon does it while
    // its rules are read. Not while start() runs; start() does it itself
    // when it was not done.
    void prepareAttribution();
    // The first half of start(): opens the queues and installs the rules,
    // so that from now on every new flow waits in the queue for the reader
    // that start() begins (rather than leaving unseen, as before the
    // rules). The daemon does it while its rules are indexed. Throws as
    // start() does; stop() takes the rules out again.
    void install();
    void start(FlowHandler& handler) override;
    // Takes the rules out, answers every held flow with the fallback, lets
    // what is still queued through and stops.
    void stop() override;
    void resume(const UUID& id, Verdict verdict) override;
    // Reads both families' rules and installs ours again when any part of
    // them is gone. The rules are read only when the rule set changed since
    // they were last seen in place (its nftables generation moved on), so
    // at rest no program runs; where our chains are not in nftables
    // (iptables-legacy, which tells of no change) they are read when a
    // minute has passed since the last time.
    std::optional<std::string> reinstallIfRemoved() override;

    // Answers held flows whose time is up; the reader thread calls it about
    // ten times a second while flows are held, tests after moving their clock.
    void releaseExpired();

    HostNameCache& names() { return learning_.cache(); }
    ProcessAttribution* attribution() { return attribution_.get(); }
    std::size_t heldFlows() const;
    // New flows dropped undecided because their user had its share of
    // flows waiting for an answer.
    std::uint64_t flowsOverHeldShare() const { return heldShareDrops_.load(std::memory_order_relaxed); }
    // New flows the kernel dropped because a flow queue was full, since
    // start (as last read: every ten seconds at most while flows come, and at
    // the stop).
    std::uint64_t flowsDroppedByKernel() const { return kernelDrops_.load(std::memory_order_relaxed); }
    // Packets of flows not yet decided that this source dropped since start:
    // past a held flow's room or its user's share of held packets, or sent
    // by a socket it could not tell from another. Not flows: a program that
    // sends again is counted again.
    std::uint64_t packetsDroppedUndecided() const { return undecidedDrops_.load(std::memory_order_relaxed); }
    // Why flows cannot be inspected (they are then allowed unseen), for the
    // daemon's log; empty when captures work.
    const std::string& captureProblem() const { return captureProblem_; }
    // Why a UDP verdict is not tied to the socket it was given for here
    // (the firewall's match of the socket is not in place), for the status's
    // warnings; empty when it is. Set by start().
    const std::string& socketMatchProblem() const { return socketMatchProblem_; }

private:
    struct HeldPacket {
        PacketQueue* queue; // the one it waits in
        std::uint32_t id;
        std::uint32_t mark;
    };
    struct HeldFlow {
        FlowTuple tuple;
        std::uint32_t user = 0;           // the account whose share its packets count against
        std::optional<Attribution> owner; // whose packets may join it
        std::uint64_t cookie = 0;         // its socket's, when found
        std::uint64_t generation = 0;     // of the rules it was held under
        std::vector<HeldPacket> packets;
        double deadline = 0;
        // The account whose DNS slot an allow gives its conversation; none
        // for other flows than DNS questions.
        std::optional<std::uint32_t> dnsAsker;
        // Not handed to the handler yet: its socket is there, its program
        // is looked for again, each time twice as long after the last.
        bool looking = false;
        std::optional<std::uint32_t> queueUid; // the user the kernel gave with its packet
        double lookInterval = 0;
        double nextLook = 0;
        // A packet of it is a DNS SYN that joined an earlier SYN's
        // unanswered connection (see lenientIfJoined()).
        bool joinsUnanswered = false;
    };

    void run();
    void copy();
    // `overShare`: read from the over-share queue, whose users are past the
    // busy reader's share already.
    void onFlowPacket(const QueuedPacket& packet, PacketQueue& queue, bool overShare);
    // What the reader's wait saw before a read: the tick taken before it,
    // and which queues moved aside it found with nothing to read (nor an
    // error to clear).
    struct Polled {
        std::uint64_t from = 0;
        bool ownShareIdle = false;
        bool overShareIdle = false;
    };
    // Reads both flow queues until the flow queue holds nothing, the
    // over-share queue a batch at a time after it.
    void readFlows(Polled polled);
    // The reader's: sends the new flows of `sender`'s account (as
    // SubordinateUids counts it) to the over-share queue, or for an account
    // acting for every user but root, to its own.
    void sendToOverShare(std::uint32_t sender, std::uint32_t account);
    // The reader's, about once a second: users whose flood has passed go
    // back to the flow queue.
    void reviewOverShare();
    // Hands the steering thread the users who should be in the over-share queue.
    void wantSteering();
    // The steering thread: puts the over-share users into the rules.
    void steer();
    // The reader's, as each flow of `sender` is read from the flow queue:
    // whether its account goes behind the others.
    void noteRead(std::uint32_t sender, std::uint32_t account);
    // The reader's: whose share `sender`'s flows count against.
    std::uint32_t accountOf(std::uint32_t sender);
    // The reader's: whether `user` acts for every user (root, the machine's
    // stub resolver), and so is never moved aside.
    bool actsForEveryone(std::uint32_t user);
    // New flows the kernel dropped from both flow queues since they opened,
    // from its own table.
    std::uint64_t readKernelDrops() const;
    // Reads it into flowsDroppedByKernel().
    void noteKernelDrops();
    // Logs how many new flows were dropped since it last did.
    void reportDrops();
    // The reader's: for a DNS question of `user` on `flow`, the account
    // whose slot an allow gives it (`account` being the user's); none for
    // any other flow.
    std::optional<std::uint32_t> dnsAskerOf(const FlowTuple& flow, std::uint32_t user, std::uint32_t account);
    NewFlow describe(const FlowTuple& tuple, std::optional<std::uint32_t> uid, const std::optional<Attribution>& owner,
                     std::uint32_t account);
    // The reader's: a new flow's verdict, for a flow decided as its first
    // packet comes and for one whose program was looked for since alike;
    // nothing where the handler holds it for an answer. `id` receives the
    // flow's.
    std::optional<PacketVerdict> decideFlow(const FlowTuple& tuple, std::optional<std::uint32_t> uid,
                                            const std::optional<Attribution>& owner, std::uint32_t account,
                                            bool programNotFound, UUID& id);
    // The reader's: holds a flow whose socket is there but whose program is
    // not found yet, to look for it again.
    void holdToLook(PacketQueue& queue, const QueuedPacket& packet, std::uint64_t cookie, std::uint32_t account,
                    std::uint64_t generation, std::optional<std::uint32_t> dnsAsker);
    // The reader's: looks again for the program of the held flow whose turn
    // it is, at most one per call, and decides the flow once it is found or
    // its socket is gone.
    void lookAgain();
    // The reader's: decides a flow held while its program was looked for.
    void decideLookedFor(HeldFlow flow, const std::optional<Attribution>& owner, bool programNotFound);
    // The reader's: how long its wait may last, in milliseconds (-1: until
    // a packet comes).
    int waitTimeout() const;
    void settle(HeldFlow flow, PacketVerdict verdict);
    void releaseAll();
    // Reads whether the rules are in place, and notes how to tell later.
    bool checkInstalled();
    // Drops a packet of a flow not decided yet, and counts it.
    void dropUndecided(PacketQueue& queue, const QueuedPacket& packet);
    // Under lock_: the verdict this packet's socket got for its flow, while
    // the rules it was given under are in force.
    std::optional<PacketVerdict> answeredJustNow(const QueuedPacket& packet, const std::optional<Attribution>& owner,
                                                 std::uint64_t cookie, std::uint64_t generation);
    void remember(const FlowTuple& tuple, const std::optional<Attribution>& owner, std::uint64_t cookie,
                  std::uint64_t generation, PacketVerdict verdict);
    void answered(const FlowTuple& flow, PacketVerdict verdict);
    // Before a flow is allowed whose DNS SYN joined the connection of an
    // earlier SYN that went unanswered: has the tracker take the new
    // socket's sequence numbers, or it would call its every later segment
    // invalid, and those pass unseen. Any thread.
    void lenientIfJoined(const FlowTuple& tuple, bool joinsUnanswered, PacketVerdict verdict);
    // What a packet's queueing tells of its flow's connection mark: whether
    // it held a verdict then (or nobody can tell), and the tick after which
    // the packet was queued.
    struct Queued {
        bool onDecidedFlow = true;
        std::uint64_t after = 0;
    };
    // Sends a packet's verdict, and for any protocol but TCP files its
    // socket as the one its flow's connection mark now speaks for.
    void sendVerdict(PacketQueue& queue, const QueuedPacket& packet, PacketVerdict verdict, std::uint64_t cookie,
                     const Queued& queued, unsigned dnsSlot = 0);
    // Whether a verdict this source gave may have reached the flow's mark
    // after `tick` (or is on its way there now).
    bool markedSince(const FlowTuple& flow, std::uint64_t tick) const;
    // A verdict on the flow goes to its mark now: its tick.
    std::uint64_t markedNow(const FlowTuple& flow);
    // Files what sendVerdict() left for when its batch's verdicts were out.
    void fileDecidedLater();
    // Under lock_: the held flow `id`, next looked for at `when`, is looked
    // for no more.
    void forgetLook(double when, const UUID& id);
    // Under lock_: the tuple no longer leads to the held flow `id`.
    void forgetTuple(const FlowTuple& tuple, const UUID& id);
    // Under lock_: whether `user`'s held flows may keep one more packet in
    // the queue, which then counts against their share.
    bool keepHeldPacket(std::uint32_t user);
    // Under lock_: whether `user` has its share of flows waiting.
    bool heldShareFull(std::uint32_t user) const;
    // Under lock_: the flow is held no more; its packets leave its user's share.
    void unhold(const HeldFlow& flow);

    // A flow's packets queued before its first one's verdict reached the
    // connection mark (a burst of datagrams), and a TCP socket's
    // retransmitted SYNs, get the same verdict instead of each becoming a
    // flow of its own, when they come from the socket the verdict was given
    // for and the rules have not changed since; a new socket's connection on
    // the same addresses and ports is a flow of its own, decided and booked.
    // Direct-mapped by the flow, so the flow path allocates nothing for it;
    // a collision only costs a flow decided twice.
    struct RecentVerdict {
        FlowTuple tuple;
        std::optional<Attribution> owner;
        std::uint64_t cookie = 0;
        std::uint64_t generation = 0;
        PacketVerdict verdict = PacketVerdict::deny;
        double until = 0;
    };

    Options options_;
    const std::shared_ptr<const orv::TimeSource> time_;
    // Who counts as whom, for the reader and the DNS reader alike.
    std::shared_ptr<SubordinateUids> accounts_;
    NameLearning learning_;
    CapturedFlows captured_;
    std::unique_ptr<ProcessAttribution> attribution_;
    std::unique_ptr<ProcessAttribution> preparedAttribution_;
    // The rules as they were while the attribution was prepared, read beside
    // it for install() to start from; none where they could not be read.
    std::future<std::optional<RuleInstaller::Current>> rulesBefore_;
    // The DNS slots of the daemon before this one, taken back from the
    // tracked connections while install() puts the rules in.
    std::future<void> slotsTakenBack_;
    std::unique_ptr<PacketQueue> flowQueue_;
    std::unique_ptr<PacketQueue> overShareQueue_;
    std::unique_ptr<PacketQueue> ownShareQueue_;
    std::unique_ptr<PacketLog> copies_;       // absent when captures cannot work
    std::unique_ptr<ConnectionMarks> marks_; // the copier thread's alone
    // Keeps a denied UDP flow's later datagrams in the kernel (the reader
    // thread's alone); absent without ctnetlink.
    std::unique_ptr<ConnectionMarks> denials_;
    // For lenientIfJoined(), under lenientLock_; absent without ctnetlink.
    std::unique_ptr<ConnectionMarks> lenient_;
    std::mutex lenientLock_;
    // The reader thread's: flows whose verdict waits in a batch, the socket
    // to file for each once it is out, and the tick of its verdict.
    struct DecidedLater {
        FlowTuple flow;
        std::uint64_t cookie = 0;
        std::uint64_t tick = 0;
    };
    std::vector<DecidedLater> decidedLater_;
    // Under filing_: files the socket of a verdict that went out, unless an
    // answer was settled on its flow since.
    void fileAfterVerdict(const DecidedLater& decided);
    std::string captureProblem_;
    std::string socketMatchProblem_;
    std::unique_ptr<RuleInstaller> installer_;
    // Under installing_: how the rules were last seen in place.
    std::unique_ptr<RulesetWatch> watch_; // absent when the netlink socket could not be had
    std::optional<std::uint32_t> checkedGeneration_; // the generation they were seen in place at
    bool generationTells_ = false;                   // whether our chains are in nftables
    bool legacyNoted_ = false;                       // the log told that they are not
    double nextCheck_ = 0;                           // uptime of the next slow check
    // Held while rules go in or out, so a repair never puts back rules that
    // stop() is taking out.
    std::mutex installing_;
    FlowHandler* handler_ = nullptr;
    FlowIds ids_; // the reader thread's alone
    std::thread reader_;
    std::thread copier_;
    int wake_ = -1; // eventfd that ends the reader's poll
    std::atomic<bool> running_{false};

    // Guards the queues against stop() while a resume() gives its verdict.
    std::shared_mutex queueLock_;
    mutable std::mutex lock_;
    std::unordered_map<UUID, HeldFlow> held_; // paused flows only
    std::map<FlowTuple, UUID> heldByTuple_;
    // The held flows whose program is looked for, by when they are next.
    std::multimap<double, UUID> looks_;
    // The reader's: no look before then, so they take a fifth of its time
    // at most.
    double lookFrom_ = 0;
    struct HeldShare {
        std::size_t flows = 0;
        std::size_t packets = 0;
    };
    std::unordered_map<std::uint32_t, HeldShare> heldByUser_; // users with held flows only
    std::atomic<std::uint64_t> heldShareDrops_{0};
    std::atomic<std::uint64_t> kernelDrops_{0};
    std::atomic<std::uint64_t> undecidedDrops_{0};
    std::uint64_t kernelDropsAtStart_ = 0;
    // What the log has told (the reader's; stop()'s once it has ended).
    std::uint64_t heldShareReported_ = 0;
    std::uint64_t kernelDropsReported_ = 0;
    std::uint64_t undecidedReported_ = 0;
    double nextDropCheck_ = 0; // the reader's: the kernel's table is read every ten seconds at most
    // The reader's: the accounts whose new flows go to the over-share queue
    // or their own, their uids, since when, and how many of their flows
    // were read there since the last review.
    struct OverShareUser {
        double since = 0;
        std::size_t read = 0;
        std::vector<UidRange> uids;
        bool ownShare = false;
    };
    std::unordered_map<std::uint32_t, OverShareUser> overShareUsers_; // by account
    double lastReview_ = 0;
    // The reader's: the packets the kernel had taken in for the over-share
    // and the own-share queues (queued or dropped there) at the last review.
    std::uint64_t overShareArrived_ = 0, ownShareArrived_ = 0;
    // The packets the kernel has taken in for queue `number` since it was
    // bound, read or not, from its own table; 0 where it cannot be read.
    std::uint64_t queueArrivals(std::uint16_t number) const;
    // The reader's: who acts for every user, as last asked (a second at most
    // ago), and the account asked.
    struct ActsForEveryone {
        bool acts = false;
        double until = 0;
    };
    std::unordered_map<std::uint32_t, ActsForEveryone> actsForEveryone_;
    std::unique_ptr<ResolverAccount> readerResolver_;
    // Between the reader and the steering thread: the users moved aside the
    // rules should name, and those they name (under installing_ too).
    std::mutex steerLock_;
    std::condition_variable steerWake_;
    NetfilterRules::QueueShares steerWanted_;
    NetfilterRules::QueueShares steerApplied_;
    std::thread steerer_;
    // The reader thread's alone: since when it has read without a pause,
    // and each account's new flows read since.
    double busySince_ = 0;
    std::unordered_map<std::uint32_t, std::size_t> readWhileBusy_;
    std::array<RecentVerdict, 1024> recent_{}; // filed by the reader and as held flows settle
    // When this source last gave a verdict (other than TCP's) on a flow, by
    // a tick that counts the verdicts and the reader's passes, per slot of
    // flows: flows that share a slot share the latest, which only ever
    // takes the long way more often. `settling_` counts the held flows whose
    // verdicts are on their way from another thread than the reader.
    std::atomic<std::uint64_t> ticks_{0};
    std::array<std::atomic<std::uint64_t>, 4096> markedAt_{};
    std::atomic<int> settling_{0};
    // A settled answer's verdicts and filing, and the reader's filing of a
    // socket after its verdict, one at a time; and the tick of the last
    // answer settled per slot of flows (written under filing_).
    std::mutex filing_;
    std::array<std::atomic<std::uint64_t>, 4096> settledAt_{};
    // The reader's: the tick before it last read each flow queue empty.
    std::uint64_t flowQueueSeenEmpty_ = 0;
    std::uint64_t overShareSeenEmpty_ = 0;
    std::uint64_t ownShareSeenEmpty_ = 0;
    // The reader's: the latest socket filed before its verdict, per slot of
    // flows, and the tick of that verdict.
    struct FreshFiling {
        FlowTuple tuple;
        std::uint64_t cookie = 0;
        std::uint64_t tick = 0;
    };
    std::array<FreshFiling, 1024> freshFilings_{};
};

} // namespace tervanquil::netfilter
