#include "Filter/Netfilter/DnsSlots.hpp"

#include <algorithm>

namespace tervanquil::netfilter {

namespace {

// Past a few, whose answers a slot's queue holds is no longer known.
constexpr std::size_t remembered = 4;

void remember(std::vector<std::uint32_t>& before, bool& forgotten, std::uint32_t account) {
    if (std::find(before.begin(), before.end(), account) != before.end()) return;
    if (before.size() < remembered)
        before.push_back(account);
    else
        forgotten = true;
}

} // namespace

DnsSlots::DnsSlots(unsigned slots) : holders_(slots > 1 ? slots - 1 : 0) {}

unsigned DnsSlots::slotOf(std::uint32_t account) {
    if (account == system || holders_.empty()) return 1;
    std::lock_guard guard(lock_);
    // Its own, else a free one, else the least recently used.
    Holder* chosen = &holders_.front();
    for (Holder& holder : holders_) {
        if (holder.given != 0 && holder.account == account) {
            chosen = &holder;
            break;
        }
        if (holder.given < chosen->given) chosen = &holder;
    }
    if (chosen->given != 0 && chosen->account != account)
        remember(chosen->before, chosen->beforeForgotten, chosen->account);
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
    if (slot == 0 || account == system || (slot >= 2 && slot - 2 >= holders_.size())) return;
    std::lock_guard guard(lock_);
    Holder& holder = slot == 1 ? systems_ : holders_[slot - 2];
    if (slot != 1 && holder.given != 0 && holder.account == account) return;
    remember(holder.before, holder.beforeForgotten, account);
}

std::vector<std::uint32_t> DnsSlots::holders(unsigned slot) const {
    std::vector<std::uint32_t> result;
    if (slot == 1) {
        std::lock_guard guard(lock_);
        if (systems_.beforeForgotten) return result;
        result.push_back(system);
        result.insert(result.end(), systems_.before.begin(), systems_.before.end());
        return result;
    }
    if (slot < 2 || slot - 2 >= holders_.size()) return result;
    std::lock_guard guard(lock_);
    const Holder& holder = holders_[slot - 2];
    if (holder.beforeForgotten) return result;
    if (holder.given != 0) result.push_back(holder.account);
    for (const std::uint32_t account : holder.before)
        if (account != holder.account) result.push_back(account);
    return result;
}

std::uint32_t DnsSlots::slotsOf(std::uint32_t account) const { return ownSlotsOf(account) | 0b11; }

std::uint32_t DnsSlots::ownSlotsOf(std::uint32_t account) const {
    std::uint32_t slots = 0b1;
    if (account == system) return 0b11;
    std::lock_guard guard(lock_);
    if (systems_.beforeForgotten ||
        std::find(systems_.before.begin(), systems_.before.end(), account) != systems_.before.end())
        slots |= 0b10;
    for (std::size_t i = 0; i < holders_.size(); ++i) {
        const Holder& holder = holders_[i];
        if (holder.beforeForgotten || (holder.given != 0 && holder.account == account) ||
            std::find(holder.before.begin(), holder.before.end(), account) != holder.before.end())
            slots |= 1u << (i + 2);
    }
    return slots;
}

} // namespace tervanquil::netfilter
