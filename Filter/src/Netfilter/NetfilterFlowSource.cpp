#include "Filter/Netfilter/NetfilterFlowSource.hpp"
#include "Filter/Netfilter/AddressText.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"
#include "TervanquilCore/Engine/FilterStatus.hpp"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <cstring>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>


namespace tervanquil::netfilter {

namespace {

// A DNS SYN the rules found joining the connection of an earlier SYN that
// never had a reply. Not one with a route set: it goes elsewhere than the
// connection it joined, whose window is none of its business.
bool joinsUnanswered(const QueuedPacket& packet) {
    return packet.flow.protocol == IPPROTO_TCP && packet.flow.remotePort == 53 && packet.whole && packet.tcp.syn &&
           !packet.tcp.ack && !packet.tcp.routed && (packet.mark & Mark::packetMask) == Mark::joinsUnanswered;
}

std::shared_ptr<SubordinateUids> accountsOf(const NetfilterFlowSource::Options& options) {
    if (options.accounts) return options.accounts;
    auto accounts = std::make_shared<SubordinateUids>(options.subuid, options.users);
    accounts->watch();
    return accounts;
}

// Runs one installer step to its end on a loop of its own.
template <class T>
T runToEnd(asio::awaitable<T> step) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(step), asio::use_future);
    io.run();
    return done.get();
}

constexpr double graceAfterPrompt = 5.0;

// Rules that tell of no change are read this often.
constexpr double slowCheckInterval = 60.0;

// Long enough for every packet a flow queued before its verdict took effect
// to be read; the kernel remembers the verdict itself for longer.
constexpr double recentVerdictLifetime = 2.0;

// A TCP socket's retransmitted SYNs come to the daemon (the rules queue
// every SYN): as long as the kernel retries an unanswered SYN with its
// default tcp_syn_retries (6), about 127 s.
constexpr double retransmittedSynLifetime = 130.0;

// As long as the kernel keeps an unanswered UDP flow by default; each
// further datagram of the flow starts it again.
constexpr std::uint32_t deniedFlowSeconds = 30;

// Who sent a flow's packet: its socket's owner, else the user the kernel gave
// with the packet; flows of nobody known are one.
std::uint32_t userOf(const QueuedPacket& packet, const std::optional<Attribution>& owner) {
    if (owner) return owner->uid;
    return packet.uid.value_or(std::numeric_limits<std::uint32_t>::max());
}

std::size_t slotOf(const FlowTuple& flow, std::size_t slots) {
    // FNV-1a over what tells flows apart.
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (auto byte : flow.local) mix(byte);
    for (auto byte : flow.remote) mix(byte);
    mix(flow.protocol);
    mix(static_cast<std::uint8_t>(flow.localPort >> 8));
    mix(static_cast<std::uint8_t>(flow.localPort));
    mix(static_cast<std::uint8_t>(flow.remotePort >> 8));
    mix(static_cast<std::uint8_t>(flow.remotePort));
    return static_cast<std::size_t>(hash % slots);
}

// Whether a packet comes from the socket a flow was decided or held for:
// its cookie. A socket gone by the time the daemon looks has none; a
// datagram (of any protocol but TCP) it sent before it went (a process that
// sends and ends) belongs to its program's flow. A SYN always has a living socket.
bool sameSocket(const FlowTuple& flow, std::uint64_t cookie, const std::optional<Attribution>& owner,
                std::uint64_t knownCookie, const std::optional<Attribution>& knownOwner) {
    if (owner != knownOwner) return false;
    if (cookie != 0) return cookie == knownCookie;
    return flow.protocol != IPPROTO_TCP && owner.has_value();
}

} // namespace

NetfilterFlowSource::NetfilterFlowSource(Options options)
    : options_(std::move(options)),
      time_(options_.time ? options_.time : orv::systemTime()),
      accounts_(accountsOf(options_)),
      learning_({options_.names, options_.dnsStreams, options_.resolvConf, accounts_, time_, options_.log}),
      captured_(options_.captures, time_) {}

NetfilterFlowSource::~NetfilterFlowSource() { stop(); }

void NetfilterFlowSource::prepareAttribution() {
    // The rules install() starts from are read meanwhile: the tools take a
    // while to start, and the rules do not depend on the program.
    rulesBefore_ = std::async(std::launch::async, [this]() -> std::optional<RuleInstaller::Current> {
        try {
            return runToEnd(RuleInstaller(options_.layout, options_.tools).current());
        } catch (const NetfilterError&) {
            return std::nullopt;
        }
    });
    preparedAttribution_ = std::make_unique<ProcessAttribution>(options_.attribution);
}

