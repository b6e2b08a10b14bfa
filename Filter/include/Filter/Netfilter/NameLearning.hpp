#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <OrvCore/TimeSource.hpp>
#include <OrvCore/UnifiedLog.hpp>

#include "Filter/FlowSource.hpp"
#include "Filter/Netfilter/ConnectionMarks.hpp"
#include "Filter/Netfilter/DnsOverTcp.hpp"
#include "Filter/Netfilter/DnsSlots.hpp"
#include "Filter/Netfilter/FlowTuple.hpp"
#include "Filter/Netfilter/HostNameCache.hpp"
#include "Filter/Netfilter/NetfilterRules.hpp"
#include "Filter/Netfilter/PacketLog.hpp"
#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/ResolverAccount.hpp"
#include "Filter/Netfilter/SocketDiag.hpp"
#include "Filter/Netfilter/SubordinateUids.hpp"

namespace tervanquil::netfilter {

// The names the machine's DNS answers give addresses, learnt on a thread of
// its own: copies of the DNS questions allowed out (NFLOG, which never holds
// them) and the answers that come back on those connections (a queue per
// DNS slot, held until read, so the name is known before the application
// reads the answer). Over TCP, both directions are followed as streams.
//
// How a flow gets a name: its remote address is named by the answers to its
// user's own questions and the system's (root's and the machine's
// resolver's). Without one of its user's own, where answers that may name
// it went by unread (a gap in a queue's numbers, a flood, an answer that
// cannot be read, a question's copy lost), or wait unread while its account
// has questions waiting, the flow carries the names it may have as well
// (lostHostNames): the daemon decides it under the system's name, if any,
// and under each of those, and it takes the fallback where one of them would
// be denied, or where more may be lost than are named (moreHostNamesLost). A
// DNS question the flow itself asks is never decided under them.
class NameLearning {
public:
    struct Options {
        HostNameCache::Limits names;
        DnsOverTcp::Limits dnsStreams;
        // Names the machine's stub resolver, whose questions are filed as
        // the system's.
        std::filesystem::path resolvConf = "/etc/resolv.conf";
        // Who counts as whom, shared with the flow source.
        std::shared_ptr<SubordinateUids> accounts;
        std::shared_ptr<const orv::TimeSource> time;
        std::shared_ptr<orv::UnifiedLogger> log;
    };

    explicit NameLearning(Options options);
    ~NameLearning();

    // Opens the answer queues and the sockets of the questions' copies, for
    // the rules of `layout` to feed. Throws NetfilterError when a queue
    // cannot be had; without the copies, names are not learnt (logged).
    void open(const RuleLayout& layout);
    // Counts from now on and starts the DNS reader. After open().
    void start();
    // Ends the DNS reader; the queues stay open.
    void stop();
    // Lets every answer still queued through unread.
    void passQueued();
    // Closes what open() opened; after stop().
    void close();

    // The flow path's, on the flow reader's thread. Names `flow` (its
    // remote address is `tuple`'s), or gives the names it is decided under
    // instead, as above. `account` is that of the flow's user, as the
    // accounts this was made with give it: the caller has it already.
    void name(NewFlow& flow, const FlowTuple& tuple, std::uint32_t account);
    // The DNS slot the conversation of a DNS question of `asker` (an
    // account, or DnsSlots::system) takes with its allow. Any thread.
    unsigned slotOf(std::uint32_t asker) { return dnsSlots_.slotOf(asker); }
    // Logs how often question copies were lost since it last did.
    void reportLosses();

