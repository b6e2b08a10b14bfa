#include "Filter/Netfilter/NameLearning.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace tervanquil::netfilter {

NameLearning::NameLearning(Options options)
    : options_(std::move(options)), names_(options_.names, options_.time),
      dnsStreams_(names_, options_.dnsStreams, options_.time), dnsSlots_(Mark::dnsSlots, options_.time) {}

NameLearning::~NameLearning() {
    stop();
    close();
}

void NameLearning::open(const RuleLayout& layout) {
    PacketQueue::Options dns;
    dns.copyRange = 0xffff; // whole DNS answers
    // However many conversations share one, answers it has no room for
    // reach their programs unread (their names are not learnt, as past
    // a conversation's share) rather than being lost to every user.
    dns.failOpen = true;
    dnsQueues_.clear();
    for (const std::uint16_t number : layout.dnsQueues()) {
        // One user's answers waiting at once: a quarter of what the
        // shared queue and the system's, which every user's lookups
        // through the machine's resolver take, hold.
        PacketQueue::Options room = dns;
        if (dnsQueues_.size() > 1) room.maximumLength = dns.maximumLength / 4;
        dnsQueues_.push_back(std::make_unique<PacketQueue>(number, room));
    }
    // Each question's copy is sent at once, so it is there to be read
    // before its answer can be. Filtering does not depend on names: without
    // the copies, flows are decided without them.
    try {
        PacketLog::Options questions;
        questions.batch = 1;
        questions.flushTimeout = 1;
        // A copy the socket had no room for is a question nobody filed:
        // told, not passed over (overflows()).
        questions.tellOverflows = true;
        queries_.clear();
        for (const std::uint16_t group : layout.queryGroups())
            queries_.push_back(std::make_unique<PacketLog>(group, questions));
    } catch (const NetfilterError& error) {
        queries_.clear();
        if (options_.log)
            options_.log->write(orv::UnifiedLogType::error,
                                std::string("Host names cannot be learnt from DNS: ") + error.what());
    }
    // Without them, an answer nobody asked for counts for whoever's answers
    // its queue holds, and a conversation kept from before the start stays
    // in the shared queue.
    try {
        sockets_ = std::make_unique<SocketDiag>();
    } catch (const NetfilterError&) {
        sockets_.reset();
    }
    try {
        marks_ = std::make_unique<ConnectionMarks>();
    } catch (const NetfilterError&) {
        marks_.reset();
    }
}

void NameLearning::start() {
    if (running_) return;
    questionCopiesLost_ = 0;
    questionCopiesReported_ = 0;
    lastAnswerIds_.assign(dnsQueues_.size(), std::nullopt);
    answerCounts_.assign(dnsQueues_.size(), AnswerCount{});
    answersInRun_.assign(dnsQueues_.size(), 0);
    for (auto& until : copiesLostUntil_) until.store(-1e300);
    lossesTold_.assign(dnsQueues_.size(), LossTold{});
    for (auto& queued : answersQueued_) queued.store(false);
    copyOverflowsSeen_.clear();
    for (const auto& copies : queries_) copyOverflowsSeen_.push_back(copies->overflows());
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_ = true;
    // Before the thread files a question's copy.
    if (!resolver_) resolver_ = std::make_unique<ResolverAccount>(options_.resolvConf);
    // Named, so a look at the daemon's threads tells which woke.
    dnsReader_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tvq-dns");
        readDns();
    });
}

void NameLearning::stop() {
    if (!running_.exchange(false)) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (dnsReader_.joinable()) dnsReader_.join();
    ::close(wake_);
    wake_ = -1;
}

void NameLearning::passQueued() {
    for (const auto& queue : dnsQueues_) {
        queue->receive([&queue](const QueuedPacket& packet) {
            queue->verdict(packet.id, PacketVerdict::allow, packet.mark);
        });
    }
}

void NameLearning::close() {
    dnsQueues_.clear();
    queries_.clear();
}

void NameLearning::reportLosses() {
    if (!options_.log) return;
    if (const std::uint64_t lost = questionCopiesLost_.load(std::memory_order_relaxed); lost != questionCopiesReported_) {
        options_.log->write(orv::UnifiedLogType::error,
                            std::to_string(lost - questionCopiesReported_) +
                                " times copies of DNS questions were lost before the filter read them (its socket "
                                "was full): the names they asked for may be missing, and the flows that may go to "
                                "them are decided as such");
        questionCopiesReported_ = lost;
    }
}

