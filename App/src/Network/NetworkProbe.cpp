#include "TervanquilApp/Network/NetworkProbe.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "OrvCore/ProcessRunner.hpp"
#include "TervanquilCore/Model/Destination.hpp"

extern char** environ;

namespace tervanquil::NetworkProbe {

namespace {

using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// A ruleset can be long; more than this is not a ruleset we can show anyway.
constexpr std::int64_t toolOutputLimit = 4 * 1024 * 1024;
// The file reads that stand in for the tools: small system files.
constexpr std::uintmax_t fileLimit = 1024 * 1024;

// This filter's own chains (see the netfilter rules the daemon installs).
constexpr std::string_view ownChainPrefix = "TERVANQUIL";

// The units that provide the filters, VPNs and resolvers the probe looks at.
constexpr std::string_view networkUnits[] = {
    "tervanquil-filter.service", "NetworkManager.service", "systemd-resolved.service", "systemd-networkd.service",
};

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > fileLimit) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

std::filesystem::path under(const std::string& root, std::string_view path) {
    return std::filesystem::path(root) / std::filesystem::path(path).relative_path();
}

// A queue whose number the listing does not give.
constexpr std::string_view unnumberedQueue = "queue";

bool isOwnChain(std::string_view chain) { return chain.starts_with(ownChainPrefix); }

// One hook that hands traffic to user space, named after where it sits.
// `queue` is the queue's number as the rule names it ("3", or "2-4" for a
// range it balances over), none when the listing does not say.
NetworkConfiguration hookConfiguration(std::string_view family, std::string_view table, std::string_view chain,
                                       bool diverts, const std::optional<std::string>& queue) {
    NetworkConfiguration configuration;
    configuration.id = "netfilter:" + std::string(family) + "/" + std::string(table) + "/" + std::string(chain);
    const std::string place = std::string(family) + " " + std::string(table) + " " + std::string(chain);
    configuration.name = isOwnChain(chain) ? "Tervanquil network filter (" + place + ")" : place;
    configuration.kind = NetworkConfiguration::Kind::contentFilter;
    configuration.enabled = true; // a rule in the loaded ruleset is in force
    configuration.filtersPackets = true;
    configuration.filtersSockets = false;
    // A queue lets a program judge each connection, as a firewall does; a
    // transparent proxy sees the traffic itself, as an inspector does.
    configuration.filterGrade = diverts ? 2 : 1;
    // The own chains carry the provider the path knows this filter by, so a
    // path never lists Tervanquil as a filter beside itself.
    if (isOwnChain(chain)) configuration.provider = std::string(ownFilterProvider);
    else if (diverts) configuration.provider = "transparent proxy";
    else configuration.provider = queue ? "queue " + *queue : std::string(unnumberedQueue);
    return configuration;
}

// A chain listed twice is kept once. nft shows iptables' queue targets
// through its compatibility layer without their number, which iptables-save
// gives: that listing's number then names the queue.
void addOnce(std::vector<NetworkConfiguration>& list, NetworkConfiguration configuration) {
    const auto known = std::find_if(list.begin(), list.end(),
                                    [&](const NetworkConfiguration& other) { return other.id == configuration.id; });
    if (known == list.end()) {
        list.push_back(std::move(configuration));
    } else if (known->provider == unnumberedQueue && configuration.provider &&
               configuration.provider->starts_with("queue ")) {
        known->provider = std::move(configuration.provider);
    }
}

std::optional<std::string> jsonText(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// "activated" and its neighbours in the words the VPN list uses.
std::string serviceState(std::string_view state) {
    if (state == "activated") return "Connected";
    if (state == "activating") return "Connecting";
    if (state == "deactivating") return "Disconnecting";
    return "Disconnected";
}

// nmcli's terse output escapes ":" and "\" inside values.
std::vector<std::string> terseFields(std::string_view line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (line[i] == ':') {
            fields.emplace_back();
        } else {
            fields.back() += line[i];
        }
    }
    return fields;
}

// A GVariant text value as gsettings prints it: 'text', a number, or a list.
std::string gvariantString(std::string_view value) {
    const std::string text = trim(value);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        std::string result;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            if (text[i] == '\\' && i + 2 < text.size()) ++i;
            result += text[i];
        }
        return result;
    }
    return text;
}

