#pragma once

#include "TervanquilCore/Network/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tervanquil {

// One configured proxy server; port 0 means the settings named none.
struct ProxyServer {
    std::string host;
    std::int64_t port = 0;

    bool operator==(const ProxyServer&) const = default;
};

// The system proxy settings.
struct ProxyConfiguration {
    std::optional<ProxyServer> http;
    std::optional<ProxyServer> https;
    std::optional<ProxyServer> socks;
    std::optional<std::string> pacURL;
    bool autoDiscovery = false;
    std::vector<std::string> exceptions; // shell patterns, addresses and networks
    bool excludeSimpleHostnames = false;

    ProxyConfiguration() = default;
    // Reads the proxy settings dictionary ("HTTPEnable", "HTTPProxy", ...);
    // values of the wrong type read as missing.
    explicit ProxyConfiguration(const PlistDictionary& settings);

    // No server, no PAC file and no discovery; exceptions do not count.
    bool isEmpty() const;

    // The exception that exempts this destination from the proxies, exactly
    // as configured, or "simple host names are excluded".
    std::optional<std::string> exception(const std::optional<std::string>& host,
                                         const std::optional<std::string>& address) const;

    // "web", "secure web" or "SOCKS" when the destination is that proxy.
    std::optional<std::string> proxyKind(const std::optional<std::string>& host,
                                         const std::optional<std::string>& address,
                                         std::optional<std::int64_t> port) const;

    // An abbreviated IPv4 network written out: "10/8" gives "10.0.0.0/8".
    static std::string expand(std::string_view exception);

    bool operator==(const ProxyConfiguration&) const = default;
};

// Which proxy the system would use for one destination.
struct ProxyChoice {
    struct Proxy {
        std::string kind; // "HTTP", "HTTPS", "SOCKS" or "FTP"
        std::string host;
        std::int64_t port = 0;
        bool operator==(const Proxy&) const = default;
    };
    struct Unknown {
        std::string reason; // a sentence for the user
        bool operator==(const Unknown&) const = default;
    };
    struct Direct {
        bool operator==(const Direct&) const = default;
    };

    std::variant<Proxy, Unknown, Direct> value;

    static ProxyChoice proxy(std::string kind, std::string host, std::int64_t port) {
        return {Proxy{std::move(kind), std::move(host), port}};
    }
    static ProxyChoice unknown(std::string reason) { return {Unknown{std::move(reason)}}; }
    static ProxyChoice direct() { return {Direct{}}; }

    std::string summary() const;

    bool operator==(const ProxyChoice&) const = default;
};

} // namespace tervanquil
