#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// One resolver of the system's resolver listing.
struct DNSResolver {
    std::int64_t number = 0; // after "resolver #"; restarts in each section
    bool scoped = false;
    std::optional<std::string> domain;
    std::vector<std::string> searchDomains;
    std::vector<std::string> nameservers;
    std::optional<std::string> interface;
    std::optional<std::int64_t> order;
    std::vector<std::string> options;
    std::optional<bool> reachable;

    // "u1" or "s1": the prefix keeps the two sections' numbers apart.
    std::string id() const;
    bool isMDNS() const;

    bool operator==(const DNSResolver&) const = default;
};

namespace DNSConfiguration {

// The resolver that answers a name, and why.
struct Choice {
    DNSResolver resolver;
    std::string why;

    bool operator==(const Choice&) const = default;
};

// The resolver listing, resolvers in listing order.
std::vector<DNSResolver> parse(std::string_view text);

// The unscoped resolver with the longest matching domain, else the default
// resolver; scoped resolvers never answer.
std::optional<Choice> resolver(std::string_view host, const std::vector<DNSResolver>& resolvers);

} // namespace DNSConfiguration

} // namespace tervanquil