std::vector<std::string> gvariantList(std::string_view value) {
    std::string text = trim(value);
    if (text.starts_with("@as ")) text = trim(text.substr(4));
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return {};
    std::vector<std::string> result;
    for (const auto& piece : split(std::string_view(text).substr(1, text.size() - 2), ',')) {
        const auto item = gvariantString(piece);
        if (!item.empty()) result.push_back(item);
    }
    return result;
}

void setServer(PlistDictionary& settings, const std::string& prefix, const std::string& host, std::int64_t port) {
    if (host.empty()) return;
    settings[prefix + "Enable"] = PlistValue{std::int64_t{1}};
    settings[prefix + "Proxy"] = PlistValue{host};
    settings[prefix + "Port"] = PlistValue{port};
}

// "http://user:secret@proxy:3128/" gives the host and port; the user and the
// password are dropped, they must never reach a screen or a report.
std::optional<std::pair<std::string, std::int64_t>> proxyURL(std::string_view url, std::string* scheme = nullptr) {
    std::string_view rest = url;
    std::string found = "http";
    if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
        found = lowercased(rest.substr(0, separator));
        rest = rest.substr(separator + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(rest.substr(1, close - 1));
        if (rest.size() > close + 1 && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    std::int64_t number = found == "https" ? 443 : found.starts_with("socks") ? 1080 : 80;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        number = std::stoll(std::string(port));
        if (number < 1 || number > 65535) return std::nullopt;
    }
    if (scheme) *scheme = found;
    return std::pair{host, number};
}

std::optional<std::string> environmentValue(const std::map<std::string, std::string>& environment,
                                            std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto found = environment.find(name);
        if (found != environment.end() && !found->second.empty()) return found->second;
    }
    return std::nullopt;
}

std::string note(std::string_view tool, std::string_view shows) {
    return std::string(tool) + " could not be run on this computer, so " + std::string(shows) + " not shown.";
}

} // namespace

// ---- the readers ------------------------------------------------------------

std::optional<std::vector<NetworkConfiguration>> Read::nftRuleset(std::string_view text) {
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("nftables") ||
        !document["nftables"].is_array()) {
        return std::nullopt;
    }
    std::vector<NetworkConfiguration> result;
    for (const auto& entry : document["nftables"]) {
        if (!entry.is_object() || !entry.contains("rule")) continue;
        const auto& rule = entry["rule"];
        const auto family = jsonText(rule, "family"), table = jsonText(rule, "table"), chain = jsonText(rule, "chain");
        if (!family || !table || !chain || !rule.contains("expr") || !rule["expr"].is_array()) continue;
        for (const auto& expression : rule["expr"]) {
            if (!expression.is_object()) continue;
            bool queues = false, diverts = false;
            std::optional<std::string> queue;
            if (expression.contains("queue")) {
                queues = true;
                const auto& statement = expression["queue"];
                if (statement.is_object() && statement.contains("num")) {
                    // A number, or {"range": [first, last]} for one it balances over.
                    const auto& num = statement["num"];
                    if (num.is_number_integer()) {
                        queue = std::to_string(num.get<std::int64_t>());
                    } else if (num.is_object() && num.contains("range") && num["range"].is_array() &&
                               num["range"].size() == 2 && num["range"][0].is_number_integer() &&
                               num["range"][1].is_number_integer()) {
                        queue = std::to_string(num["range"][0].get<std::int64_t>()) + "-" +
                                std::to_string(num["range"][1].get<std::int64_t>());
                    }
                }
            } else if (expression.contains("tproxy")) {
                diverts = true;
            } else if (expression.contains("xt")) {
                // iptables rules seen through nft's compatibility layer.
                const auto name = jsonText(expression["xt"], "name");
                queues = name == "NFQUEUE";
                diverts = name == "TPROXY";
            }
            if (queues || diverts) addOnce(result, hookConfiguration(*family, *table, *chain, diverts, queue));
        }
    }
    return result;
}

