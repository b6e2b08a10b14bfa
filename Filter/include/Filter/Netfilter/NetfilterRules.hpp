#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <TervanquilCore/Network/FilterMarks.hpp>

#include "Filter/Netfilter/SubordinateUids.hpp"

namespace tervanquil::netfilter {

enum class IpFamily { v4, v6 };

// The packet mark carries a verdict back through netfilter: the queue
// reader re-injects a packet (NF_REPEAT) with the mark of its verdict, and
// our rules remember it in the connection mark so later packets never reach
// user space again. A captured connection also carries one bit per
// direction whose packets are copied to the daemon (NFLOG); the daemon
// clears a bit in the connection mark once the capture wants no more of
// that direction.
//
// Only the top byte of either mark is ours (FilterMarks.hpp); every other
// bit is left as found. Routing set-ups (policy routing, split tunnels,
// several uplinks) mark packets and connections with values of their own
// before our rules see them, and such a mark must never pass for a verdict:
// a packet's verdict is its whole top byte, one of three values, so a mark
// that shares bits with one is none (the connection's bits, copied onto a
// packet by CONNMARK --restore-mark, are never one either). A packet's
// verdict is cleared from it once acted upon, so it is never saved to a
// connection (CONNMARK --save-mark) to be copied back onto another socket's
// packet. A packet that was not queued leaves our rules with its mark as it
// came; the one a verdict was just given for carries the connection's bits
// of ours, so a machine's save writes them back unchanged.
namespace Mark {
// On a packet, as the queue re-injects it: the verdict just given, the
// whole top byte.
inline constexpr std::uint32_t packetMask = 0xff000000;
inline constexpr std::uint32_t allow = 0x01000000;
inline constexpr std::uint32_t allowAndCopy = 0x05000000;
inline constexpr std::uint32_t deny = 0x02000000;
// On a connection: the verdict the rules settle its packets with, and the
// directions copied.
inline constexpr std::uint32_t connectionVerdictMask = 0x30000000;
inline constexpr std::uint32_t connectionAllow = 0x10000000;
inline constexpr std::uint32_t connectionDeny = 0x20000000;
inline constexpr std::uint32_t copyOutbound = 0x40000000;
inline constexpr std::uint32_t copyInbound = 0x80000000;
inline constexpr std::uint32_t copyBoth = copyOutbound | copyInbound;
// The DNS queue a conversation's answers go to, for the account that asked
// (0: the shared one): set with the conversation's verdict, never copied
// onto a packet. Slot k (1 to dnsSlots) is the nibble's value
// connectionSlot(k), each with the slotGiven bit, so that one walk of the
// kernel's table, matching that bit alone, lists every conversation given
// one. A value without the bit (one an earlier version of this daemon
// wrote, slots 1 to 6 as plain values) is no slot: the shared queue's.
inline constexpr std::uint32_t dnsSlotMask = 0x0f000000;
inline constexpr std::uint32_t slotGiven = 0x08000000;
inline constexpr std::uint32_t connectionMask = 0xf0000000;
inline constexpr std::uint32_t ours = packetMask | connectionMask | dnsSlotMask;
// On a packet, as the queue re-injects it: an allow (or allow and copy) that
// also gives the connection DNS slot `slot` (1 to 15), its own value of the
// whole top byte.
constexpr std::uint32_t inDnsSlot(std::uint32_t verdict, unsigned slot) { return verdict | (slot << 28); }
// On a DNS SYN as it is queued: its connection was decided for an earlier
// SYN that never had a reply, so the tracker keeps that SYN's sequence
// window. No verdict: only what the queue is told.
inline constexpr std::uint32_t joinsUnanswered = 0x08000000;
inline constexpr unsigned dnsSlots = 6;
static_assert(dnsSlots < 16);
static_assert(dnsSlots < 8, "a connection's slot shares its nibble with the slotGiven bit");
constexpr std::uint32_t connectionSlot(unsigned slot) { return slot == 0 ? 0 : slotGiven | (slot << 24); }
static_assert(ours == FilterMarks::bits);
} // namespace Mark

struct RuleLayout {
    std::uint16_t flowQueue = 7310; // new outbound flows: TCP, UDP, and every other protocol a socket sends
    std::uint16_t dnsQueue = 7311;  // DNS answers (UDP and TCP) to allowed queries, for the host-name cache
    std::uint16_t copyGroup = 7312; // NFLOG group: copies of captured connections' packets
    std::uint16_t queryGroup = 7313; // NFLOG group: copies of allowed DNS queries (UDP and TCP)
    // New flows of the users who send more than their share of a busy
    // filter: a queue of their own, read after the flow queue, so a flood
    // waits (and past the queue's length is dropped) behind everyone else's
    // new flows instead of in front of them.
    std::uint16_t overShareQueue = 7314;
    // New flows of an account that connects for every user (the machine's
    // stub resolver's) while it sends more than its share: a queue of its
    // own, read in turn with the over-share queue after the flow queue, so
    // a flood of lookups through it waits neither in front of the other
    // users' flows nor behind a flooding user's.
    std::uint16_t ownShareQueue = 7315;
    // The DNS answers of the conversations given slot k (1 to Mark::dnsSlots)
    // go to queue dnsSlotQueue + k - 1, each an account's (the system's,
    // one user's) so that one account's flood of answers fills its own
    // alone; conversations without a slot share dnsQueue.
    std::uint16_t dnsSlotQueue = 7316;
    // The copies of the DNS questions of the conversations given slot k go
    // to NFLOG group querySlotGroup + k - 1, each a socket of its own, so
    // that one account's flood of questions overflows its own alone;
    // conversations without a slot share queryGroup.
    std::uint16_t querySlotGroup = 7322;
    std::string chainPrefix = "TERVANQUIL";
    // A pinned BPF match (xt_bpf) true for a UDP datagram (or a packet of
    // any protocol but TCP) from another socket than the one its flow was
    // decided for; empty when there is none, and then a decided flow's
    // verdict holds for any socket on its addresses and ports while the
    // kernel tracks it.
    std::string udpSocketMatch;
    // A pinned BPF match, true for every packet, that records which socket
    // sent each packet queued other than TCP's; empty when there is none,
    // and then a UDP datagram is taken for the socket found by its
    // addresses and ports, and the packets of other protocols for nobody's.
    std::string senderRecord;
    // A pinned BPF match, true for every packet, that records the socket of
    // each TCP packet queued under the packet's own addresses and ports;
    // empty when there is none, and then a SYN is taken for the socket that
    // connected on its addresses and ports.
    std::string tcpSenderRecord;
    // A pinned BPF match true for a TCP packet that carries other addresses
    // or ports than its socket's (recorded as above); empty when there is
    // none, and then every TCP packet of a program that the connection
    // tracker calls invalid is decided (resets aside).
    std::string tcpElsewhereMatch;
    // The same for the packets of a socket that no program holds any more
    // (closed, while the kernel still sends what was written on it); empty
    // when there is none, and then every such packet that carries anything
    // but a reset is refused.
    std::string tcpUnheldElsewhereMatch;