void NameLearning::readDns() {
    // A batch of each queue in turn (one read from the kernel): a queue one
    // account's flood keeps full holds the others' answers up by a batch at
    // most.
    constexpr std::size_t batch = 16;
    const std::size_t queues = dnsQueues_.size();
    std::vector<pollfd> ready;
    for (const auto& queue : dnsQueues_) ready.push_back({queue->fd(), POLLIN, 0});
    ready.push_back({wake_, POLLIN, 0});
    for (const auto& copies : queries_) ready.push_back({copies->fd(), POLLIN, 0});
    while (running_) {
        for (auto& wanted : ready) wanted.revents = 0;
        // Stopping wakes it through wake_; at rest it sleeps.
        ::poll(ready.data(), ready.size(), -1);
        if (!running_) break;
        // Told before anything is read, so a flow decided meanwhile knows
        // that answers wait unread.
        for (std::size_t i = 0; i < queues; ++i)
            if (ready[i].revents & POLLIN) answersQueued_[i].store(true);
        std::uint32_t copied = 0;
        for (std::size_t i = 0; i < queries_.size(); ++i)
            if (ready[queues + 1 + i].revents & POLLIN) copied |= 1u << i;
        if (copied != 0) readQueryCopies(copied);
        giveSlots();
        for (std::size_t i = 0; i < queues; ++i) {
            if (!(ready[i].revents & POLLIN)) continue;
            PacketQueue& queue = *dnsQueues_[i];
            // The copies of the questions a batch answers were sent before
            // the answers came, to the group of the same slot: read once the
            // batch is in, not for each.
            const std::size_t read = queue.receiveInBatches(
                [this, i](const QueuedPacket& packet) { onDnsPacket(packet, i); },
                [this, i] { readQueryCopies(1u << i); }, batch);
            // Read to its end: nothing queued before now waits unread.
            if (read < batch) {
                answersQueued_[i].store(false);
                answersInRun_[i] = 0;
            }
        }
    }
}

void NameLearning::onQueryCopy(const LoggedPacket& packet, unsigned slot) {
    // Whose question it is decides whose flows its answer may name: root's
    // and the machine's resolver's name everyone's, any other account's
    // only its own.
    if (!packet.outbound || !packet.uid) return;
    std::uint32_t asker = *packet.uid;
    // Counted as a person, as the queues and shares count: one person's
    // many uids hold one account's room of questions. The resolver's
    // questions are filed under its own account, not root's: it asks for
    // other users, whose lost names must not cost root a connection.
    const std::uint32_t account =
        asker == HostNameCache::systemUid ? asker : options_.accounts->accountOf(asker);
    if (asker != HostNameCache::systemUid && resolver_->runsResolver(asker)) asker = HostNameCache::systemUid;
    const std::uint32_t asking = asker == HostNameCache::systemUid ? DnsSlots::system : account;
    dnsSlots_.askedIn(slot, asking);
    // A conversation without a slot was allowed before this daemon started
    // (it took the slots back; an earlier version's values are none): its
    // asker's slot again, so that its answers wait, and are lost, in its
    // asker's queue rather than in the one everyone shares.
    // Given by the DNS reader, as its next answers are read: the copies are
    // read on the flow path too, which asks the kernel nothing.
    if (slot == 0 && marks_ && slotsToGive_.size() < Mark::dnsSlots * 16) slotsToGive_.push_back({packet.flow, asking});
    if (packet.flow.protocol == IPPROTO_UDP) {
        names_.addQuery(packet.flow, packet.payload, asker, account);
    } else {
        if (packet.opens && packet.tcp.syn && !packet.tcp.routed) dnsStreams_.begins(packet.flow);
        dnsStreams_.add(packet.flow, true, packet.tcp, packet.payload, asker, account);
    }
    copiesFiled_.fetch_add(1);
}

void NameLearning::giveSlots() {
    std::vector<std::pair<FlowTuple, std::uint32_t>> given;
    {
        std::lock_guard filed(queryCopies_);
        given.swap(slotsToGive_);
    }
    for (const auto& [conversation, asker] : given)
        marks_->set(conversation, Mark::connectionSlot(dnsSlots_.slotOf(asker)), Mark::dnsSlotMask);
}

