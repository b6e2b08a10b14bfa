/*
 * Hands accounts DNS slots and remembers, for a while after, whose answers each slot may still
 * hold. Slot 0 is the shared queue, slot 1 the system's, and slots from 2 map to holders_. slotOf
 * gives an account its own slot, else a free one, else the least recently given, and remembers the
 * one it displaced. askedIn records others who asked in a slot. holders, slotsOf and ownSlotsOf
 * read that record back under the same lock.
 */
#include "Filter/Netfilter/DnsSlots.hpp"

#include <algorithm>

namespace tervanquil::netfilter {

DnsSlots::DnsSlots(unsigned slots, std::shared_ptr<const orv::TimeSource> time)
    : time_(time ? std::move(time) : orv::systemTime()), holders_(slots > 1 ? slots - 1 : 0) {}

// An account already remembered only has its deadline moved to at plus recentFor; a new one takes
// room freed by expired entries.
void DnsSlots::rememberLocked(Holder& holder, std::uint32_t account, double at) {
    const double until = at + recentFor;
    if (const auto known = holder.recent.find(account); known != holder.recent.end()) {
        known->second = until;
        return;
    }
    if (holder.recent.size() >= mostRecent)
        std::erase_if(holder.recent, [at](const auto& one) { return one.second <= at; });
    if (holder.recent.size() < mostRecent)
        holder.recent.emplace(account, until);
    else
        // Whoever else asks meanwhile is not kept: until the last of them
        // could have been answered, the queue's answers are anyone's.
        holder.anyoneUntil = until;
}

DnsSlots::Holder* DnsSlots::holderLocked(unsigned slot) {
    if (slot == 0) return &shared_;
    if (slot == 1) return &systems_;
    // Slot n from 2 on is holders_[n - 2], so slot 3 is holders_[1]; a slot past the end gives
    // nullptr.
    return slot - 2 < holders_.size() ? &holders_[slot - 2] : nullptr;
}

const DnsSlots::Holder* DnsSlots::holderLocked(unsigned slot) const {
    return const_cast<DnsSlots*>(this)->holderLocked(slot);
}

// True while the holder's answers are anyone's, while the account holds it now, or while a
// remembered deadline for it lies ahead.
bool DnsSlots::namesLocked(const Holder& holder, std::uint32_t account, double at) const {
    if (at < holder.anyoneUntil || (holder.given != 0 && holder.account == account)) return true;
    const auto known = holder.recent.find(account);
    return known != holder.recent.end() && known->second > at;
}

unsigned DnsSlots::slotOf(std::uint32_t account) {
    if (account == system || holders_.empty()) return 1;
    const double at = time_->uptime();
    std::lock_guard guard(lock_);
    // Its own, else a free one, else the least recently used.
    Holder* chosen = &holders_.front();
    // given is 0 for a free holder, else the clock at its last handing, so the smallest picks a
    // free one before any held, then the least recently given.
    for (Holder& holder : holders_) {
        if (holder.given != 0 && holder.account == account) {
            chosen = &holder;
            break;
        }
        if (holder.given < chosen->given) chosen = &holder;
    }
    // The one before may still be answered there.
    if (chosen->given != 0 && chosen->account != account) rememberLocked(*chosen, chosen->account, at);
    // Counts only handings to a new account or into a free holder; the same account again just
    // renews given.
    if (chosen->account != account || chosen->given == 0) handedOn_.fetch_add(1);
    chosen->account = account;
    chosen->given = ++clock_;
    return static_cast<unsigned>(chosen - holders_.data()) + 2;
}

unsigned DnsSlots::held(std::uint32_t account) const {
    if (account == system) return 1;
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < holders_.size(); ++i)
        if (holders_[i].given != 0 && holders_[i].account == account) return static_cast<unsigned>(i) + 2;
    return 0;
}

void DnsSlots::askedIn(unsigned slot, std::uint32_t account) {
    if (account == system && slot == 1) return;
    const double at = time_->uptime();
    std::lock_guard guard(lock_);
    Holder* holder = holderLocked(slot);
    // A slot's current holder is already named by namesLocked, so only other askers are
    // remembered.
    if (!holder || (slot >= 2 && holder->given != 0 && holder->account == account)) return;
    rememberLocked(*holder, account, at);
}

std::optional<std::vector<std::uint32_t>> DnsSlots::holders(unsigned slot) const {
    const double at = time_->uptime();
    std::lock_guard guard(lock_);
    const Holder* holder = holderLocked(slot);
    std::vector<std::uint32_t> result;
    // An unknown slot yields an empty list, while nullopt means the slot's answers may be
    // anyone's, so no list would be complete.
    if (!holder) return result;
    if (at < holder->anyoneUntil) return std::nullopt;
    if (slot == 1) result.push_back(system);
    if (holder->given != 0) result.push_back(holder->account);
    for (const auto& [account, until] : holder->recent)
        if (until > at && std::find(result.begin(), result.end(), account) == result.end()) result.push_back(account);
    return result;
}

std::uint32_t DnsSlots::slotsOf(std::uint32_t account) const { return ownSlotsOf(account) | 0b11; }

std::uint32_t DnsSlots::ownSlotsOf(std::uint32_t account) const {
    // The shared queue may hold anyone's.
    std::uint32_t slots = 0b1;
    if (account == system) return 0b11;
    const double at = time_->uptime();
    std::lock_guard guard(lock_);
    if (namesLocked(systems_, account, at)) slots |= 0b10;
    // Bit n stands for slot n: holding holders_[1] sets bit 3, giving 0b1001 when the system's
    // queue does not name the account.
    for (std::size_t i = 0; i < holders_.size(); ++i)
        if (namesLocked(holders_[i], account, at)) slots |= 1u << (i + 2);
    return slots;
}

} // namespace tervanquil::netfilter