    std::string outputChain() const { return chainPrefix + "-OUTPUT"; }
    std::string inputChain() const { return chainPrefix + "-INPUT"; }
    std::string rejectChain() const { return chainPrefix + "-REJECT"; }
    // Where a packet the queue allowed has its verdict taken off and leaves
    // our rules.
    std::string passChain() const { return chainPrefix + "-PASS"; }
    // Where every new flow is handed to a queue: the flow queue, or for the
    // users over their share the over-share queue or their own.
    std::string queueChain() const { return chainPrefix + "-QUEUE"; }
    // Where a DNS conversation's answers are handed to its slot's queue.
    std::string dnsChain() const { return chainPrefix + "-DNS"; }
    // Where an allow that gives a DNS slot is remembered as such.
    std::string slotChain() const { return chainPrefix + "-SLOT"; }
    // Where an allowed DNS question is copied to its slot's group.
    std::string questionChain() const { return chainPrefix + "-QUESTIONS"; }
    // Where a DNS SYN that begins its socket's conversation is copied to its
    // slot's group, as such.
    std::string openingChain() const { return chainPrefix + "-OPENINGS"; }
    // Where a datagram (or a packet of any protocol but TCP) whose
    // connection was found allowed, or denied, is let go by that verdict
    // when it comes from the socket filed for its flow (udpSocketMatch).
    std::string filedAllowChain() const { return chainPrefix + "-FILED-ALLOW"; }
    std::string filedDenyChain() const { return chainPrefix + "-FILED-DENY"; }
    // Every queue that DNS answers go to: the shared one first.
    std::vector<std::uint16_t> dnsQueues() const {
        std::vector<std::uint16_t> all{dnsQueue};
        for (unsigned slot = 1; slot <= Mark::dnsSlots; ++slot)
            all.push_back(static_cast<std::uint16_t>(dnsSlotQueue + slot - 1));
        return all;
    }

    // Every group that DNS question copies go to, in the order of
    // dnsQueues(): a slot's questions and their answers share an index.
    std::vector<std::uint16_t> queryGroups() const {
        std::vector<std::uint16_t> all{queryGroup};
        for (unsigned slot = 1; slot <= Mark::dnsSlots; ++slot)
            all.push_back(static_cast<std::uint16_t>(querySlotGroup + slot - 1));
        return all;
    }

    bool operator==(const RuleLayout&) const = default;
};

// Scripts for `iptables-restore --noflush` (or ip6tables-restore): each is
// one transaction that either applies whole or not at all. `current` is
// what `iptables-save -t filter` printed, so that jumps left by an earlier
// run (a crash skips the removal) are taken out instead of doubled.
namespace NetfilterRules {

std::string installScript(IpFamily family, const RuleLayout& layout, std::string_view current);
std::string removeScript(IpFamily family, const RuleLayout& layout, std::string_view current);

// Whose new flows go elsewhere than the flow queue.
struct QueueShares {
    std::vector<UidRange> overShare; // to the over-share queue
    std::vector<std::uint32_t> ownShare; // accounts acting for every user, to a queue of their own
    bool operator==(const QueueShares&) const = default;
};

// Fills the queue chain anew: the new flows of `shares`' users go to their
// queues, everyone else's to the flow queue.
std::string queueScript(const RuleLayout& layout, const QueueShares& shares);

// Whether `current` holds our chains hooked into INPUT and OUTPUT.
bool installed(const RuleLayout& layout, std::string_view current);

} // namespace NetfilterRules

} // namespace tervanquil::netfilter