void NameLearning::fileQueryCopies(std::uint32_t slots) {
    if (queries_.empty()) return;
    // The kernel's word first, in one call: with no copy waiting in the
    // sockets, only those the DNS reader took and is filing may be unfiled,
    // and they are filed once it lets go of the lock.
    std::array<pollfd, 1 + Mark::dnsSlots> sockets;
    std::size_t count = 0;
    for (std::size_t i = 0; i < queries_.size(); ++i)
        if (slots & (1u << i)) sockets[count++] = {queries_[i]->fd(), POLLIN, 0};
    if (::poll(sockets.data(), count, 0) != 0) return readQueryCopies(slots);
    std::lock_guard filed(queryCopies_);
}

void NameLearning::readQueryCopies(std::uint32_t slots) {
    if (queries_.empty()) return;
    // Read whole into the cache by one thread at a time: a copy another
    // thread holds unfiled would leave its answer unmatched.
    std::lock_guard reading(queryCopies_);
    for (std::size_t i = 0; i < queries_.size(); ++i) {
        if (!(slots & (1u << i))) continue;
        PacketLog& copies = *queries_[i];
        copies.receive([this, i](const LoggedPacket& copy) { onQueryCopy(copy, static_cast<unsigned>(i)); });
        // Copies the socket had no room for are questions nobody filed: every
        // one waiting of whoever asks in this slot may lose its answer, and
        // the answers that match nothing for a while tell names that may be
        // lost. Another account's questions have a socket of their own.
        if (const std::uint64_t overflows = copies.overflows(); overflows != copyOverflowsSeen_[i]) {
            questionCopiesLost_.fetch_add(overflows - copyOverflowsSeen_[i], std::memory_order_relaxed);
            copyOverflowsSeen_[i] = overflows;
            copiesLostUntil_[i].store(options_.time->uptime() + options_.names.pendingLifetime);
            const auto holders = dnsSlots_.holders(static_cast<unsigned>(i));
            if (!holders)
                names_.questionsLost();
            else if (!holders->empty())
                names_.questionsLost(*holders);
        }
    }
}

NameLearning::Unread NameLearning::answersUnread(std::uint32_t account, bool look) {
    // On the flow reader's thread: the queues go only once it has ended.
    // Another account's queue holds no answer to this user's questions
    // unless the user asked on one of its conversations; the shared queue
    // may hold anyone's, the system's the system's.
    const std::uint32_t own = dnsSlots_.ownSlotsOf(account), system = 0b11;
    const auto queued = [&](std::uint32_t slots) {
        for (std::size_t i = 0; i < dnsQueues_.size(); ++i)
            if ((slots & (1u << i)) && answersQueued_[i].load()) return true;
        return false;
    };
    // What the DNS reader last found, without a system call: it tells
    // before it reads, and says the queue was read to its end only after.
    Unread unread{queued(own), queued(system)};
    if (unread.own || unread.system || !look) return unread;
    // The kernel's own word, for a reader that may not have woken yet.
    std::array<pollfd, 1 + Mark::dnsSlots> answers;
    std::array<std::uint32_t, 1 + Mark::dnsSlots> slotOf;
    std::size_t count = 0;
    for (std::size_t i = 0; i < dnsQueues_.size(); ++i) {
        if (!((own | system) & (1u << i))) continue;
        slotOf[count] = 1u << i;
        answers[count++] = {dnsQueues_[i]->fd(), POLLIN, 0};
    }
    if (::poll(answers.data(), count, 0) <= 0) return unread;
    std::uint32_t waiting = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (answers[i].revents & POLLIN) waiting |= slotOf[i];
    return {(waiting & own) != 0, (waiting & system) != 0};
}


namespace {

// A conversation's share of the queue lets a burst of 1,000 answers and
// 1,000 a second through; before one answer of it can pass unread, at
// least half that many were read within one second. Far more than a
// computer's own lookups are answered in a second.
constexpr std::size_t answersOfAFlood = 500;

} // namespace

