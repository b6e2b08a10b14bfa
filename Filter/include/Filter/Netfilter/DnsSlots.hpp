#pragma once

#include <OrvCore/TimeSource.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// than there are slots, each has a queue of its own. Slot 0 is the queue
// every account shares (a conversation no slot was given to). Safe from any
// thread.
class DnsSlots {
public:
    static constexpr std::uint32_t system = 0;
    // How long an account that held or asked in a slot still counts among
    // its holders: a question waits no longer for its answer.
    static constexpr double recentFor = 30;
    // Accounts one slot names at once; past them, its answers are anyone's
    // until the last of them could have been answered.
    static constexpr std::size_t mostRecent = 64;

    explicit DnsSlots(unsigned slots = Mark::dnsSlots, std::shared_ptr<const orv::TimeSource> time = nullptr);
    // `account`'s slot (1 to `slots`), given now if it holds none.
    unsigned slotOf(std::uint32_t account);
    // The slot `account` holds, 0 when none.
    unsigned held(std::uint32_t account) const;
    // Whose answers slot `slot`'s queue may hold (0: the shared one): the
    // account holding it, and those that held it or asked in it within
    // recentFor, whose questions may still be answered there; the system's
    // slot is the system's too. Nothing (anyone's) while more than
    // mostRecent did.
    std::optional<std::vector<std::uint32_t>> holders(unsigned slot) const;
    // The slots whose queues may hold answers to `account`'s questions, a
    // bit each (bit k: slot k): the shared one, the system's, and those
    // whose holders() may be it.
    std::uint32_t slotsOf(std::uint32_t account) const;
    // The same without the system's slot unless `account` asked there too:
    // the queues its own answers may wait in.
    std::uint32_t ownSlotsOf(std::uint32_t account) const;
    // A question of `account` was copied from a conversation of slot `slot`
    // (0: one that has none): its answer waits, and may be lost, in that
    // slot's queue. A socket may send on another's addresses and ports
    // (without the BPF program, on the verdict and slot already given to
    // them). The slot's holders name it for a while.
    void askedIn(unsigned slot, std::uint32_t account);
    // Moves on whenever a slot goes to an account that did not hold it.
    std::uint64_t handedOn() const { return handedOn_.load(); }

private:
    struct Holder {
        std::uint32_t account = 0;
        std::uint64_t given = 0; // 0: free
        // Others that held it or asked in it, and until when they count.
        std::map<std::uint32_t, double> recent;
        double anyoneUntil = -1e300;
    };
    // `account` counts among `holder`'s until recentFor from now.
    void rememberLocked(Holder& holder, std::uint32_t account, double at);
    // Holder of slot `slot` (0 the shared one), null past them.
    Holder* holderLocked(unsigned slot);
    const Holder* holderLocked(unsigned slot) const;
    bool namesLocked(const Holder& holder, std::uint32_t account, double at) const;

    const std::shared_ptr<const orv::TimeSource> time_;
    mutable std::mutex lock_;
    std::vector<Holder> holders_; // slots 2 on
    Holder systems_;              // slot 1: `recent` are the other accounts that asked there
    Holder shared_;               // slot 0: never held, only asked in
    std::uint64_t clock_ = 0;
    std::atomic<std::uint64_t> handedOn_{0};
};

} // namespace tervanquil::netfilter
