/*
 * Reads proxy settings from a property-list dictionary into a ProxyConfiguration and answers
 * questions about a destination against it. The constructor fills the HTTP, HTTPS and SOCKS
 * servers, the auto-config URL, auto-discovery and the exception list through the flag, number and
 * server helpers. exception checks a host name or address against the simple-host rule and the
 * exception patterns, using expand to complete short CIDR networks. proxyKind reports which
 * configured server a host, address and port name, and ProxyChoice::summary turns a chosen result
 * into one line of text.
 */
#include "TervanquilCore/Network/ProxyConfiguration.hpp"

#include "TervanquilCore/Model/Destination.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"
#include "TextScan.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace tervanquil {

namespace {

// A flag is on only when it holds a non-zero number; a Boolean counts as a
// number, the text "1" does not.
bool flag(const PlistDictionary& settings, const std::string& key) {
    auto found = settings.find(key);
    if (found == settings.end()) return false;
    const auto& value = found->second;
    if (const auto* b = value.get<bool>()) return *b;
    if (const auto* i = value.get<std::int64_t>()) return *i != 0;
    // Any unsigned value counts as on, whatever its number.
    if (value.is<PlistUnsigned>()) return true;
    if (const auto* d = value.get<double>()) return *d != 0;
    return false;
}

// Reads an integer from an integer, Boolean or double entry. Doubles are truncated, and those
// beyond about ±9.2e18 become 0 so the cast cannot overflow. Missing keys and other types,
// PlistUnsigned included, give nullopt.
std::optional<std::int64_t> number(const PlistDictionary& settings, const std::string& key) {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    const auto& value = found->second;
    if (const auto* i = value.get<std::int64_t>()) return *i;
    if (const auto* b = value.get<bool>()) return *b ? 1 : 0;
    if (const auto* d = value.get<double>()) {
        if (*d >= -9.2e18 && *d <= 9.2e18) return static_cast<std::int64_t>(*d);
        return 0;
    }
    return std::nullopt;
}

// Uses the keys prefix+"Enable", prefix+"Proxy" and prefix+"Port", e.g. HTTPEnable, HTTPProxy and
// HTTPPort. A flag that is off or a missing or empty host gives nullopt, and a missing port
// becomes 0.
std::optional<ProxyServer> server(const PlistDictionary& settings, const char* prefix) {
    const std::string p(prefix);
    if (!flag(settings, p + "Enable")) return std::nullopt;
    const auto* host = plistValue<std::string>(settings, p + "Proxy");
    if (!host || host->empty()) return std::nullopt;
    return ProxyServer{*host, number(settings, p + "Port").value_or(0)};
}

// fnmatch with no flags is case-sensitive, and '*' also matches '/' and a leading '.'.
bool wildcardMatches(const std::string& pattern, const std::string& text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

} // namespace

ProxyConfiguration::ProxyConfiguration(const PlistDictionary& settings)
    : http(server(settings, "HTTP")), https(server(settings, "HTTPS")), socks(server(settings, "SOCKS")),
      autoDiscovery(flag(settings, "ProxyAutoDiscoveryEnable")),
      excludeSimpleHostnames(flag(settings, "ExcludeSimpleHostnames")) {
    // The URL is kept only while the enable flag is on; otherwise pacURL stays unset.
    if (flag(settings, "ProxyAutoConfigEnable")) {
        if (const auto* url = plistValue<std::string>(settings, "ProxyAutoConfigURLString")) pacURL = *url;
    }
    // One non-string element throws away the whole list, leaving exceptions empty. An entry that
    // is not an array leaves exceptions untouched.
    if (const auto* list = plistValue<PlistArray>(settings, "ExceptionsList")) {
        std::vector<std::string> texts;
        for (const auto& element : *list) {
            const auto* text = element.get<std::string>();
            if (!text) {
                texts.clear();
                break;
            }
            texts.push_back(*text);
        }
        exceptions = std::move(texts);
    }
}

// excludeSimpleHostnames and exceptions are not counted, so a configuration holding only
// exceptions is still empty.
bool ProxyConfiguration::isEmpty() const { return !http && !https && !socks && !pacURL && !autoDiscovery; }

// Returns the rule that sends the destination direct, or nullopt. Host names are matched without
// case, while addresses are matched case-sensitively, first as a glob and then, for patterns
// containing '/', as a CIDR range.
std::optional<std::string> ProxyConfiguration::exception(const std::optional<std::string>& host,
                                                         const std::optional<std::string>& address) const {
    const std::optional<std::string> lowerHost = host ? std::optional<std::string>(lowercased(*host)) : std::nullopt;
    // A host with no dot, such as "printer", is excluded while the option is set.
    if (excludeSimpleHostnames && lowerHost && lowerHost->find('.') == std::string::npos) {
        return "simple host names are excluded";
    }
    for (const auto& candidate : exceptions) {
        if (lowerHost && wildcardMatches(lowercased(candidate), *lowerHost)) return candidate;
        if (address) {
            if (wildcardMatches(candidate, *address)) return candidate;
            // When cidrContains gives no result, this counts as no match.
            if (candidate.find('/') != std::string::npos &&
                cidrContains(expand(candidate), *address).value_or(false)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProxyConfiguration::proxyKind(const std::optional<std::string>& host,
                                                         const std::optional<std::string>& address,
                                                         std::optional<std::int64_t> port) const {
    // Servers are tried in the order HTTP, HTTPS, SOCKS, so the first match wins when several
    // share a host.
    const std::pair<const std::optional<ProxyServer>*, const char*> servers[] = {
        {&http, "web"}, {&https, "secure web"}, {&socks, "SOCKS"}};
    for (const auto& [configured, label] : servers) {
        if (!*configured) continue;
        const auto& proxy = **configured;
        // An unknown port, or a server port of 0, fits any port.
        const bool portFits = !port || proxy.port == 0 || proxy.port == *port;
        // Host names compare without case, but an address must equal the configured host text
        // exactly.
        const bool nameFits =
            (host && lowercased(*host) == lowercased(proxy.host)) || (address && *address == proxy.host);
        if (portFits && nameFits) return label;
    }
    return std::nullopt;
}

std::string ProxyConfiguration::expand(std::string_view exception) {
    // Split once at "/" with empty pieces dropped: leading slashes vanish, and
    // there are two pieces only when text remains on both sides.
    const auto start = exception.find_first_not_of('/');
    if (start == std::string_view::npos) return std::string(exception);
    const auto rest = exception.substr(start);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string(exception);
    const auto network = rest.substr(0, slash);
    const auto prefix = rest.substr(slash + 1);
    if (prefix.empty() || network.find(':') != std::string_view::npos) return std::string(exception);

    const auto pieces = textscan::split(network, '.');
    std::string result;
    // Missing octets become "0". A network with more than four pieces keeps all of them.
    for (std::size_t i = 0; i < std::max<std::size_t>(pieces.size(), 4); ++i) {
        if (i > 0) result += '.';
        result += i < pieces.size() ? std::string(pieces[i]) : std::string("0");
    }
    return result + "/" + std::string(prefix);
}

// Gives text such as "web proxy host:8080". A value that is neither Proxy nor Unknown reads as
// direct.
std::string ProxyChoice::summary() const {
    if (const auto* proxy = std::get_if<Proxy>(&value)) {
        return proxy->kind + " proxy " + proxy->host + ":" + std::to_string(proxy->port);
    }
    if (const auto* unknown = std::get_if<Unknown>(&value)) return unknown->reason;
    return "direct, no proxy";
}

} // namespace tervanquil