void NameLearning::answersLostIn(std::size_t index) {
    // A loss counts for the questions asked until two seconds after it: in
    // a flood, told again a tenth of a second later at most, so each
    // question asked meanwhile still counts, while the flood's every answer
    // does not take the cache's lock the flows' names are read under. Told
    // at once again when the slot went to another account since.
    constexpr double toldAgainAfter = 0.1;
    const double at = options_.time->uptime();
    const std::uint64_t handedOn = dnsSlots_.handedOn();
    LossTold& told = lossesTold_[index];
    if (at - told.at < toldAgainAfter && told.handedOn == handedOn) return;
    told = {at, handedOn};
    // A queue of an account's own holds only its answers; the shared and
    // the system's queues hold anyone's.
    const auto accounts = dnsSlots_.holders(static_cast<unsigned>(index));
    if (!accounts) return names_.answersLost();
    for (const std::uint32_t account : *accounts) names_.answersLost(account);
}

std::uint32_t NameLearning::askingAccount(std::uint32_t uid) const {
    if (uid == HostNameCache::systemUid || resolver_->runsResolver(uid)) return DnsSlots::system;
    return options_.accounts->accountOf(uid);
}

std::optional<std::vector<std::uint32_t>> NameLearning::askersOn(const FlowTuple& conversation, std::size_t index) {
    if (sockets_) {
        bool failed = false;
        const auto socket = sockets_->lookup(conversation, &failed);
        if (!failed) {
            if (!socket) return std::vector<std::uint32_t>{};
            return std::vector<std::uint32_t>{askingAccount(socket->uid)};
        }
    }
    return dnsSlots_.holders(static_cast<unsigned>(index));
}

void NameLearning::onDnsPacket(const QueuedPacket& packet, std::size_t index) {
    PacketQueue& queue = *dnsQueues_[index];
    std::optional<std::uint32_t>& lastAnswerId = lastAnswerIds_[index];
    // The kernel numbers the answers it hands over, also those it lets
    // through because the socket had no room: a gap is answers lost. Those
    // the queue had no room for take no number; only a flood fills it, so a
    // flood's answers count as a loss.
    if (lastAnswerId && packet.id != *lastAnswerId + 1) answersLostIn(index);
    lastAnswerId = packet.id;
    AnswerCount& counted = answerCounts_[index];
    if (const double at = options_.time->uptime(); at - counted.from >= 1) counted = {at, 0};
    if (++counted.count >= answersOfAFlood) answersLostIn(index);
    // A reader a loaded machine holds back may never read that many within
    // a second, however long the flood: as many read without the queue
    // running empty are one too.
    if (++answersInRun_[index] >= answersOfAFlood) {
        answersLostIn(index);
        answersInRun_[index] = 0;
    }
    // An answer on a conversation already allowed, whose headers cannot be
    // read, names nothing the filter can learn: it is lost as well.
    if (!packet.whole) {
        answersLostIn(index);
        queue.batchVerdict(packet.id, PacketVerdict::allow, packet.mark);
        return;
    }
    // The question's copy was sent before the question left, so it was read
    // before the batch this answer came in (readDns()).
    const FlowTuple conversation = packet.asInbound();
    if (packet.flow.protocol == IPPROTO_UDP) {
        // An answer to a question whose copy was lost may name a flow of
        // whoever asks on its conversation, not of everyone its queue
        // holds the answers of.
        if (!names_.addAnswer(conversation, packet.payload) &&
            options_.time->uptime() < copiesLostUntil_[index].load()) {
            if (const auto askers = askersOn(conversation, index); !askers)
                names_.unmatched(packet.payload, {}, true);
            else if (!askers->empty())
                names_.unmatched(packet.payload, *askers, true);
        }
    } else {
        // Its questions are followed as the copies are read.
        std::lock_guard reading(queryCopies_);
        const bool followed = dnsStreams_.followsAnswers(conversation);
        dnsStreams_.add(conversation, false, packet.tcp, packet.payload);
        // An answer on a conversation whose answers are not followed (given
        // up, or its stream forgotten for others) teaches nothing: the name
        // it answers, where its segment begins with it, may be lost for
        // whoever asks on that conversation, and no one else: the account
        // its stream was followed for, else the owner of its socket.
        if (!followed && !dnsStreams_.followsAnswers(conversation) && packet.payload.size() > 2) {
            const std::size_t length = (static_cast<std::size_t>(packet.payload[0]) << 8) | packet.payload[1];
            if (length <= packet.payload.size() - 2) {
                std::optional<std::vector<std::uint32_t>> askers;
                if (const auto stream = dnsStreams_.askerOf(conversation))
                    askers = std::vector<std::uint32_t>{stream->first == HostNameCache::systemUid ? DnsSlots::system
                                                                                                  : stream->second};
                else
                    askers = askersOn(conversation, index);
                const auto message = packet.payload.subspan(2, length);
                if (!askers)
                    names_.unmatched(message, {}, true);
                else if (!askers->empty())
                    names_.unmatched(message, *askers, true);
            }
        }
    }
    queue.batchVerdict(packet.id, PacketVerdict::allow, packet.mark);
}

