/*
 * Reads a text dump of the system's DNS resolver setup into DNSResolver records and picks the
 * resolver a host name would use. parse() walks the text line by line, opening a record at each
 * "resolver #N" heading and filling it from the key: value lines that follow. resolver() then
 * prefers the unscoped resolver with the longest matching domain. Failing that, it falls back to a
 * default resolver.
 */
#include "TervanquilCore/Network/DNSConfiguration.hpp"

#include "TervanquilCore/Model/Destination.hpp"
#include "TextScan.hpp"

#include <climits>

namespace tervanquil {

// Prefixes s or u by scope, so scoped resolver 2 becomes "s2" and unscoped resolver 2 becomes
// "u2".
std::string DNSResolver::id() const { return (scoped ? "s" : "u") + std::to_string(number); }

bool DNSResolver::isMDNS() const {
    for (const auto& option : options) {
        if (option == "mdns") return true;
    }
    return false;
}

std::vector<DNSResolver> DNSConfiguration::parse(std::string_view text) {
    static const textscan::Pattern resolverHeading(R"(^resolver #(\d+))");
    static const textscan::Pattern interfaceName(R"(\((\S+)\))");

    std::vector<DNSResolver> result;
    std::optional<DNSResolver> current;
    bool scopedSection = false;
    // Moves the open record into the result. It runs before each new heading or section and once
    // at the end, so the last resolver is kept.
    auto finish = [&] {
        if (current) result.push_back(std::move(*current));
        current.reset();
    };

    for (auto line : textscan::split(text, '\n')) {
        if (line.starts_with("DNS configuration")) {
            finish();
            // Every resolver up to the next section heading takes its scoped flag from whether
            // this heading mentions "scoped".
            scopedSection = line.find("scoped") != std::string_view::npos;
            continue;
        }
        if (line.starts_with("resolver #")) {
            if (const auto heading = resolverHeading.firstMatch(line)) {
                // A heading whose number does not parse falls through and is handled as an
                // ordinary line.
                if (const auto number = textscan::parseInteger((*heading)[1])) {
                    finish();
                    current = DNSResolver{};
                    current->number = *number;
                    current->scoped = scopedSection;
                    continue;
                }
            }
        }
        const auto colon = line.find(':');
        // Lines before the first resolver, and lines without a colon, are skipped.
        if (!current || colon == std::string_view::npos) continue;
        const auto key = textscan::trim(line.substr(0, colon), " \t");
        const auto value = textscan::trim(line.substr(colon + 1), " \t");

        if (key == "domain") {
            current->domain = std::string(value);
        } else if (key.starts_with("search domain")) {
            current->searchDomains.emplace_back(value);
        } else if (key.starts_with("nameserver")) {
            current->nameservers.emplace_back(value);
        } else if (key == "if_index") {
            // Keeps only the name in parentheses, so "4 (en0)" gives "en0"; a value without
            // parentheses clears the interface.
            const auto name = interfaceName.firstMatch(value);
            current->interface = name ? std::optional<std::string>((*name)[1]) : std::nullopt;
        } else if (key == "order") {
            current->order = textscan::parseInteger(value);
        } else if (key == "options") {
            current->options.clear();
            for (auto option : textscan::split(value, ' ')) current->options.emplace_back(option);
        } else if (key == "reach") {
            // Both checks are needed because "Not Reachable" also contains "Reachable".
            current->reachable = value.find("Reachable") != std::string_view::npos &&
                                 value.find("Not Reachable") == std::string_view::npos;
        }
    }
    finish();
    return result;
}

std::optional<DNSConfiguration::Choice> DNSConfiguration::resolver(std::string_view name,
                                                                    const std::vector<DNSResolver>& resolvers) {
    // Compares in lower case with leading and trailing dots trimmed, so "Host.Example." matches a
    // domain of example.
    const std::string host(textscan::trim(lowercased(name), "."));

    const DNSResolver* best = nullptr;
    std::string bestDomain;
    std::size_t bestLength = 0;
    for (const auto& candidate : resolvers) {
        if (candidate.scoped || !candidate.domain) continue;
        const std::string domain = lowercased(*candidate.domain);
        // Matches the domain itself, or a name ending in a dot plus the domain, so
        // "a.corp.example" matches corp.example but "xcorp.example" does not.
        const bool matches = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                                host[host.size() - domain.size() - 1] == '.');
        if (!matches) continue;
        const auto length = textscan::characterCount(domain);
        // The longest domain wins: for a.corp.example, corp.example (12 characters) beats example
        // (7). When lengths are equal, the earlier resolver is kept.
        if (!best || length > bestLength) {
            best = &candidate;
            bestDomain = domain;
            bestLength = length;
        }
    }
    if (best) return Choice{*best, "the name ends in " + bestDomain};

    const DNSResolver* fallback = nullptr;
    for (const auto& candidate : resolvers) {
        if (candidate.scoped || candidate.domain || candidate.nameservers.empty()) continue;
        if (!fallback) {
            fallback = &candidate;
            continue;
        }
        // Among unscoped resolvers that have nameservers and no domain, the lowest order wins,
        // with a missing order counting as 0; ties go to the lower resolver number.
        const auto order = candidate.order.value_or(0), bestOrder = fallback->order.value_or(0);
        if (order < bestOrder || (order == bestOrder && candidate.number < fallback->number)) fallback = &candidate;
    }
    if (fallback) return Choice{*fallback, "the default resolver (no domain-specific one matches)"};
    // With no domain match and no default resolver, the result is nullopt.
    return std::nullopt;
}

} // namespace tervanquil