void NetfilterFlowSource::install() {
    if (installer_) return;
    try {
        attribution_ = preparedAttribution_ ? std::move(preparedAttribution_)
                                            : std::make_unique<ProcessAttribution>(options_.attribution);
        // Without the BPF program every flow pays for the fallback: the
        // administrator sees which way was taken and why.
        if (options_.log) options_.log->write(orv::UnifiedLogType::defaultType, attribution_->summary());
        // The queues are read before any rule feeds them, so no packet
        // waits for a reader that is not there yet.
        flowQueue_ = std::make_unique<PacketQueue>(options_.layout.flowQueue);
        PacketQueue::Options overShare;
        overShare.maximumLength = options_.overShareQueueLength;
        overShareQueue_ = std::make_unique<PacketQueue>(options_.layout.overShareQueue, overShare);
        ownShareQueue_ = std::make_unique<PacketQueue>(options_.layout.ownShareQueue, overShare);
        learning_.open(options_.layout);
        // Captures are not worth refusing to filter for: without the copy
        // channel, inspected flows are allowed unseen.
        try {
            copies_ = std::make_unique<PacketLog>(options_.layout.copyGroup);
            marks_ = std::make_unique<ConnectionMarks>();
            captureProblem_.clear();
        } catch (const NetfilterError& error) {
            copies_.reset();
            marks_.reset();
            captureProblem_ = error.what();
        }
        // The DNS slots a daemon before this one gave outlive it in the
        // marks of the connections it allowed: a conversation kept across a
        // restart would send its answers to the queue of whichever account
        // this daemon gives that slot, and a loss there would count for that
        // account alone. So no connection keeps a slot this daemon did not
        // give: until its conversation is decided again, its answers go to
        // the queue every account shares, whose losses count for everyone.
        // Done while the rules go in; start() waits for it before any slot
        // is given.
        slotsTakenBack_ = std::async(std::launch::async, [this] {
            try {
                // Every slot given has this bit: the kernel lists those
                // connections alone, in one walk of its table. Values
                // without it are no slot, and left for the next one given.
                ConnectionMarks tracked;
                if (!tracked.clearEverywhere(Mark::dnsSlotMask, Mark::slotGiven) && options_.log)
                    options_.log->write(orv::UnifiedLogType::error,
                                        "the DNS queues given before the filter started cannot be taken back: the "
                                        "connection tracker would not list its connections");
            } catch (const NetfilterError& error) {
                if (options_.log)
                    options_.log->write(orv::UnifiedLogType::error,
                                        std::string("the DNS queues given before the filter started cannot be "
                                                    "taken back: ") + error.what());
            }
        });
        try {
            denials_ = std::make_unique<ConnectionMarks>();
        } catch (const NetfilterError&) {
            // Without it a denied flow's every datagram is asked about.
            denials_.reset();
        }
        try {
            std::lock_guard lenient(lenientLock_);
            lenient_ = std::make_unique<ConnectionMarks>();
        } catch (const NetfilterError&) {
            // Without it a DNS conversation whose SYN joined an unanswered
            // one's connection is not seen past its SYN: its names take the
            // fallback or stay unknown, as any unseen answer's.
            lenient_.reset();
        }
        std::lock_guard installing(installing_);
        RuleLayout layout = options_.layout;
        const auto match = attribution_->udpSocketMatch();
        if (match) layout.udpSocketMatch = match->string();
        // Without them a SYN is taken for the socket that connected on its
        // addresses and ports, and every invalid TCP packet is decided.
        if (const auto record = match ? attribution_->tcpSenderRecord() : std::nullopt) {
            layout.tcpSenderRecord = record->string();
            if (const auto elsewhere = attribution_->tcpElsewhereMatch())
                layout.tcpElsewhereMatch = elsewhere->string();
            if (const auto unheld = attribution_->tcpUnheldElsewhereMatch())
                layout.tcpUnheldElsewhereMatch = unheld->string();
        }
        if (match && layout.tcpElsewhereMatch.empty() && options_.log)
            options_.log->write(orv::UnifiedLogType::defaultType,
                                "the firewall cannot read a TCP packet's own socket: a SYN may be taken for the "
                                "socket that connected on its addresses and ports before, and every invalid TCP "
                                "segment of a program is decided: " +
                                    attribution_->pinProblem());
        if (const auto record = match ? attribution_->senderRecord() : std::nullopt) {
            layout.senderRecord = record->string();
        } else if (options_.log && attribution_->usesBpf()) {
            options_.log->write(orv::UnifiedLogType::defaultType,
                                "the firewall cannot record which socket sent a datagram: a UDP datagram is taken "
                                "for the socket its addresses and ports lead to, and the packets of other "
                                "protocols than TCP and UDP for no program's: " +
                                    attribution_->pinProblem());
        }
        // The administrator learns where the pin lives, or, where the BPF
        // program is in use (else the line above says why not), that a UDP
        // verdict holds for any socket on the flow's addresses and ports.
        if (options_.log && (match || (attribution_->usesBpf() && attribution_->usesSocketDiag())))
            options_.log->write(orv::UnifiedLogType::defaultType,
                                match ? "UDP verdicts hold for their own socket only: the firewall's match is pinned at " +
                                            match->string()
                                      : "UDP verdicts hold for any socket on the flow's addresses and ports: the "
                                        "firewall's match of the socket cannot be pinned: " +
                                            attribution_->pinProblem());
        // And so does whoever reads the status: it weakens what a UDP
        // verdict means on this computer.
        socketMatchProblem_.clear();
        if (!match) {
            socketMatchProblem_ =
                "A UDP connection's verdict also holds for other programs' sockets on the same addresses and ports "
                "for as long as the kernel keeps the connection: ";
            socketMatchProblem_ += attribution_->usesBpf() && attribution_->usesSocketDiag()
                                       ? "the filter's match of the sending socket cannot be pinned: " +
                                             attribution_->pinProblem()
                                       : "the filter's match of the sending socket needs its BPF program and "
                                         "sock_diag (" + attribution_->degraded() + ")";
        }
        installer_ = std::make_unique<RuleInstaller>(layout, options_.tools);
        try {
            watch_ = std::make_unique<RulesetWatch>();
        } catch (const NetfilterError&) {
            watch_.reset();
        }
        try {
            runToEnd(installer_->installFrom(rulesBefore_.valid() ? rulesBefore_.get() : std::nullopt));
        } catch (...) {
            installer_.reset();
            throw;
        }
        // The tools said the rules went in; reading them back to learn how
        // a removal will show is left to the upkeep's first pass, seconds
        // from now, so that the start waits for no more tools than it must.
    } catch (const std::exception& error) {
        // install() takes out what it put in when it fails.
        flowQueue_.reset();
        overShareQueue_.reset();
        ownShareQueue_.reset();
        learning_.close();
        copies_.reset();
        marks_.reset();
        denials_.reset();
        {
            std::lock_guard lenient(lenientLock_);
            lenient_.reset();
        }
        throw FlowSourceError(std::string("The network filter cannot start: ") + error.what());
    }
}

void NetfilterFlowSource::start(FlowHandler& handler) {
    if (running_) return;
    install();
    if (slotsTakenBack_.valid()) slotsTakenBack_.get();
    handler_ = &handler;
    // Counted from this start on.
    kernelDropsAtStart_ = readKernelDrops();
    kernelDrops_ = 0;
    heldShareDrops_ = 0;
    undecidedDrops_ = 0;
    kernelDropsReported_ = heldShareReported_ = undecidedReported_ = 0;
    nextDropCheck_ = 0;
    // Before the flow reader, which files questions' copies too.
    learning_.start();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_ = true;
    // Named, so a look at the daemon's threads tells which woke.
    reader_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tvq-flows");
        run();
    });
    steerer_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tvq-shares");
        steer();
    });
    if (copies_) {
        copier_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "tvq-copies");
            copy();
        });
    }
}

std::optional<std::string> NetfilterFlowSource::reinstallIfRemoved() {
    std::lock_guard installing(installing_);
    if (!installer_) return std::nullopt;
    if (generationTells_) {
        const auto generation = watch_->generation();
        if (generation && generation == checkedGeneration_) return std::nullopt;
    } else if (time_->uptime() < nextCheck_) {
        return std::nullopt;
    }
    try {
        if (checkInstalled()) return std::nullopt;
        // The queues and the reader never stopped: once the rules are back,
        // flows reach them again.
        runToEnd(installer_->install());
        // Its queue chain names no user now: the steering thread names them
        // again.
        {
            std::lock_guard steering(steerLock_);
            steerApplied_ = {};
        }
        steerWake_.notify_all();
    } catch (const std::exception& error) {
        throw FlowSourceError(std::string("The network filter's rules were removed and cannot be put back: ") +
                              error.what());
    }
    // Seen in place at once, so the next passes have nothing to read.
    try {
        checkInstalled();
    } catch (const NetfilterError&) {
        // Read again at the next pass.
    }
    return "the network filter's rules had been removed by another program and are installed again";
}

bool NetfilterFlowSource::checkInstalled() {
    // Read before the rules: a change made while they are read moves it on
    // again, and the next pass reads them once more.
    const auto generation = watch_ ? watch_->generation() : std::nullopt;
    const bool installed = runToEnd(installer_->isInstalled());
    const auto& layout = options_.layout;
    generationTells_ = generation && watch_->holdsChain(NFPROTO_IPV4, "filter", layout.outputChain()) &&
                       watch_->holdsChain(NFPROTO_IPV6, "filter", layout.outputChain());
    checkedGeneration_ = installed ? generation : std::nullopt;
    nextCheck_ = installed ? time_->uptime() + slowCheckInterval : 0;
    if (installed && !generationTells_ && !legacyNoted_ && options_.log) {
        legacyNoted_ = true;
        options_.log->write(orv::UnifiedLogType::defaultType,
                            "the filter's firewall rules are not kept in nftables here (iptables-legacy), which "
                            "tells of no change to them: they are checked once a minute to be still in place");
    }
    return installed;
}

