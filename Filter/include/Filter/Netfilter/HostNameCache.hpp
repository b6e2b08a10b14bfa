#pragma once

#include <OrvCore/TimeSource.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tervanquil::netfilter {

// Netfilter sees only addresses, but host and domain rules need the name the
// application asked for. This cache learns it from the DNS answers the
// machine receives: address -> name, the most recently answered name first,
// each entry living as long as its answer's TTL says.
class HostNameCache {
public:
    struct Limits {
        std::size_t capacity = 8192; // address/name pairs; the oldest go first
        // Applications keep answers a little beyond short TTLs (and TTL 0 is
        // common for some load balancers), so a name lives at least this long.
        double minimumLifetime = 30;
        double maximumLifetime = 86400;
    };

    // Lifetimes count on the uptime of `time` (empty: the system's).
    explicit HostNameCache(std::shared_ptr<const orv::TimeSource> time = nullptr);
    HostNameCache(Limits limits, std::shared_ptr<const orv::TimeSource> time = nullptr);

    // Learns from one DNS message (the UDP payload). Anything that is not a
    // successful answer to one question is ignored; A and AAAA records count
    // only when their CNAME chain leads back to the question, and then under
    // the question's name. Returns how many address/name pairs it stored.
    std::size_t addResponse(std::span<const std::uint8_t> message);

    // `address` is 4 or 16 bytes in network order.
    void add(std::span<const std::uint8_t> address, std::string_view name, std::uint32_t ttl);

    // The live names of a numeric address text, most recent first.
    std::vector<std::string> names(std::string_view address);
    std::optional<std::string> name(std::string_view address);

    std::size_t size() const;

private:
    struct Entry {
        std::string address; // raw bytes
        std::string name;
        double expiry;
        std::uint64_t sequence; // orders the names of one address
    };
    using Order = std::list<Entry>; // most recently learned first

    void addLocked(std::string address, std::string name, double expiry);
    void eraseLocked(Order::iterator entry);
    double now() const;

    Limits limits_;
    const std::shared_ptr<const orv::TimeSource> time_;
    mutable std::mutex lock_;
    Order order_;
    std::uint64_t nextSequence_ = 0;
    std::unordered_multimap<std::string, Order::iterator> byAddress_;
};

} // namespace tervanquil::netfilter