std::vector<NetworkConfiguration> Read::iptablesSave(std::string_view text, std::string_view family) {
    std::vector<NetworkConfiguration> result;
    std::string table;
    for (const auto& line : split(text, '\n')) {
        if (line.starts_with('*')) {
            table = trim(std::string_view(line).substr(1));
            continue;
        }
        if (!line.starts_with("-A ")) continue;
        const auto tokens = words(line);
        if (tokens.size() < 2) continue;
        const auto target = std::find(tokens.begin(), tokens.end(), "-j");
        if (target == tokens.end() || target + 1 == tokens.end()) continue;
        const bool queues = target[1] == "NFQUEUE", diverts = target[1] == "TPROXY";
        if (!queues && !diverts) continue;
        std::optional<std::string> queue;
        const auto number = std::find(tokens.begin(), tokens.end(), "--queue-num");
        if (number != tokens.end() && number + 1 != tokens.end()) {
            char* end = nullptr;
            const long long value = std::strtoll(number[1].c_str(), &end, 10);
            if (end && *end == '\0' && !number[1].empty()) queue = std::to_string(value);
        }
        // "--queue-balance 2:4": the queues it spreads the traffic over.
        const auto balance = std::find(tokens.begin(), tokens.end(), "--queue-balance");
        if (balance != tokens.end() && balance + 1 != tokens.end()) {
            const auto range = split(balance[1], ':');
            const auto digits = [](const std::string& text) {
                return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            };
            if (range.size() == 2 && digits(range[0]) && digits(range[1])) queue = range[0] + "-" + range[1];
        }
        addOnce(result, hookConfiguration(family, table, tokens[1], diverts, queue));
    }
    return result;
}

Read::Connections Read::nmcliConnections(std::string_view text) {
    Connections result;
    for (const auto& line : split(text, '\n')) {
        const auto fields = terseFields(line);
        if (fields.size() < 5 || fields[1].empty()) continue;
        const std::string &name = fields[0], &uuid = fields[1], &type = fields[2], &device = fields[3],
                          &state = fields[4];
        if (!device.empty() && state == "activated") result.interfaceServices[device] = uuid;
        if (type != "vpn" && type != "wireguard") continue;

        NetworkConfiguration configuration;
        configuration.id = lowercased(uuid);
        configuration.name = name;
        configuration.kind = NetworkConfiguration::Kind::vpn;
        configuration.enabled = state == "activated";
        configuration.provider = type == "wireguard" ? "WireGuard" : "NetworkManager VPN";
        result.vpns.push_back(std::move(configuration));

        VPNService service;
        std::string upper = uuid;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        service.id = upper;
        service.name = name;
        service.state = serviceState(state);
        service.kind = type;
        service.enabled = state == "activated";
        result.services.push_back(std::move(service));
    }
    return result;
}

Read::Tunnels Read::ipLinks(std::string_view text, const std::map<std::string, std::string>& knownDevices) {
    Tunnels result;
    const json links = json::parse(text, nullptr, false);
    if (links.is_discarded() || !links.is_array()) return result;
    for (const auto& link : links) {
        const auto name = jsonText(link, "ifname");
        if (!name || !link.contains("linkinfo")) continue;
        const auto kind = jsonText(link["linkinfo"], "info_kind");
        if (kind != "wireguard" && kind != "tun") continue;
        if (kind == "wireguard") result.wireguardInterfaces.push_back(*name);
        if (knownDevices.contains(*name)) continue;

        std::set<std::string> flags;
        if (link.contains("flags") && link["flags"].is_array()) {
            for (const auto& flag : link["flags"]) {
                if (flag.is_string()) flags.insert(flag.get<std::string>());
            }
        }
        NetworkConfiguration configuration;
        configuration.id = "link:" + *name;
        configuration.name = *name;
        configuration.kind = NetworkConfiguration::Kind::vpn;
        configuration.enabled = flags.contains("UP");
        configuration.provider = kind == "wireguard" ? "WireGuard" : "tun device";
        result.vpns.push_back(configuration);

        VPNService service;
        service.id = "LINK:" + *name;
        service.name = *name;
        // A tun device is up as soon as it exists; it carries traffic only
        // once a program holds it open, which the carrier shows.
        service.state = flags.contains("LOWER_UP") ? "Connected" : "Disconnected";
        service.kind = *kind;
        service.enabled = configuration.enabled;
        result.services.push_back(std::move(service));
    }
    return result;
}