void NameLearning::name(NewFlow& flow, const FlowTuple& tuple, std::uint32_t account) {
    // Without a known user, only the names the system asked for apply.
    const std::uint32_t asker = flow.uid.value_or(std::numeric_limits<std::uint32_t>::max());
    bool systems = false;
    const std::span<const std::uint8_t> address(tuple.remote.data(), tuple.family == AF_INET ? 4 : 16);
    flow.remoteHostName = names_.name(address, asker, &systems);
    // Any user can have the machine's resolver learn a name of a shared
    // address: where the user's own answer naming it may have gone by
    // unread, the system's name does not settle the flow, which is decided
    // under it and under the user's own names that may be lost. A name of
    // the user's own costs no look.
    const bool ownName = flow.remoteHostName && !systems;
    // While no lookup is under way and no answer waits to be read, nothing
    // below can find a name lost: it costs no lock.
    const bool nothingWaits =
        names_.nothingWaits() &&
        std::none_of(answersQueued_.begin(), answersQueued_.end(), [](const auto& queued) { return queued.load(); });
    if (!ownName && !nothingWaits) {
        // Answers lost in a queue of another account's own were none of
        // this user's.
        const std::uint64_t filedBefore = copiesFiled_.load();
        auto waiting = names_.waiting(asker, account);
        // Answers waiting to be read may be past one let through unread
        // that the reader has not come to yet: the gap tells only once read.
        // The DNS reader says whether any wait; where a question of the
        // user's waits, the kernel is asked too, in case the reader has not
        // woken yet. A question the DNS reader, behind its answers, has not
        // filed yet may be the one whose answer went by unread: filed
        // first. None of it while no answer waits: a flow to an address
        // without a name costs no system call.
        Unread unread = answersUnread(account, waiting != HostNameCache::Waiting::none);
        const bool anyUnread = unread.own || unread.system;
        // The questions that may name this flow are copied to the slots
        // their askers hold or held.
        const auto slots = [&] { return dnsSlots_.slotsOf(account); };
        if (anyUnread) {
            fileQueryCopies(slots());
            // A copy filed may tell of a queue the user's answers now wait in.
            if (copiesFiled_.load() != filedBefore) {
                waiting = names_.waiting(asker, account);
                unread = answersUnread(account, true);
            }
        }
        // Past a loss, the questions asked since may have lost theirs too
        // while answers still wait: the system's old ones must not stand in
        // for the user's own. Answers waiting in the system's queue answer
        // none of the user's own questions, nor those in the user's queue
        // any of the system's.
        if (waiting == HostNameCache::Waiting::mayBeLost ||
            (waiting == HostNameCache::Waiting::unanswered && anyUnread))
            flow.lostHostNames =
                names_.waitingNames(asker, account, !unread.own, !unread.system, &flow.moreHostNamesLost);
        // The user's own questions to their resolver are not connections to
        // the names they ask for: a lookup of a denied name must not cost
        // the user their next lookups while answers are being lost. Only
        // the DNS port's questions are copied, so no other flow carries one.
        const bool mayAsk = tuple.remotePort == 53 &&
                            (tuple.protocol == IPPROTO_UDP || tuple.protocol == IPPROTO_TCP);
        if ((!flow.lostHostNames.empty() || flow.moreHostNamesLost) && mayAsk) {
            if (!anyUnread) fileQueryCopies(slots());
            if (names_.asksOn(tuple)) {
                flow.lostHostNames.clear();
                flow.moreHostNamesLost = false;
            }
        }
    }
}

} // namespace tervanquil::netfilter
