#pragma once

#include "TervanquilCore/Model/Rule.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervanquil {

// A well-known network service with its ports and transport.
struct Service {
    struct PortRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        bool operator==(const PortRange&) const = default;
    };

    std::string name;
    std::string about;
    std::optional<Transport> transport; // absent: any transport
    std::vector<PortRange> ports;       // a single port is a range with equal ends

    // One new user rule per port range, for any destination, lasting always;
    // the note defaults to the service's name.
    std::vector<Rule> rules(Verdict verdict, const AppMatch& app, std::optional<IPVersion> ipVersion,
                            std::optional<std::string> note) const;

    bool operator==(const Service&) const = default;
};

namespace ServiceCatalog {

// The 21 services, in catalogue order.
const std::vector<Service>& all();

// Exact, case-sensitive name.
const Service* service(std::string_view name);

// The first service with a range exactly [port, upper] (upper = portTo when it
// is greater than port, else port) whose transport agrees.
std::optional<std::string> name(std::int64_t port, std::optional<std::int64_t> portTo,
                                const std::optional<Transport>& transport);

} // namespace ServiceCatalog

} // namespace tervanquil