std::vector<SystemExtensionInfo> Read::systemdUnits(std::string_view text) {
    std::vector<SystemExtensionInfo> result;
    std::map<std::string, std::string> unit;
    auto finish = [&] {
        if (!unit.empty() && !unit["Id"].empty() && unit["LoadState"] != "not-found") {
            SystemExtensionInfo info;
            info.category = "network_extension";
            info.teamID = "-"; // Linux signs no code by team
            info.bundleID = unit["Id"];
            info.name = unit["Description"].empty() ? unit["Id"] : unit["Description"];
            info.state = trim(unit["ActiveState"] + " " + unit["SubState"]);
            info.enabled = unit["UnitFileState"] == "enabled";
            info.active = unit["ActiveState"] == "active";
            result.push_back(std::move(info));
        }
        unit.clear();
    };
    for (const auto& line : split(text, '\n')) {
        if (trim(line).empty()) {
            finish();
            continue;
        }
        const auto equals = line.find('=');
        if (equals != std::string::npos) unit[line.substr(0, equals)] = line.substr(equals + 1);
    }
    finish();
    return result;
}

std::vector<DNSResolver> Read::resolvectl(std::string_view dns, std::string_view domains) {
    // "Global: a b" and "Link 2 (eth0): a b", keyed by what precedes ": ".
    auto lines = [](std::string_view text) {
        std::vector<std::pair<std::string, std::vector<std::string>>> result;
        for (const auto& line : split(text, '\n')) {
            const auto colon = line.find(": ") != std::string::npos ? line.find(": ") : line.rfind(':');
            if (colon == std::string::npos || trim(line).empty()) continue;
            result.emplace_back(trim(std::string_view(line).substr(0, colon)),
                                words(std::string_view(line).substr(colon + 1)));
        }
        return result;
    };
    const auto servers = lines(dns);
    std::map<std::string, std::vector<std::string>> domainsOf;
    for (auto& [scope, list] : lines(domains)) domainsOf[scope] = list;

    std::vector<DNSResolver> result;
    for (const auto& [scope, nameservers] : servers) {
        if (nameservers.empty()) continue;
        DNSResolver resolver;
        resolver.number = static_cast<std::int64_t>(result.size()) + 1;
        resolver.nameservers = nameservers;
        const auto open = scope.find('('), close = scope.rfind(')');
        if (scope.starts_with("Link") && open != std::string::npos && close != std::string::npos && close > open) {
            resolver.interface = scope.substr(open + 1, close - open - 1);
        }
        for (const auto& domain : domainsOf[scope]) {
            if (domain.starts_with('~')) {
                // "~." routes every name here: that is the default, no domain.
                if (domain != "~." && !resolver.domain) resolver.domain = domain.substr(1);
            } else {
                resolver.searchDomains.push_back(domain);
            }
        }
        result.push_back(std::move(resolver));
    }
    return result;
}

std::vector<DNSResolver> Read::resolvConf(std::string_view text) {
    DNSResolver resolver;
    resolver.number = 1;
    for (const auto& line : split(text, '\n')) {
        const auto tokens = words(line);
        if (tokens.empty() || tokens[0].starts_with('#') || tokens[0].starts_with(';')) continue;
        if (tokens[0] == "nameserver" && tokens.size() > 1) resolver.nameservers.push_back(tokens[1]);
        if (tokens[0] == "search" || tokens[0] == "domain") {
            resolver.searchDomains.assign(tokens.begin() + 1, tokens.end());
        }
        if (tokens[0] == "options") resolver.options.assign(tokens.begin() + 1, tokens.end());
    }
    if (resolver.nameservers.empty()) return {};
    return {resolver};
}

