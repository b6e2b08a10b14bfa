#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Filter/Netfilter/NetfilterRules.hpp"

namespace tervanquil::netfilter {

// Which DNS queue the answers of an account's conversations go to, so that
// one account's flood of answers fills its own queue and no other's. Slot 1
// is the system's (root and the machine's resolver, who ask for every
// user); each other account gets one of the rest as its conversation is
// allowed: the one it holds, else a free one, else the one given least
// recently (its account takes one again when it next asks, and its earlier
// conversations share the queue meanwhile). So while no more accounts ask
// than there are slots, each has a queue of its own. Safe from any thread.
class DnsSlots {
public:
    static constexpr std::uint32_t system = 0;
    explicit DnsSlots(unsigned slots = Mark::dnsSlots);
    // `account`'s slot (1 to `slots`), given now if it holds none.
    unsigned slotOf(std::uint32_t account);
    // The slot `account` holds, 0 when none.
    unsigned held(std::uint32_t account) const;
    // Whose answers slot `slot`'s queue may hold: the account holding it
    // and those that held it before, whose conversations may still be
    // answered there; the system for its own slot; none (everyone's) for
    // the shared slot, and for a slot handed on more often than it
    // remembers.
    std::vector<std::uint32_t> holders(unsigned slot) const;
    // The slots whose queues may hold answers to `account`'s questions, a
    // bit each (bit k: slot k): the shared one, the system's, and those
    // whose holders() may be it.
    std::uint32_t slotsOf(std::uint32_t account) const;
    // The same without the system's slot unless `account` asked there too:
    // the queues its own answers may wait in.
    std::uint32_t ownSlotsOf(std::uint32_t account) const;
    // A question of `account` was copied from a conversation of slot `slot`:
    // a socket may send on another's addresses and ports (without the BPF
    // program, on the verdict and slot already given to them), so its
    // answers wait, and are lost, in that slot's queue. Its holders then
    // name the account too (a few at most; past them, everyone).
    void askedIn(unsigned slot, std::uint32_t account);
    // Moves on whenever a slot goes to an account that did not hold it.
    std::uint64_t handedOn() const { return handedOn_.load(); }

private:
    struct Holder {
        std::uint32_t account = 0;
        std::uint64_t given = 0; // 0: free
        std::vector<std::uint32_t> before; // a few at most
        bool beforeForgotten = false;
    };
    mutable std::mutex lock_;
    std::vector<Holder> holders_; // slots 2 on
    Holder systems_;              // slot 1: `before` are the other accounts that asked there
    std::uint64_t clock_ = 0;
    std::atomic<std::uint64_t> handedOn_{0};
};

} // namespace tervanquil::netfilter
