#include "Filter/Netfilter/HostNameCache.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <map>
#include <memory>

#include "TervanquilCore/Model/Destination.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"

namespace tervanquil::netfilter {

namespace {

struct PacketFree {
    void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};

// A domain name as rules compare it: lower case, no trailing dot.
std::string nameText(const ldns_rdf* rdf) {
    std::unique_ptr<char, decltype(&free)> text(ldns_rdf2str(rdf), &free);
    return text ? Destination::normalize(text.get()) : std::string();
}

// A chain of CNAMEs longer than this is a loop or an attack, not an answer.
constexpr int maximumChain = 16;

} // namespace

HostNameCache::HostNameCache(std::shared_ptr<const orv::TimeSource> time) : HostNameCache(Limits{}, std::move(time)) {}

HostNameCache::HostNameCache(Limits limits, std::shared_ptr<const orv::TimeSource> time)
    : limits_(limits), time_(time ? std::move(time) : orv::systemTime()) {}

double HostNameCache::now() const { return time_->uptime(); }

std::size_t HostNameCache::addResponse(std::span<const std::uint8_t> message) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, message.data(), message.size()) != LDNS_STATUS_OK) return 0;
    std::unique_ptr<ldns_pkt, PacketFree> packet(raw);
    if (!ldns_pkt_qr(raw) || ldns_pkt_get_opcode(raw) != LDNS_PACKET_QUERY ||
        ldns_pkt_get_rcode(raw) != LDNS_RCODE_NOERROR || ldns_pkt_tc(raw))
        return 0;
    const ldns_rr_list* questions = ldns_pkt_question(raw);
    if (questions == nullptr || ldns_rr_list_rr_count(questions) != 1) return 0;
    const ldns_rr* question = ldns_rr_list_rr(questions, 0);
    if (ldns_rr_get_class(question) != LDNS_RR_CLASS_IN) return 0;
    const std::string asked = nameText(ldns_rr_owner(question));
    if (asked.empty()) return 0;

    struct Link {
        std::string owner;
        std::uint32_t ttl;
    };
    std::map<std::string, Link> aliasOf; // CNAME target -> its owner
    struct Address {
        std::string owner;
        std::string bytes;
        std::uint32_t ttl;
    };
    std::vector<Address> addresses;

    const ldns_rr_list* answers = ldns_pkt_answer(raw);
    for (std::size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || ldns_rr_rd_count(rr) != 1) continue;
        const ldns_rdf* data = ldns_rr_rdf(rr, 0);
        switch (ldns_rr_get_type(rr)) {
        case LDNS_RR_TYPE_CNAME:
            aliasOf.insert_or_assign(nameText(data), Link{nameText(ldns_rr_owner(rr)), ldns_rr_ttl(rr)});
            break;
        case LDNS_RR_TYPE_A:
        case LDNS_RR_TYPE_AAAA: {
            const std::size_t size = ldns_rdf_size(data);
            if (size != 4 && size != 16) break;
            addresses.push_back({nameText(ldns_rr_owner(rr)),
                                 std::string(reinterpret_cast<const char*>(ldns_rdf_data(data)), size),
                                 ldns_rr_ttl(rr)});
            break;
        }
        default:
            break;
        }
    }

    std::size_t stored = 0;
    const double at = now();
    std::lock_guard guard(lock_);
    for (auto& address : addresses) {
        // Walk back from the record's owner to the name that was asked; the
        // pair lives no longer than the shortest-lived link.
        std::string owner = address.owner;
        std::uint32_t ttl = address.ttl;
        int steps = 0;
        while (owner != asked && steps++ < maximumChain) {
            auto link = aliasOf.find(owner);
            if (link == aliasOf.end()) break;
            owner = link->second.owner;
            ttl = std::min(ttl, link->second.ttl);
        }
        if (owner != asked) continue;
        const double lifetime =
            std::clamp(static_cast<double>(ttl), limits_.minimumLifetime, limits_.maximumLifetime);
        addLocked(std::move(address.bytes), asked, at + lifetime);
        ++stored;
    }
    return stored;
}

void HostNameCache::add(std::span<const std::uint8_t> address, std::string_view name, std::uint32_t ttl) {
    if (address.size() != 4 && address.size() != 16) return;
    const double lifetime =
        std::clamp(static_cast<double>(ttl), limits_.minimumLifetime, limits_.maximumLifetime);
    const double expiry = now() + lifetime;
    std::lock_guard guard(lock_);
    addLocked(std::string(address.begin(), address.end()), Destination::normalize(name), expiry);
}

void HostNameCache::addLocked(std::string address, std::string name, double expiry) {
    auto [first, last] = byAddress_.equal_range(address);
    for (auto it = first; it != last; ++it) {
        if (it->second->name == name) {
            // Learned again: it becomes the newest name and the newest entry.
            it->second->expiry = expiry;
            it->second->sequence = nextSequence_++;
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
    }
    order_.push_front(Entry{address, std::move(name), expiry, nextSequence_++});
    byAddress_.emplace(std::move(address), order_.begin());
    while (order_.size() > limits_.capacity) eraseLocked(std::prev(order_.end()));
}

void HostNameCache::eraseLocked(Order::iterator entry) {
    auto [first, last] = byAddress_.equal_range(entry->address);
    for (auto it = first; it != last; ++it) {
        if (it->second == entry) {
            byAddress_.erase(it);
            break;
        }
    }
    order_.erase(entry);
}

std::vector<std::string> HostNameCache::names(std::string_view address) {
    std::vector<std::string> result;
    const auto bytes = addressBytes(address);
    if (!bytes) return result;
    const std::string key(bytes->begin(), bytes->end());
    const double at = now();
    std::lock_guard guard(lock_);
    std::vector<Order::iterator> live;
    std::vector<Order::iterator> expired;
    auto [first, last] = byAddress_.equal_range(key);
    for (auto it = first; it != last; ++it)
        (it->second->expiry > at ? live : expired).push_back(it->second);
    for (auto entry : expired) eraseLocked(entry);
    std::sort(live.begin(), live.end(), [](auto a, auto b) { return a->sequence > b->sequence; });
    for (auto entry : live) result.push_back(entry->name);
    return result;
}

std::optional<std::string> HostNameCache::name(std::string_view address) {
    auto all = names(address);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::size_t HostNameCache::size() const {
    std::lock_guard guard(lock_);
    return order_.size();
}

} // namespace tervanquil::netfilter