    HostNameCache& cache() { return names_; }

private:
    void readDns();
    // A question's copy, from the group of DNS slot `slot`.
    void onQueryCopy(const LoggedPacket& packet, unsigned slot);
    // An answer from DNS queue `index` (0 the shared one, else its slot).
    void onDnsPacket(const QueuedPacket& packet, std::size_t index);
    // Answers in DNS queue `index` went by unread: lost for those whose
    // answers it holds.
    void answersLostIn(std::size_t index);
    // Whose question an answer on `conversation` (in DNS queue `index`)
    // that matches nothing filed may answer: the account of the socket the
    // kernel hands it to (none when no program's socket holds the
    // conversation), or, where the kernel cannot be asked, whoever's
    // answers the queue holds; nothing for anyone's.
    std::optional<std::vector<std::uint32_t>> askersOn(const FlowTuple& conversation, std::size_t index);
    // The account a question of `uid` counts for: the system's for root's
    // and the machine's resolver's.
    std::uint32_t askingAccount(std::uint32_t uid) const;
    // Whether DNS answers that may name a flow of a user of `account` wait
    // for the reader, apart for the user's own questions (in the shared queue or
    // the user's own) and the system's (in the shared queue or the
    // system's). As the DNS reader last said, and with `look`, where it
    // says none, as the kernel says.
    struct Unread {
        bool own = false;
        bool system = false;
    };
    Unread answersUnread(std::uint32_t account, bool look);
    // Files the copies of DNS questions waiting to be read in the groups of
    // `slots` (a bit each, as DnsSlots::slotsOf()).
    void readQueryCopies(std::uint32_t slots);
    void giveSlots();
    // The same for a flow that needs them filed: none read while the
    // sockets hold none.
    void fileQueryCopies(std::uint32_t slots);

    Options options_;
    HostNameCache names_;
    DnsOverTcp dnsStreams_; // under queryCopies_
    std::unique_ptr<ResolverAccount> resolver_; // the DNS thread's alone
    // The DNS answers: the shared queue first, then each slot's.
    std::vector<std::unique_ptr<PacketQueue>> dnsQueues_;
    DnsSlots dnsSlots_;
    // The id of the last answer read from each, to see a gap.
    std::vector<std::optional<std::uint32_t>> lastAnswerIds_;
    // Answers read from each DNS queue in the second from `from`.
    struct AnswerCount {
        double from = -1e300;
        std::size_t count = 0;
    };
    std::vector<AnswerCount> answerCounts_;
    // Answers read from each since it last ran empty.
    std::vector<std::size_t> answersInRun_;
    // Until when an answer in each DNS queue that matches nothing may answer
    // a question whose copy was lost: one group's copies are of the
    // conversations of that queue alone.
    std::array<std::atomic<double>, 1 + Mark::dnsSlots> copiesLostUntil_{};
    // The DNS thread's (and the copies' reader's, under queryCopies_): who
    // holds a conversation, and the slot a conversation kept from before
    // the start is given. Null where the kernel would not have them.
    std::unique_ptr<SocketDiag> sockets_;
    std::unique_ptr<ConnectionMarks> marks_;
    // Under queryCopies_: conversations without a slot that asked, and
    // whose question (an account, or DnsSlots::system): the DNS reader gives
    // each its asker's slot (giveSlots()).
    std::vector<std::pair<FlowTuple, std::uint32_t>> slotsToGive_;
    // When a loss in each DNS queue was last told to the cache, and how
    // often slots had been handed on then.
    struct LossTold {
        double at = -1e300;
        std::uint64_t handedOn = 0;
    };
    std::vector<LossTold> lossesTold_;
    // Per DNS queue, by the DNS reader: answers wait that it has not read
    // (set as it finds them, cleared once it read the queue to its end).
    std::array<std::atomic<bool>, 1 + Mark::dnsSlots> answersQueued_{};
    // A slot's question copies each, indexed as dnsQueues_; none when DNS
    // names cannot be learnt.
    std::vector<std::unique_ptr<PacketLog>> queries_;
    std::thread dnsReader_;
    int wake_ = -1; // eventfd that ends the DNS reader's poll
    std::atomic<bool> running_{false};
    // Held while the question copies are read and filed, and while a DNS
    // stream is followed (by either side).
    std::mutex queryCopies_;
    // Under queryCopies_: how often each copy socket had overflowed when
    // last looked at.
    std::vector<std::uint64_t> copyOverflowsSeen_;
    // Copies filed so far, so a flow knows whether any came since it looked.
    std::atomic<std::uint64_t> copiesFiled_{0};
    // Times the copy socket of DNS questions overflowed, and what the log told.
    std::atomic<std::uint64_t> questionCopiesLost_{0};
    std::uint64_t questionCopiesReported_ = 0;
};

} // namespace tervanquil::netfilter