ProxyConfiguration Read::proxySettings(std::optional<std::string_view> gsettings,
                                       const std::map<std::string, std::string>& environment) {
    PlistDictionary settings;
    std::map<std::string, std::string> desktop;
    if (gsettings) {
        for (const auto& line : split(*gsettings, '\n')) {
            // "org.gnome.system.proxy.http host 'proxy'": schema, key, value.
            const auto first = line.find(' ');
            const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
            if (second == std::string::npos) continue;
            std::string schema = line.substr(0, first);
            schema = schema == "org.gnome.system.proxy" ? "" : schema.substr(schema.rfind('.') + 1) + ".";
            desktop[schema + line.substr(first + 1, second - first - 1)] = line.substr(second + 1);
        }
    }
    const std::string mode = gvariantString(desktop["mode"]);
    if (mode == "manual") {
        for (const auto& [schema, prefix] :
             {std::pair{"http", "HTTP"}, std::pair{"https", "HTTPS"}, std::pair{"socks", "SOCKS"}}) {
            const std::string port = trim(desktop[std::string(schema) + ".port"]);
            char* end = nullptr;
            const long long number = std::strtoll(port.c_str(), &end, 10);
            setServer(settings, prefix, gvariantString(desktop[std::string(schema) + ".host"]),
                      end && *end == '\0' ? number : 0);
        }
    } else if (mode == "auto") {
        const std::string url = gvariantString(desktop["autoconfig-url"]);
        if (url.empty()) {
            settings["ProxyAutoDiscoveryEnable"] = PlistValue{std::int64_t{1}};
        } else {
            settings["ProxyAutoConfigEnable"] = PlistValue{std::int64_t{1}};
            settings["ProxyAutoConfigURLString"] = PlistValue{url};
        }
    }
    if (mode == "manual" || mode == "auto") {
        PlistArray exceptions;
        for (const auto& host : gvariantList(desktop["ignore-hosts"])) exceptions.push_back(PlistValue{host});
        settings["ExceptionsList"] = PlistValue{exceptions};
        return ProxyConfiguration(settings);
    }

    // The environment as command-line programs read it. HTTP_PROXY in capitals
    // is left alone: CGI sets it from a request header.
    if (const auto url = environmentValue(environment, {"http_proxy"})) {
        if (const auto server = proxyURL(*url)) setServer(settings, "HTTP", server->first, server->second);
    }
    if (const auto url = environmentValue(environment, {"https_proxy", "HTTPS_PROXY"})) {
        if (const auto server = proxyURL(*url)) setServer(settings, "HTTPS", server->first, server->second);
    }
    if (const auto url = environmentValue(environment, {"all_proxy", "ALL_PROXY"})) {
        std::string scheme;
        if (const auto server = proxyURL(*url, &scheme); server && scheme.starts_with("socks")) {
            setServer(settings, "SOCKS", server->first, server->second);
        }
    }
    if (const auto list = environmentValue(environment, {"no_proxy", "NO_PROXY"})) {
        PlistArray exceptions;
        for (const auto& piece : split(*list, ',')) {
            const auto host = trim(piece);
            if (!host.empty()) exceptions.push_back(PlistValue{host});
        }
        settings["ExceptionsList"] = PlistValue{exceptions};
    }
    return ProxyConfiguration(settings);
}

std::optional<RouteInfo> Read::ipRoute(std::string_view text) {
    const json routes = json::parse(text, nullptr, false);
    if (routes.is_discarded() || !routes.is_array() || routes.empty()) return std::nullopt;
    const auto& first = routes.front();
    RouteInfo route;
    route.destination = jsonText(first, "dst");
    route.gateway = jsonText(first, "gateway");
    route.interface = jsonText(first, "dev");
    if (!route.interface) return std::nullopt;
    return route;
}

std::map<std::string, std::string> Read::interfaceLabels(const std::string& root) {
    std::map<std::string, std::string> labels;
    std::error_code error;
    const auto directory = under(root, "/sys/class/net");
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const auto path = entry->path();
        auto has = [&](const char* file) {
            std::error_code missing;
            return std::filesystem::exists(path / file, missing);
        };
        std::string devtype;
        if (const auto uevent = readSmallFile(path / "uevent")) {
            for (const auto& line : split(*uevent, '\n')) {
                if (line.starts_with("DEVTYPE=")) devtype = line.substr(8);
            }
        }
        const std::string type = trim(readSmallFile(path / "type").value_or(""));
        std::string label;
        if (has("wireless") || has("phy80211") || devtype == "wlan") label = "Wi-Fi";
        else if (devtype == "bridge" || has("bridge")) label = "Bridge";
        else if (devtype == "wireguard") label = "WireGuard";
        else if (devtype == "vlan") label = "VLAN";
        else if (has("tun_flags")) label = "Tunnel";
        else if (type == "772") label = "Loopback";
        else if (type == "1") label = "Ethernet";
        if (!label.empty()) labels[name] = label;
    }
    return labels;
}