void NetfilterFlowSource::stop() {
    const bool reading = running_.exchange(false);
    // Installed, never read (a daemon that failed between the two): the
    // rules still come out and the queued flows pass, as below.
    if (!reading && !installer_) return;
    if (reading) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        {
            std::lock_guard steering(steerLock_);
        }
        steerWake_.notify_all();
        if (steerer_.joinable()) steerer_.join();
        if (reader_.joinable()) reader_.join();
        if (copier_.joinable()) copier_.join();
        learning_.stop();
        ::close(wake_);
        wake_ = -1;
        // Whatever was dropped since the log last said so is told now.
        noteKernelDrops();
        reportDrops();
    }
    // Held flows get the fallback, as after their time-out (the daemon books
    // them so), while the rules that refuse a denied packet are still in.
    // Then the rules go, so no new flow is queued, and what is still queued
    // undecided passes, before the queues close, which would drop what they
    // still hold.
    releaseAll();
    {
        std::lock_guard installing(installing_);
        try {
            runToEnd(installer_->remove());
        } catch (const std::exception&) {
            // Left in place, the rules fail open (queue bypass) and the next
            // start replaces them.
        }
        installer_.reset();
    }
    std::vector<PacketQueue*> all{flowQueue_.get(), overShareQueue_.get(), ownShareQueue_.get()};
    for (auto* queue : all) {
        queue->receive([queue](const QueuedPacket& packet) {
            queue->verdict(packet.id, PacketVerdict::allow, packet.mark);
        });
    }
    learning_.passQueued();
    std::unique_lock queues(queueLock_);
    flowQueue_.reset();
    overShareQueue_.reset();
    ownShareQueue_.reset();
    learning_.close();
    // Connections still marked for copying are copied no more once the
    // rules are gone; a later start stops any copies that come its way.
    copies_.reset();
    marks_.reset();
    denials_.reset();
    {
        std::lock_guard lenient(lenientLock_);
        lenient_.reset();
    }
    handler_ = nullptr;
}

void NetfilterFlowSource::run() {
    // The handler's changes are waited on with the flows, so the first
    // batch after a wait needs no look of its own for them: the wait told.
    const int changes = handler_->changesToWaitOn();
    const int fds[5] = {flowQueue_->fd(), overShareQueue_->fd(), ownShareQueue_->fd(), wake_, changes};
    const std::uint32_t watched = changes >= 0 ? 5 : 4;
    // Registered once: a wait then looks at the ready ones alone, where a
    // poll() looks at all of them, and hooks itself onto each and off
    // again, each time a flow wakes the reader.
    const int waiter = ::epoll_create1(EPOLL_CLOEXEC);
    bool registered = waiter >= 0;
    for (std::uint32_t i = 0; i < 4 && registered; ++i) {
        epoll_event wanted{};
        wanted.events = EPOLLIN;
        wanted.data.u32 = i;
        registered = ::epoll_ctl(waiter, EPOLL_CTL_ADD, fds[i], &wanted) == 0;
    }
    // Not waited on, the changes are the handler's own to look for.
    bool changesWaited = changes >= 0;
    if (registered && changesWaited) {
        epoll_event wanted{};
        wanted.events = EPOLLIN;
        wanted.data.u32 = 4;
        changesWaited = ::epoll_ctl(waiter, EPOLL_CTL_ADD, changes, &wanted) == 0;
    }
    while (running_) {
        // A queue the wait found with nothing to read held nothing queued
        // before this tick.
        const std::uint64_t polledFrom = ticks_.fetch_add(1) + 1;
        // Only held flows have a time to be answered by, and over-share users
        // one to leave by; without them the reader sleeps until a packet
        // comes, and costs nothing at rest.
        const int timeout = waitTimeout();
        // What each queue has: something to read, or an error to clear
        // (which a read reports and clears).
        std::uint32_t ready[3] = {0, 0, 0};
        bool changed = false;
        if (registered) {
            epoll_event events[5];
            const int count = ::epoll_wait(waiter, events, 5, timeout);
            // A wait cut short told nothing: taken for a change.
            changed = count < 0;
            for (int i = 0; i < count; ++i) {
                if (events[i].data.u32 < 3) ready[events[i].data.u32] = events[i].events;
                if (events[i].data.u32 == 4) changed = true;
            }
        } else {
            pollfd polled[5] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}, {fds[3], POLLIN, 0},
                                {fds[4], POLLIN, 0}};
            const int count = ::poll(polled, watched, timeout);
            for (int i = 0; i < 3; ++i) ready[i] = static_cast<std::uint16_t>(polled[i].revents);
            changed = count < 0 || polled[4].revents != 0;
        }
        if (!running_) break;
        if (changesWaited) handler_->waited(changed);
        if (ready[0] | ready[1] | ready[2]) readFlows(Polled{polledFrom, ready[2] == 0, ready[1] == 0});
        reviewOverShare();
        releaseExpired();
        lookAgain();
    }
    if (waiter >= 0) ::close(waiter);
}

void NetfilterFlowSource::readFlows(Polled polled) {
    // A batch of the over-share queue (or the own-share queue) keeps the
    // flow queue waiting for a millisecond or two at most.
    constexpr std::size_t overShareBatch = 64;
    // A batch is read once the verdicts of the one before are out.
    const auto flowsRead = [this] {
        fileDecidedLater();
        handler_->flowsRead();
    };
    // A batch of a queue moved aside; read to its end, it holds nothing
    // queued before this tick.
    const auto readAside = [&](PacketQueue& queue, std::uint64_t& seenEmpty, bool idle) -> std::size_t {
        // Asked for nothing by a flow that came alone: the wait just saw the
        // queue empty, so no read (one system call each) is needed to know.
        if (idle) {
            seenEmpty = std::max(seenEmpty, polled.from);
            fileDecidedLater();
            return 0;
        }
        const std::uint64_t from = ticks_.fetch_add(1) + 1;
        const std::size_t read = queue.receiveInBatches(
            [this, &queue](const QueuedPacket& packet) { onFlowPacket(packet, queue, true); }, flowsRead,
            overShareBatch);
        if (read < overShareBatch) seenEmpty = from;
        fileDecidedLater();
        return read;
    };
    for (;;) {
        // Each batch is read whole before its flows are decided, so what the
        // handler checks for one flow it may check once for the batch
        // (flowsRead()). The flow queue is read until nothing waits: the
        // users' shares of a busy reader start again after it.
        busySince_ = time_->uptime();
        // A queue read until it is empty holds nothing queued before this
        // tick: whatever is read from it later came after.
        const std::uint64_t flowsFrom = ticks_.fetch_add(1) + 1;
        flowQueue_->receiveInBatches([this](const QueuedPacket& packet) { onFlowPacket(packet, *flowQueue_, false); },
                                     flowsRead);
        flowQueueSeenEmpty_ = flowsFrom;
        readWhileBusy_.clear();
        fileDecidedLater();
        // In turn: a user's flood moved aside never keeps the lookups that
        // the resolver makes for everyone waiting, nor they it.
        const std::size_t ownShare = readAside(*ownShareQueue_, ownShareSeenEmpty_, polled.ownShareIdle);
        const std::size_t overShare = readAside(*overShareQueue_, overShareSeenEmpty_, polled.overShareIdle);
        // Once past the first pass, the wait says nothing of the queues.
        polled.ownShareIdle = polled.overShareIdle = false;
        handler_->verdictsSent();
        if ((overShare < overShareBatch && ownShare < overShareBatch) || !running_) break;
        // A flood that keeps the over-share queue full keeps the reader here:
        // held flows are still answered in time, and a flood that passed
        // still ends.
        reviewOverShare();
        releaseExpired();
    }
    // What the kernel dropped is read from its table, at most every ten
    // seconds while flows come, so a flood costs the reader nothing more.
    if (const double now = time_->uptime(); now >= nextDropCheck_) {
        nextDropCheck_ = now + 10;
        noteKernelDrops();
        reportDrops();
    }
}