// ---- running tools ----------------------------------------------------------

std::optional<std::string> toolPath(std::string_view tool) {
    if (tool.empty() || tool.find('/') != std::string_view::npos) return std::nullopt;
    for (const char* directory : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = directory + std::string(tool);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

ToolRunner systemRunner(double killDelay) {
    return [killDelay](std::string tool, std::vector<std::string> arguments,
                       double timeout) -> asio::awaitable<std::optional<std::string>> {
        const auto path = toolPath(tool);
        if (!path) co_return std::nullopt;
        std::optional<std::string> output;
        try {
            const auto result = co_await orv::ProcessRunner::run(*path, std::move(arguments), std::nullopt, timeout,
                                                                 toolOutputLimit, std::nullopt, killDelay);
            output = result.standardOutput;
        } catch (const orv::ProcessRunnerError&) {
        }
        co_return output;
    };
}

Sources Sources::live() {
    Sources sources;
    sources.run = systemRunner();
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const auto name = text.substr(0, equals);
        if (name.ends_with("_proxy") || name.ends_with("_PROXY")) {
            sources.environment.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    sources.pac = PacScript::Evaluator::live();
    sources.privileged = ::geteuid() == 0;
    return sources;
}

// ---- gathering --------------------------------------------------------------

namespace {

// What the tools wrote; nothing for a tool that could not be run.
struct ToolOutputs {
    std::optional<std::string> nft, iptables, ip6tables, nmcli, links, gsettings, resolverServers, resolverDomains,
        systemctl;
};

asio::awaitable<std::optional<std::string>> runTool(const Sources& sources, std::string tool,
                                                    std::vector<std::string> arguments, bool wanted = true) {
    if (!wanted) co_return std::nullopt;
    co_return co_await sources.run(std::move(tool), std::move(arguments), sources.timeout);
}

bool resolvedRuns(const Sources& sources) {
    std::error_code error;
    return std::filesystem::is_directory(under(sources.root, "/run/systemd/resolve"), error);
}

// The services behind the setup. A WireGuard device brought up by wg-quick
// has a loaded unit of its own, which the pattern finds without waiting for
// the device list: every tool runs in one round, within one time-out.
std::vector<std::string> unitArguments() {
    std::vector<std::string> arguments{"show",
                                       "--property=Id,Description,LoadState,ActiveState,SubState,UnitFileState"};
    for (auto unit : networkUnits) arguments.emplace_back(unit);
    arguments.emplace_back("wg-quick@*.service");
    return arguments;
}

// Every tool at once: nothing waits for another's answer.
auto oneRound(const Sources& sources) {
    const bool resolved = resolvedRuns(sources);
    const bool filters = sources.privileged;
    return runTool(sources, "nft", {"-j", "list", "ruleset"}, filters) &&
           runTool(sources, "iptables-save", {}, filters) && runTool(sources, "ip6tables-save", {}, filters) &&
           runTool(sources, "nmcli", {"-t", "-f", "NAME,UUID,TYPE,DEVICE,STATE", "connection", "show"}) &&
           runTool(sources, "ip", {"-d", "-j", "link", "show"}) &&
           runTool(sources, "gsettings", {"list-recursively", "org.gnome.system.proxy"}) &&
           runTool(sources, "resolvectl", {"dns"}, resolved) && runTool(sources, "resolvectl", {"domain"}, resolved) &&
           runTool(sources, "systemctl", unitArguments());
}

NetworkSetup assemble(const Sources& sources, const ToolOutputs& tools) {
    NetworkSetup setup;
    auto& inventory = setup.inventory;

    // Content filters: nft sees the iptables rules of its compatibility layer
    // too, so the same chain is listed once. An ordinary user is refused the
    // listing: that says nothing about what is configured, so it is marked
    // unknown rather than read as empty, and the tools are not run at all.
    setup.packetFiltersNeedRoot = !sources.privileged;
    std::optional<std::vector<NetworkConfiguration>> fromNft;
    if (tools.nft) fromNft = Read::nftRuleset(*tools.nft);
    if (fromNft) {
        inventory.configurations = *fromNft;
    } else if (tools.nft) {
        setup.notes.push_back("nft did not list the ruleset, so packet-filter hooks of nftables are not shown.");
    } else if (sources.privileged) {
        setup.notes.push_back(note("nft", "packet-filter hooks of nftables are"));
    }
    if (!tools.iptables && sources.privileged) {
        setup.notes.push_back(note("iptables-save", "packet-filter hooks of iptables are"));
    }
    const std::pair<const std::optional<std::string>*, std::string_view> saved[] = {{&tools.iptables, "ip"},
                                                                                    {&tools.ip6tables, "ip6"}};
    for (const auto& [text, family] : saved) {
        if (!*text) continue;
        for (auto& configuration : Read::iptablesSave(**text, family)) {
            addOnce(inventory.configurations, std::move(configuration));
        }
    }

    // VPNs: NetworkManager's connections, then tunnels it does not manage.
    Read::Connections connections;
    if (tools.nmcli) connections = Read::nmcliConnections(*tools.nmcli);
    else setup.notes.push_back(note("NetworkManager (nmcli)", "its VPN connections are"));
    Read::Tunnels tunnels;
    if (tools.links) tunnels = Read::ipLinks(*tools.links, connections.interfaceServices);
    else setup.notes.push_back(note("ip", "WireGuard and tun devices are"));
    for (auto& configuration : connections.vpns) inventory.configurations.push_back(std::move(configuration));
    for (auto& configuration : tunnels.vpns) inventory.configurations.push_back(std::move(configuration));
    inventory.vpns = std::move(connections.services);
    for (auto& service : tunnels.services) inventory.vpns.push_back(std::move(service));
    inventory.interfaceServices = std::move(connections.interfaceServices);

    if (tools.systemctl && !tools.systemctl->empty()) {
        inventory.extensions = Read::systemdUnits(*tools.systemctl);
    } else {
        setup.servicesNotListed = true;
        setup.notes.push_back(note("systemd (systemctl)", "the services behind the network setup are"));
    }

    // Resolvers: systemd-resolved's own view where it runs, else the file.
    if (tools.resolverServers && !tools.resolverServers->empty()) {
        inventory.dns = Read::resolvectl(*tools.resolverServers, tools.resolverDomains.value_or(""));
    } else {
        if (resolvedRuns(sources)) setup.notes.push_back(note("resolvectl", "systemd-resolved's resolvers are"));
        if (const auto file = readSmallFile(under(sources.root, "/etc/resolv.conf"))) {
            inventory.dns = Read::resolvConf(*file);
        } else {
            setup.notes.push_back("/etc/resolv.conf could not be read, so no DNS resolver is shown.");
        }
    }

    inventory.proxy = Read::proxySettings(
        tools.gsettings ? std::optional<std::string_view>(*tools.gsettings) : std::nullopt, sources.environment);
    inventory.interfaceLabels = Read::interfaceLabels(sources.root);
    inventory.applicationFirewall.reset();
    // Last of all: a caller must never take an inventory that was read
    // earlier for a new one.
    inventory.gathered = currentDate();
    return setup;
}

} // namespace

asio::awaitable<NetworkSetup> gather(const Sources& sources) {
    ToolOutputs tools;
    std::tie(tools.nft, tools.iptables, tools.ip6tables, tools.nmcli, tools.links, tools.gsettings,
             tools.resolverServers, tools.resolverDomains, tools.systemctl) = co_await oneRound(sources);
    co_return assemble(sources, tools);
}

void addOwnFilter(NetworkInventory& inventory, bool answers) {
    // Its chains are listed under its name (see hookConfiguration); no other
    // hook is named so. A listing read while it ran keeps them until the
    // next reading: only an answer now says they are in force.
    bool listed = false;
    for (auto& configuration : inventory.configurations) {
        if (configuration.kind == NetworkConfiguration::Kind::contentFilter &&
            configuration.name.starts_with("Tervanquil")) {
            listed = true;
            configuration.enabled = configuration.enabled && answers;
        }
    }
    if (listed) return;
    NetworkConfiguration own;
    own.id = "tervanquil-filter";
    own.name = "Tervanquil network filter";
    own.kind = NetworkConfiguration::Kind::contentFilter;
    // Only an answer now says it runs: a status kept from before it stopped
    // says nothing of the present.
    own.enabled = answers;
    own.filterGrade = 1;
    own.filtersSockets = true;
    own.filtersPackets = false;
    own.provider = std::string(ownFilterProvider);
    inventory.configurations.insert(inventory.configurations.begin(), std::move(own));
}

asio::awaitable<ProxyConfiguration> currentProxy(const Sources& sources) {
    // Built before the co_await: g++ 12 cannot keep a braced list of
    // literals across a suspension.
    std::vector<std::string> arguments{std::string("list-recursively"), std::string("org.gnome.system.proxy")};
    const auto gsettings = co_await runTool(sources, "gsettings", std::move(arguments));
    co_return Read::proxySettings(gsettings ? std::optional<std::string_view>(*gsettings) : std::nullopt,
                                  sources.environment);
}

namespace {

// Only a numeric address reaches the tool: nothing a record holds can become
// an option of it.
bool isNumericAddress(const std::string& address) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, address.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

} // namespace

asio::awaitable<std::optional<RouteInfo>> route(const Sources& sources, std::string address) {
    if (!isNumericAddress(address)) co_return std::nullopt;
    std::vector<std::string> arguments{"-j", "route", "get", address};
    const auto output = co_await runTool(sources, "ip", std::move(arguments));
    if (!output) co_return std::nullopt;
    co_return Read::ipRoute(*output);
}

std::optional<ProxyChoice> proxyChoice(const ProxyConfiguration& proxy, const std::optional<std::string>& host,
                                       const std::optional<std::string>& address,
                                       std::optional<std::int64_t> port) {
    if (!host && !address) return std::nullopt;
    if (proxy.exception(host, address)) return ProxyChoice::direct();
    if (proxy.pacURL) {
        return ProxyChoice::unknown("the PAC script " + *proxy.pacURL +
                                    " decides; this computer does not run it here, so its answer is unknown");
    }
    if (proxy.autoDiscovery) {
        return ProxyChoice::unknown("proxy auto-discovery is on; which proxy it finds is unknown");
    }
    if (port == 80 && proxy.http) return ProxyChoice::proxy("HTTP", proxy.http->host, proxy.http->port);
    if (port != 80 && proxy.https) return ProxyChoice::proxy("HTTPS", proxy.https->host, proxy.https->port);
    if (proxy.socks) return ProxyChoice::proxy("SOCKS", proxy.socks->host, proxy.socks->port);
    return ProxyChoice::direct();
}

asio::awaitable<std::optional<ProxyChoice>> proxyChoice(const Sources& sources, const ProxyConfiguration& proxy,
                                                        std::optional<std::string> host,
                                                        std::optional<std::string> address,
                                                        std::optional<std::int64_t> port) {
    if (!proxy.pacURL || !sources.pac || (!host && !address) || proxy.exception(host, address)) {
        co_return proxyChoice(proxy, host, address, port);
    }
    const std::string name = host ? *host : *address;
    const std::string target = std::string(port == 80 ? "http" : "https") + "://" +
                               (name.find(':') != std::string::npos ? "[" + name + "]" : name) + "/";
    const auto choices = co_await PacScript::evaluate(*sources.pac, *proxy.pacURL, target, name);
    if (choices.empty()) {
        co_return ProxyChoice::unknown("the PAC script gave no answer (not reachable or too slow)");
    }
    co_return choices.front();
}

asio::awaitable<std::optional<ProxyChoice>> proxyChoiceNow(const Sources& sources, std::optional<std::string> host,
                                                           std::optional<std::string> address,
                                                           std::optional<std::int64_t> port) {
    if (!host && !address) co_return std::nullopt;
    const auto proxy = co_await currentProxy(sources);
    co_return co_await proxyChoice(sources, proxy, std::move(host), std::move(address), port);
}

} // namespace tervanquil::NetworkProbe