void NetfilterFlowSource::noteKernelDrops() {
    const std::uint64_t dropped = readKernelDrops();
    kernelDrops_.store(dropped - std::min(dropped, kernelDropsAtStart_), std::memory_order_relaxed);
}

std::optional<std::uint32_t> NetfilterFlowSource::dnsAskerOf(const FlowTuple& flow, std::uint32_t user,
                                                             std::uint32_t account) {
    if (flow.remotePort != 53 || (flow.protocol != IPPROTO_UDP && flow.protocol != IPPROTO_TCP) ||
        user == std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // As the names its answers give are filed (NameLearning::onQueryCopy()).
    return actsForEveryone(user) ? DnsSlots::system : account;
}

void NetfilterFlowSource::copy() {
    constexpr double forgetEvery = 10;
    double lastForget = time_->uptime();
    while (running_) {
        pollfd ready[2] = {{copies_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(ready, 2, 1000);
        if (!running_) break;
        if (ready[0].revents & POLLIN) {
            copies_->receive([this](const LoggedPacket& packet) {
                if (const std::uint32_t stop = captured_.take(packet, *handler_)) marks_->clear(packet.flow, stop);
            });
        }
        if (const double now = time_->uptime(); now - lastForget >= forgetEvery) {
            captured_.forgetIdle();
            lastForget = now;
        }
    }
}

NewFlow NetfilterFlowSource::describe(const FlowTuple& tuple, std::optional<std::uint32_t> uid,
                                      const std::optional<Attribution>& owner, std::uint32_t account) {
    NewFlow flow;
    flow.id = ids_.next();
    flow.protocol = tuple.protocol;
    flow.uid = uid;
    if (owner) {
        flow.token = owner->token();
        flow.uid = owner->uid;
    }
    flow.remote = FlowEndpoint{FlowEndpoint::Kind::address, addressText(tuple.family, tuple.remote), tuple.remotePort};
    flow.local = FlowEndpoint{FlowEndpoint::Kind::address, addressText(tuple.family, tuple.local), tuple.localPort};
    learning_.name(flow, tuple, account);
    return flow;
}

std::optional<PacketVerdict> NetfilterFlowSource::decideFlow(const FlowTuple& tuple, std::optional<std::uint32_t> uid,
                                                             const std::optional<Attribution>& owner,
                                                             std::uint32_t account, bool programNotFound, UUID& id) {
    NewFlow flow = describe(tuple, uid, owner, account);
    flow.programNotFound = programNotFound;
    id = flow.id;
    const NewFlowVerdict answer = handler_->newFlow(flow);
    if (answer.kind == NewFlowVerdict::Kind::pause) return std::nullopt;
    if (answer.kind == NewFlowVerdict::Kind::deny) return PacketVerdict::deny;
    // Followed before its packets pass, so no copy comes unannounced.
    const bool copied = answer.inspectData && copies_ && captured_.add(id, tuple);
    return copied ? PacketVerdict::allowAndCopy : PacketVerdict::allow;
}

void NetfilterFlowSource::onFlowPacket(const QueuedPacket& packet, PacketQueue& queue, bool overShare) {
    // Before anything costly: the kernel's word on the sending socket's user
    // is the user the rules' owner match reads, so from the next few flows
    // on the rules send a user moved aside to the over-share queue.
    // The account is looked up once a flow: its owner's user is the
    // sender's but where the two differ.
    const std::uint32_t sender = packet.uid.value_or(std::numeric_limits<std::uint32_t>::max());
    const std::uint32_t senderAccount = accountOf(sender);
    if (overShare) {
        if (const auto user = overShareUsers_.find(senderAccount); user != overShareUsers_.end())
            ++user->second.read;
    } else {
        noteRead(sender, senderAccount);
    }
    // Addresses and ports are not a program's: once a socket is gone, or
    // beside it (SO_REUSEPORT), another program's socket may take the same
    // ones. A packet joins a held flow or takes a verdict given before only
    // when it comes from the same socket, of the same process running the
    // same file; anything else is a flow of its own. A TCP SYN's owner and
    // socket are a read of shared memory, and every flow decided needs them
    // anyway.
    std::uint64_t cookie = 0;
    bool unsure = false, onDecidedFlow = true;
    const std::optional<Attribution> owner =
        attribution_->attribute(packet.flow, packet.uid, &cookie, packet.bytes, &unsure, &onDecidedFlow,
                                packet.flow.protocol == IPPROTO_TCP && packet.whole && packet.tcp.syn && !packet.tcp.ack
                                    ? std::optional<std::uint32_t>(packet.tcp.sequence)
                                    : std::nullopt);
    // Where its flow held no verdict as it was queued, only one this source
    // gave since then can be there now: one given after its queue was last
    // seen empty.
    const std::uint64_t seenEmpty = !overShare                         ? flowQueueSeenEmpty_
                                   : &queue == ownShareQueue_.get() ? ownShareSeenEmpty_
                                                                    : overShareSeenEmpty_;
    const Queued queued{onDecidedFlow, seenEmpty};
    if (unsure) {
        // Two sockets sent this very packet at once, or its sender was not
        // recorded, or a TCP segment's program is not known and its socket
        // is not the one on its addresses: deciding it for anybody could
        // hand it another's verdict. Dropped undecided, and unbooked; what
        // the application sends again is decided as it comes.
        dropUndecided(queue, packet);
        return;
    }
    // A person's uids share one share of what waits for an answer.
    const std::uint32_t user = userOf(packet, owner);
    const std::uint32_t account = user == sender ? senderAccount : accountOf(user);
    // Read before deciding: a verdict is reused only while the rules it was
    // given under are still in force.
    const std::uint64_t generation = options_.decisionGeneration();
    std::optional<PacketVerdict> reused;
    {
        std::lock_guard guard(lock_);
        const auto known = heldByTuple_.find(packet.flow);
        if (HeldFlow* flow = known != heldByTuple_.end() ? &held_.at(known->second) : nullptr;
            flow && (flow->looking ? cookie != 0 && cookie == flow->cookie
                                   : sameSocket(packet.flow, cookie, owner, flow->cookie, flow->owner))) {
            // A retransmitted SYN or another datagram of a flow that waits:
            // it waits with it.
            flow->joinsUnanswered = flow->joinsUnanswered || joinsUnanswered(packet);
            if (flow->packets.size() < options_.heldPacketsPerFlow && keepHeldPacket(flow->user))
                flow->packets.push_back({&queue, packet.id, packet.mark});
            else
                dropUndecided(queue, packet);
            return;
        }
        reused = answeredJustNow(packet, owner, cookie, generation);
        if (!reused && heldShareFull(account)) {
            heldShareDrops_.fetch_add(1, std::memory_order_relaxed);
            queue.batchVerdict(packet.id, PacketVerdict::drop, packet.mark);
            return;
        }
    }
    // A DNS question's conversation takes its asker's slot with its allow.
    const std::optional<std::uint32_t> dnsAsker = dnsAskerOf(packet.flow, user, account);
    const auto slotFor = [&](PacketVerdict verdict) {
        return dnsAsker && verdict != PacketVerdict::deny ? learning_.slotOf(*dnsAsker) : 0u;
    };
    if (reused) {
        sendVerdict(queue, packet, *reused, cookie, queued, slotFor(*reused));
        return;
    }
    // Its socket is there (without the BPF program, sock_diag found it), but
    // no process was found to hold it: decided now, it would be an unknown
    // program's, which the rules that deny its own program do not stop.
    if (!owner && cookie != 0 && !attribution_->usesBpf() &&
        (packet.flow.protocol == IPPROTO_TCP || packet.flow.protocol == IPPROTO_UDP)) {
        holdToLook(queue, packet, cookie, account, generation, dnsAsker);
        return;
    }
    UUID id;
    const std::optional<PacketVerdict> decided = decideFlow(packet.flow, packet.uid, owner, account, false, id);

    if (!decided) {
        // Held from here on, before the handler hears that the verdicts are
        // out (verdictsSent()), so its resume() finds the flow. Its further
        // packets join it; this thread alone reads them, so none came
        // meanwhile.
        HeldFlow entry;
        entry.tuple = packet.flow;
        entry.user = account;
        entry.owner = owner;
        entry.cookie = cookie;
        entry.generation = generation;
        entry.deadline = time_->uptime() + options_.promptTimeout() + graceAfterPrompt;
        entry.dnsAsker = dnsAsker;
        entry.joinsUnanswered = joinsUnanswered(packet);
        std::lock_guard guard(lock_);
        ++heldByUser_[entry.user].flows;
        // Past its user's share the flow waits without its packet: its
        // answer still settles the packets its socket sends again.
        if (keepHeldPacket(entry.user))
            entry.packets.push_back({&queue, packet.id, packet.mark});
        else
            dropUndecided(queue, packet);
        held_.emplace(id, std::move(entry));
        // The newest socket on these addresses and ports is the one whose
        // further packets come; an earlier one's flow still waits for its own
        // answer.
        heldByTuple_.insert_or_assign(packet.flow, id);
        return;
    }
    const PacketVerdict now = *decided;
    sendVerdict(queue, packet, now, cookie, queued, slotFor(now));
    remember(packet.flow, owner, cookie, generation, now);
    answered(packet.flow, now);
}

void NetfilterFlowSource::holdToLook(PacketQueue& queue, const QueuedPacket& packet, std::uint64_t cookie,
                                     std::uint32_t account, std::uint64_t generation,
                                     std::optional<std::uint32_t> dnsAsker) {
    // A program that has just taken the socket over (handed over from
    // another process) is usually found within milliseconds.
    constexpr double firstLook = 0.01;
    const double now = time_->uptime();
    HeldFlow entry;
    entry.tuple = packet.flow;
    entry.user = account;
    entry.cookie = cookie;
    entry.generation = generation;
    entry.deadline = now + options_.promptTimeout() + graceAfterPrompt;
    entry.dnsAsker = dnsAsker;
    // Its allow, once its program is found, must first have the tracker
    // take its sequence numbers, as any such SYN's.
    entry.joinsUnanswered = joinsUnanswered(packet);
    entry.looking = true;
    entry.queueUid = packet.uid;
    entry.lookInterval = firstLook;
    entry.nextLook = now + firstLook;
    const UUID id = ids_.next();
    std::lock_guard guard(lock_);
    ++heldByUser_[entry.user].flows;
    if (keepHeldPacket(entry.user))
        entry.packets.push_back({&queue, packet.id, packet.mark});
    else
        dropUndecided(queue, packet);
    looks_.emplace(entry.nextLook, id);
    held_.emplace(id, std::move(entry));
    heldByTuple_.insert_or_assign(packet.flow, id);
}

int NetfilterFlowSource::waitTimeout() const {
    std::lock_guard guard(lock_);
    if (held_.empty() && overShareUsers_.empty()) return -1;
    if (looks_.empty()) return 100;
    const double next = std::max(looks_.begin()->first, lookFrom_);
    const double left = (next - time_->uptime()) * 1000;
    return static_cast<int>(std::clamp(left + 1, 1.0, 100.0));
}

void NetfilterFlowSource::lookAgain() {
    // Never read for more than one flow a round: a user's many flows whose
    // programs are not found keep nobody else's waiting.
    constexpr double lastInterval = 1.0;
    const double now = time_->uptime();
    if (now < lookFrom_) return;
    UUID id;
    FlowTuple tuple;
    std::uint64_t cookie = 0;
    std::optional<std::uint32_t> queueUid;
    {
        std::lock_guard guard(lock_);
        if (looks_.empty() || looks_.begin()->first > now) return;
        id = looks_.begin()->second;
        looks_.erase(looks_.begin());
        const HeldFlow& flow = held_.at(id);
        tuple = flow.tuple;
        cookie = flow.cookie;
        queueUid = flow.queueUid;
    }
    const auto started = std::chrono::steady_clock::now();
    bool gone = false;
    const std::optional<Attribution> owner = attribution_->lookAgain(tuple, cookie, queueUid, gone);
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    lookFrom_ = time_->uptime() + 4 * spent;
    HeldFlow flow;
    {
        std::lock_guard guard(lock_);
        auto entry = held_.find(id);
        if (!owner && !gone) {
            HeldFlow& waiting = entry->second;
            waiting.lookInterval = std::min(waiting.lookInterval * 2, lastInterval);
            waiting.nextLook = now + waiting.lookInterval;
            looks_.emplace(waiting.nextLook, id);
            return;
        }
        flow = std::move(entry->second);
        forgetTuple(flow.tuple, id);
        unhold(flow);
        held_.erase(entry);
    }
    if (owner || flow.tuple.protocol != IPPROTO_TCP) {
        decideLookedFor(std::move(flow), owner, false);
        return;
    }
    // A SYN whose socket is gone is nobody's to decide, as when it was gone
    // before it was first looked at.
    for (const auto& packet : flow.packets) {
        undecidedDrops_.fetch_add(1, std::memory_order_relaxed);
        packet.queue->verdict(packet.id, PacketVerdict::drop, packet.mark);
    }
}

void NetfilterFlowSource::decideLookedFor(HeldFlow flow, const std::optional<Attribution>& owner,
                                          bool programNotFound) {
    // Decided under the rules in force now, for the socket it was held for:
    // its owner where found, and no socket's (as a datagram whose socket was
    // gone as it came) where it closed meanwhile.
    if (!owner && !programNotFound) flow.cookie = 0;
    flow.owner = owner;
    flow.generation = options_.decisionGeneration();
    flow.looking = false;
    handler_->flowsRead();
    UUID id;
    const std::uint32_t account =
        accountOf(owner ? owner->uid : flow.queueUid.value_or(std::numeric_limits<std::uint32_t>::max()));
    const std::optional<PacketVerdict> decided =
        decideFlow(flow.tuple, flow.queueUid, owner, account, programNotFound, id);
    if (!decided) {
        // Waits for its answer as any flow paused as it came.
        flow.deadline = time_->uptime() + options_.promptTimeout() + graceAfterPrompt;
        {
            std::lock_guard guard(lock_);
            HeldShare& share = heldByUser_[flow.user];
            ++share.flows;
            share.packets += flow.packets.size();
            // A newer socket's flow that took the addresses and ports keeps
            // them: its packets are the ones that come.
            heldByTuple_.emplace(flow.tuple, id);
            held_.emplace(id, std::move(flow));
        }
        handler_->verdictsSent();
        return;
    }
    const FlowTuple tuple = flow.tuple;
    settle(std::move(flow), *decided);
    answered(tuple, *decided);
    handler_->verdictsSent();
}

void NetfilterFlowSource::lenientIfJoined(const FlowTuple& tuple, bool joined, PacketVerdict verdict) {
    if (!joined || (verdict != PacketVerdict::allow && verdict != PacketVerdict::allowAndCopy)) return;
    // Before the verdict, so before the answer to the SYN can come.
    std::lock_guard lenient(lenientLock_);
    if (lenient_) lenient_->liberal(tuple);
}

void NetfilterFlowSource::dropUndecided(PacketQueue& queue, const QueuedPacket& packet) {
    // Counted only: a flood of such packets must grow nothing.
    undecidedDrops_.fetch_add(1, std::memory_order_relaxed);
    queue.batchVerdict(packet.id, PacketVerdict::drop, packet.mark);
}

std::optional<PacketVerdict> NetfilterFlowSource::answeredJustNow(const QueuedPacket& packet,
                                                                  const std::optional<Attribution>& owner,
                                                                  std::uint64_t cookie, std::uint64_t generation) {
    const auto& recent = recent_[slotOf(packet.flow, recent_.size())];
    if (recent.until <= time_->uptime() || recent.generation != generation || recent.tuple != packet.flow ||
        !sameSocket(packet.flow, cookie, owner, recent.cookie, recent.owner))
        return std::nullopt;
    return recent.verdict;
}

void NetfilterFlowSource::remember(const FlowTuple& tuple, const std::optional<Attribution>& owner,
                                   std::uint64_t cookie, std::uint64_t generation, PacketVerdict verdict) {
    const double lifetime = tuple.protocol == IPPROTO_TCP ? retransmittedSynLifetime : recentVerdictLifetime;
    std::lock_guard guard(lock_);
    recent_[slotOf(tuple, recent_.size())] = {tuple, owner, cookie, generation, verdict,
                                              time_->uptime() + lifetime};
}

void NetfilterFlowSource::answered(const FlowTuple& flow, PacketVerdict verdict) {
    // A refused datagram is dropped before the kernel keeps its connection,
    // so the deny mark saved on it is lost with it, and each later datagram
    // of the flow would come to us as new. A connection made for it holds
    // the mark: the rules refuse the flow's further datagrams themselves.
    if (verdict == PacketVerdict::deny && denials_ &&
        (flow.protocol == IPPROTO_UDP || flow.protocol == IPPROTO_UDPLITE))
        denials_->remember(flow, Mark::connectionDeny, Mark::connectionVerdictMask, deniedFlowSeconds);
}

// The firewall lets a flow's further datagrams go by the verdict in its
// connection mark when they come from the socket filed as the flow's. That
// mark is only this packet's verdict once the packet, re-injected as its
// verdict is sent, has put it there; until then it may hold another
// socket's (a flow just allowed, on a port just freed or shared). So where
// the mark may hold a verdict already, the filing is taken away first, and
// every datagram on the flow comes here meanwhile, and made again once the
// verdict is out. Whether another socket is filed does not tell: a filing
// is forgotten when the table is full, and all of them with a restart,
// while the kernel keeps the flow and its mark. Only a flow new to the
// kernel, whose mark held no verdict as its packet was queued and got none
// from here since, and for which nothing is filed, is filed before the
// verdict goes, so the socket's next datagram, which may come as soon as the
// answer to this one, passes in the kernel.
void NetfilterFlowSource::sendVerdict(PacketQueue& queue, const QueuedPacket& packet, PacketVerdict verdict,
                                      std::uint64_t cookie, const Queued& queued, unsigned dnsSlot) {
    lenientIfJoined(packet.flow, joinsUnanswered(packet), verdict);
    const bool marks = packet.flow.protocol != IPPROTO_TCP && verdict != PacketVerdict::drop;
    if (!marks) {
        queue.batchVerdict(packet.id, verdict, packet.mark, dnsSlot);
        return;
    }
    const auto inFlight = [&] {
        return std::any_of(decidedLater_.begin(), decidedLater_.end(),
                           [&](const DecidedLater& later) { return later.flow == packet.flow; });
    };
    // A burst's later datagrams find their own first one's verdict given
    // since they were queued: where no other has been given on the flow
    // since that one, the mark can hold none but their socket's.
    FreshFiling& filed = freshFilings_[slotOf(packet.flow, freshFilings_.size())];
    const bool ownSince = filed.tick != 0 && filed.tuple == packet.flow && filed.cookie == cookie &&
                          settling_.load() == 0 &&
                          markedAt_[slotOf(packet.flow, markedAt_.size())].load() == filed.tick;
    const bool fresh = !queued.onDecidedFlow && (ownSince || !markedSince(packet.flow, queued.after));
    const std::uint64_t tick = markedNow(packet.flow);
    if (fresh && !inFlight() && attribution_->decidedUdpIfFree(packet.flow, cookie)) {
        filed = {packet.flow, cookie, tick};
        queue.batchVerdict(packet.id, verdict, packet.mark, dnsSlot);
        return;
    }
    attribution_->decidedUdp(packet.flow, 0);
    queue.batchVerdict(packet.id, verdict, packet.mark, dnsSlot);
    if (queue.batching()) {
        decidedLater_.push_back({packet.flow, cookie, tick});
    } else {
        std::lock_guard filing(filing_);
        fileAfterVerdict({packet.flow, cookie, tick});
    }
}

void NetfilterFlowSource::fileAfterVerdict(const DecidedLater& decided) {
    // An answer settled on another thread may have put its own verdict in
    // the mark after this one went out, and filed its socket: filing this
    // socket now would let it pass under that verdict. Then nothing is
    // filed, and the flow's next datagram comes here to be decided for its
    // own socket.
    const bool settledSince = settledAt_[slotOf(decided.flow, settledAt_.size())].load() > decided.tick;
    attribution_->decidedUdp(decided.flow, settledSince ? 0 : decided.cookie);
}

bool NetfilterFlowSource::markedSince(const FlowTuple& flow, std::uint64_t tick) const {
    return settling_.load() != 0 || markedAt_[slotOf(flow, markedAt_.size())].load() > tick;
}

std::uint64_t NetfilterFlowSource::markedNow(const FlowTuple& flow) {
    std::atomic<std::uint64_t>& slot = markedAt_[slotOf(flow, markedAt_.size())];
    const std::uint64_t now = ticks_.fetch_add(1) + 1;
    // Only ever later: a tick another thread wrote meanwhile may be the
    // newer one.
    for (std::uint64_t seen = slot.load(); seen < now && !slot.compare_exchange_weak(seen, now);) {
    }
    return now;
}

void NetfilterFlowSource::fileDecidedLater() {
    if (decidedLater_.empty()) return;
    // The mark holds the batch's last verdict on a flow: an earlier one's
    // socket filed even for a moment would pass under it.
    for (auto decided = decidedLater_.begin(); decided != decidedLater_.end(); ++decided) {
        const bool superseded = std::any_of(decided + 1, decidedLater_.end(),
                                            [&](const DecidedLater& later) { return later.flow == decided->flow; });
        if (superseded) continue;
        if (options_.beforeBatchFiling) options_.beforeBatchFiling();
        std::lock_guard filing(filing_);
        fileAfterVerdict(*decided);
    }
    decidedLater_.clear();
}

void NetfilterFlowSource::resume(const UUID& id, Verdict verdict) {
    std::unique_lock lock(lock_);
    auto entry = held_.find(id);
    // One whose program is looked for is not the handler's yet.
    if (entry == held_.end() || entry->second.looking) return;
    HeldFlow settled = std::move(entry->second);
    forgetTuple(settled.tuple, id);
    unhold(settled);
    held_.erase(entry);
    lock.unlock();
    settle(std::move(settled), verdict == Verdict::allow ? PacketVerdict::allow : PacketVerdict::deny);
}

void NetfilterFlowSource::releaseExpired() {
    std::vector<HeldFlow> expired, notFound;
    {
        std::lock_guard guard(lock_);
        const double now = time_->uptime();
        for (auto entry = held_.begin(); entry != held_.end();) {
            if (entry->second.deadline <= now) {
                forgetTuple(entry->second.tuple, entry->first);
                unhold(entry->second);
                if (entry->second.looking) {
                    forgetLook(entry->second.nextLook, entry->first);
                    notFound.push_back(std::move(entry->second));
                } else {
                    expired.push_back(std::move(entry->second));
                }
                entry = held_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (auto& flow : notFound) decideLookedFor(std::move(flow), std::nullopt, true);
    if (expired.empty()) return;
    const auto verdict = options_.fallback() == Verdict::allow ? PacketVerdict::allow : PacketVerdict::deny;
    for (auto& flow : expired) settle(std::move(flow), verdict);
}

void NetfilterFlowSource::forgetLook(double when, const UUID& id) {
    for (auto [at, end] = looks_.equal_range(when); at != end; ++at) {
        if (at->second == id) {
            looks_.erase(at);
            return;
        }
    }
}

void NetfilterFlowSource::releaseAll() {
    std::unordered_map<UUID, HeldFlow> all;
    {
        std::lock_guard guard(lock_);
        all.swap(held_);
        heldByTuple_.clear();
        looks_.clear();
        heldByUser_.clear();
    }
    if (all.empty()) return;
    const auto verdict = options_.fallback() == Verdict::allow ? PacketVerdict::allow : PacketVerdict::deny;
    for (auto& [id, flow] : all) settle(std::move(flow), verdict);
}

void NetfilterFlowSource::forgetTuple(const FlowTuple& tuple, const UUID& id) {
    // Another socket's flow on the same addresses and ports may have taken
    // the tuple's place since.
    if (auto known = heldByTuple_.find(tuple); known != heldByTuple_.end() && known->second == id)
        heldByTuple_.erase(known);
}

bool NetfilterFlowSource::keepHeldPacket(std::uint32_t user) {
    HeldShare& held = heldByUser_[user];
    if (held.packets >= options_.heldPacketsPerUser) return false;
    ++held.packets;
    return true;
}

bool NetfilterFlowSource::heldShareFull(std::uint32_t user) const {
    const auto held = heldByUser_.find(user);
    return held != heldByUser_.end() && held->second.flows >= options_.heldFlowsPerUser;
}

void NetfilterFlowSource::unhold(const HeldFlow& flow) {
    const auto user = heldByUser_.find(flow.user);
    if (user == heldByUser_.end()) return;
    HeldShare& held = user->second;
    held.flows -= std::min<std::size_t>(held.flows, 1);
    held.packets -= std::min(held.packets, flow.packets.size());
    if (held.flows == 0) heldByUser_.erase(user);
}

void NetfilterFlowSource::reportDrops() {
    // Packets dropped undecided are not booked: the log says how many there
    // were, so a flood shows where the history cannot, in the words the
    // status line and `info` use for the same figure.
    if (!options_.log) return;
    const auto report = [this](std::uint64_t dropped, std::uint64_t& reported, const char* why) {
        if (dropped == reported) return;
        options_.log->write(orv::UnifiedLogType::error, droppedUnaskedText(dropped - reported) + ": " + why);
        reported = dropped;
    };
    report(flowsOverHeldShare(), heldShareReported_,
           "their users had their share of connections waiting for an answer");
    report(packetsDroppedUndecided(), undecidedReported_,
           "their connections had their room of packets waiting for an answer, or their program could not be told");
    report(flowsDroppedByKernel(), kernelDropsReported_, "the kernel found the filter's queue full");
    learning_.reportLosses();
}

void NetfilterFlowSource::noteRead(std::uint32_t sender, std::uint32_t account) {
    // Moved aside as soon as its flows fill the reader's time, not once
    // another user's are seen: those would be the ones the full queue drops
    // before the reader sees them. Alone, it loses nothing there: the queue
    // is as long and is read whenever the flow queue is empty.
    std::size_t& read = readWhileBusy_[account];
    if (++read >= options_.busyShare && time_->uptime() - busySince_ >= options_.busyAfter)
        sendToOverShare(sender, account);
}

std::uint32_t NetfilterFlowSource::accountOf(std::uint32_t sender) {
    // Flows of no known user are nobody's account.
    if (sender == std::numeric_limits<std::uint32_t>::max()) return sender;
    return accounts_->accountOf(sender);
}

bool NetfilterFlowSource::actsForEveryone(std::uint32_t user) {
    if (user == 0) return true;
    const double now = time_->uptime();
    auto known = actsForEveryone_.find(user);
    if (known != actsForEveryone_.end() && known->second.until > now) return known->second.acts;
    // Asked again a second later at most: a resolver that stopped, or was
    // replaced by another account's, lends its standing to nobody for long.
    if (actsForEveryone_.size() >= 1024) actsForEveryone_.clear();
    if (!readerResolver_) readerResolver_ = std::make_unique<ResolverAccount>(options_.resolvConf);
    const bool acts = readerResolver_->runsResolver(user);
    actsForEveryone_[user] = {acts, now + 1.0};
    return acts;
}

void NetfilterFlowSource::sendToOverShare(std::uint32_t sender, std::uint32_t account) {
    // Flows of no known user match no owner rule; root's stay where they
    // are.
    if (sender == std::numeric_limits<std::uint32_t>::max() || sender == 0 || overShareUsers_.contains(account))
        return;
    // The reviews count from the first user moved aside on: a pace taken
    // over the time since the last flood's would be any pace.
    if (overShareUsers_.empty()) {
        lastReview_ = time_->uptime();
        overShareArrived_ = queueArrivals(options_.layout.overShareQueue);
        ownShareArrived_ = queueArrivals(options_.layout.ownShareQueue);
    }
    OverShareUser moved{time_->uptime(), 0, {}, false};
    if (actsForEveryone(sender)) {
        // The resolver's flows are every user's lookups: behind the other
        // users' flows, but never with a flooding user's.
        moved.uids = {{sender, sender}};
        moved.ownShare = true;
    } else {
        const auto aside = std::count_if(overShareUsers_.begin(), overShareUsers_.end(),
                                         [](const auto& user) { return !user.second.ownShare; });
        if (static_cast<std::size_t>(aside) >= options_.overShareUsers) return;
        moved.uids = accounts_->uidsOf(account);
    }
    overShareUsers_.emplace(account, std::move(moved));
    wantSteering();
}

void NetfilterFlowSource::reviewOverShare() {
    const double now = time_->uptime();
    if (overShareUsers_.empty() || now - lastReview_ < 1.0) return;
    const double seconds = now - lastReview_;
    lastReview_ = now;
    // A flood has passed when its flows come no more, not when the reader
    // reads fewer of them: a reader the machine leaves little time, or one
    // held up, reads a flood still going at any pace. What came to a queue
    // and was not read meanwhile may be any of its users' flows, so it
    // counts for each of them: none is let back while its queue fills
    // faster than the reader empties it.
    const std::uint64_t overShare = queueArrivals(options_.layout.overShareQueue);
    const std::uint64_t ownShare = queueArrivals(options_.layout.ownShareQueue);
    std::size_t overShareRead = 0, ownShareRead = 0;
    for (const auto& [account, user] : overShareUsers_) (user.ownShare ? ownShareRead : overShareRead) += user.read;
    const auto unread = [](std::uint64_t arrived, std::uint64_t before, std::size_t read) -> std::uint64_t {
        const std::uint64_t came = arrived >= before ? arrived - before : 0;
        return came > read ? came - read : 0;
    };
    const std::uint64_t overShareUnread = unread(overShare, overShareArrived_, overShareRead);
    const std::uint64_t ownShareUnread = unread(ownShare, ownShareArrived_, ownShareRead);
    overShareArrived_ = overShare;
    ownShareArrived_ = ownShare;
    bool changed = false;
    for (auto user = overShareUsers_.begin(); user != overShareUsers_.end();) {
        const std::uint64_t notRead = user->second.ownShare ? ownShareUnread : overShareUnread;
        const double rate = static_cast<double>(user->second.read + notRead) / seconds;
        user->second.read = 0;
        if (now - user->second.since >= options_.overShareStay &&
            rate < static_cast<double>(options_.overShareReleaseBelow)) {
            user = overShareUsers_.erase(user);
            changed = true;
        } else {
            ++user;
        }
    }
    if (changed) wantSteering();
}

void NetfilterFlowSource::wantSteering() {
    NetfilterRules::QueueShares wanted;
    for (const auto& [account, state] : overShareUsers_) {
        if (state.ownShare)
            wanted.ownShare.insert(wanted.ownShare.end(), state.uids.front().first);
        else
            wanted.overShare.insert(wanted.overShare.end(), state.uids.begin(), state.uids.end());
    }
    std::sort(wanted.overShare.begin(), wanted.overShare.end());
    std::sort(wanted.ownShare.begin(), wanted.ownShare.end());
    {
        std::lock_guard steering(steerLock_);
        steerWanted_ = std::move(wanted);
    }
    steerWake_.notify_all();
}

void NetfilterFlowSource::steer() {
    // Each change starts the rule tools for both families, so a flood's
    // users come and go at this pace at most.
    constexpr auto pause = std::chrono::milliseconds(100);
    std::unique_lock steering(steerLock_);
    while (running_) {
        steerWake_.wait(steering, [this] { return !running_ || steerWanted_ != steerApplied_; });
        if (!running_) break;
        const NetfilterRules::QueueShares wanted = steerWanted_;
        steering.unlock();
        std::string failure;
        {
            // Never while stop() takes the rules out or a repair puts them
            // back (which empties the queue chain and says so).
            std::lock_guard installing(installing_);
            if (installer_) {
                try {
                    runToEnd(installer_->steer(wanted));
                } catch (const std::exception& error) {
                    failure = error.what();
                }
            }
            // Tried once: a change that failed leaves the flood to the busy
            // reader's share alone, until the users change again.
            steering.lock();
            steerApplied_ = wanted;
            steering.unlock();
        }
        if (!failure.empty() && options_.log)
            options_.log->write(orv::UnifiedLogType::error,
                                "the flows of users over their share cannot be queued apart: " + failure);
        steering.lock();
        steerWake_.wait_for(steering, pause, [this] { return !running_; });
    }
}

std::uint64_t NetfilterFlowSource::readKernelDrops() const {
    // Per queue: number, peer, held, copy mode, copy range, dropped when
    // full, dropped when our socket's buffer was full, last id, 1.
    std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::uint64_t number = 0, peer = 0, held = 0, mode = 0, range = 0, full = 0, unread = 0, id = 0, one = 0;
    std::uint64_t dropped = 0;
    while (table >> number >> peer >> held >> mode >> range >> full >> unread >> id >> one)
        if (number == options_.layout.flowQueue || number == options_.layout.overShareQueue ||
            number == options_.layout.ownShareQueue)
            dropped += full + unread;
    return dropped;
}

std::uint64_t NetfilterFlowSource::queueArrivals(std::uint16_t queue) const {
    // As in readKernelDrops(). A packet the full queue dropped takes no
    // number; every other one does, read or not.
    std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::uint64_t number = 0, peer = 0, held = 0, mode = 0, range = 0, full = 0, unread = 0, id = 0, one = 0;
    while (table >> number >> peer >> held >> mode >> range >> full >> unread >> id >> one)
        if (number == queue) return id + full;
    return 0;
}

void NetfilterFlowSource::settle(HeldFlow flow, PacketVerdict verdict) {
    std::shared_lock queues(queueLock_);
    if (!flowQueue_) return;
    // Filed under the rules in force when it was held: after a change while
    // it waited (a rule the answer made, say), its socket's retransmitted
    // SYN is decided again under the rules then in force. Before the
    // verdict, so a datagram its socket sends as the verdict goes finds it.
    remember(flow.tuple, flow.owner, flow.cookie, flow.generation, verdict);
    // As in sendVerdict(), and always the long way: while the flow waited,
    // another socket's verdict may have reached its mark, and the filing of
    // that socket may be forgotten since. Without a packet the verdict never
    // reaches the connection mark: the filing stays as it is.
    // The reader files a socket after its verdict only where no answer was
    // settled on its flow since that verdict: from the first verdict here
    // to the tick that says so, it waits.
    const bool marks = flow.tuple.protocol != IPPROTO_TCP && !flow.packets.empty();
    std::unique_lock filing(filing_, std::defer_lock);
    if (marks) {
        filing.lock();
        ++settling_;
        attribution_->decidedUdp(flow.tuple, 0);
    }
    const unsigned dnsSlot = flow.dnsAsker && verdict != PacketVerdict::deny ? learning_.slotOf(*flow.dnsAsker) : 0;
    lenientIfJoined(flow.tuple, flow.joinsUnanswered, verdict);
    if (options_.beforeHeldVerdicts) options_.beforeHeldVerdicts();
    for (const auto& packet : flow.packets) packet.queue->verdict(packet.id, verdict, packet.mark, dnsSlot);
    if (marks) {
        attribution_->decidedUdp(flow.tuple, flow.cookie);
        settledAt_[slotOf(flow.tuple, settledAt_.size())].store(markedNow(flow.tuple));
        --settling_;
    }
}

std::size_t NetfilterFlowSource::heldFlows() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

} // namespace tervanquil::netfilter
