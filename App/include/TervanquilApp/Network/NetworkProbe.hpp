#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"
#include "TervanquilCore/Network/ProxyConfiguration.hpp"
#include "TervanquilCore/Network/RouteInfo.hpp"
#include "TervanquilApp/Network/PacScript.hpp"

// What stands between programs and the network on this computer, read on
// demand from the system's own tools and files: packet-filter hooks that hand
// traffic to user space, VPN connections, the services behind them, the DNS
// resolvers, the proxy settings and the interfaces. Every source fails soft:
// one that is missing leaves its own part empty and says so in a note.
namespace tervanquil {

// An inventory and what could not be looked at while gathering it.
struct NetworkSetup {
    NetworkInventory inventory;
    std::vector<std::string> notes; // sentences for the user, in gathering order
    // The packet filters were not listed because only root may list them:
    // the content filters are unknown, not absent.
    bool packetFiltersNeedRoot = false;
    // systemctl could not be run: the services behind the network setup are
    // unknown, not absent.
    bool servicesNotListed = false;

    bool operator==(const NetworkSetup&) const = default;
};

namespace NetworkProbe {

// How long one tool may run before it is stopped; what it wrote until then
// is still read.
inline constexpr double toolTimeout = 5.0;

// Runs one system tool by its bare name ("nft") with the arguments, never
// through a shell. Its standard output, or nothing when the tool could not
// be started (not installed).
using ToolRunner = std::function<asio::awaitable<std::optional<std::string>>(
    std::string tool, std::vector<std::string> arguments, double timeout)>;

// Where the probe reads from; tests hand in fixtures.
struct Sources {
    ToolRunner run;
    // The file system root that /sys/class/net, /etc/resolv.conf and
    // /run/systemd/resolve are read under.
    std::string root = "/";
    // The environment the *_proxy variables come from.
    std::map<std::string, std::string> environment;
    double timeout = toolTimeout;
    // Runs proxy auto-configuration scripts; nothing where the helper that
    // runs them is missing.
    std::optional<PacScript::Evaluator> pac;
    // Whether the packet filters may be listed: nft and iptables-save refuse
    // anyone but root, so for an ordinary user they are not run at all.
    bool privileged = true;

    // This computer: its tools, its root, this process's environment and
    // the PAC helper when it is installed.
    static Sources live();
};

// Finds the tool in the system's program directories (not in PATH, which a
// user's shell may point anywhere) and runs it through the process runner,
// which stops it after `timeout` seconds and kills it `killDelay` later.
ToolRunner systemRunner(double killDelay = 1.0);
std::optional<std::string> toolPath(std::string_view tool);

// The whole setup; never fails. The tools run at the same time, so this
// takes about as long as the slowest of them, at most about the time-out.
// `gathered` is stamped when everything has been read.
asio::awaitable<NetworkSetup> gather(const Sources& sources);

// Tervanquil's own filter as a content filter, unless the listing already
// shows its hooks: on while it answers (an ordinary user cannot list the
// hooks, yet the filter runs all the same), off while it does not, its
// listed hooks included.
void addOwnFilter(NetworkInventory& inventory, bool answers);

// The proxy settings as they are now (the desktop's, else the environment's).
asio::awaitable<ProxyConfiguration> currentProxy(const Sources& sources);

// The route the kernel would take to a numeric address; nothing for a text
// that is no IPv4 or IPv6 address (checked before any tool runs) or when no
// route names an interface.
asio::awaitable<std::optional<RouteInfo>> route(const Sources& sources, std::string address);

// Which proxy the settings pick for a destination, without running a proxy
// auto-configuration script: its answer is unknown and the choice says which
// script applies. Nothing without a host or address.
std::optional<ProxyChoice> proxyChoice(const ProxyConfiguration& proxy, const std::optional<std::string>& host,
                                       const std::optional<std::string>& address,
                                       std::optional<std::int64_t> port);

// The same, with the script's own answer when the sources can run it (see
// PacScript): it is asked for "http://<name>/" at port 80, else
// "https://<name>/", the name being the host, else the address. A script
// that gives no answer within the time limit leaves it unknown.
asio::awaitable<std::optional<ProxyChoice>> proxyChoice(const Sources& sources, const ProxyConfiguration& proxy,
                                                        std::optional<std::string> host,
                                                        std::optional<std::string> address,
                                                        std::optional<std::int64_t> port);

// The same, under the proxy settings read anew for this one lookup: a
// gathered inventory may be a minute old.
asio::awaitable<std::optional<ProxyChoice>> proxyChoiceNow(const Sources& sources, std::optional<std::string> host,
                                                           std::optional<std::string> address,
                                                           std::optional<std::int64_t> port);

// The readers of each source's text, apart so fixtures can pin them.
namespace Read {

// Chains holding a rule that queues packets to user space (a firewall) or
// diverts them to a transparent proxy (an inspector), one configuration per
// chain in ruleset order; this filter's own chains are named as such.
std::optional<std::vector<NetworkConfiguration>> nftRuleset(std::string_view json);
std::vector<NetworkConfiguration> iptablesSave(std::string_view text, std::string_view family);

// NetworkManager's connections (`nmcli -t -f NAME,UUID,TYPE,DEVICE,STATE
// connection show`).
struct Connections {
    std::vector<NetworkConfiguration> vpns;
    std::vector<VPNService> services;
    std::map<std::string, std::string> interfaceServices; // device to connection UUID
};
Connections nmcliConnections(std::string_view text);

// WireGuard and tun devices of `ip -d -j link show` that no NetworkManager
// connection already names.
struct Tunnels {
    std::vector<NetworkConfiguration> vpns;
    std::vector<VPNService> services;
    std::vector<std::string> wireguardInterfaces;
};
Tunnels ipLinks(std::string_view json, const std::map<std::string, std::string>& knownDevices);

// The units of `systemctl show`, those that exist.
std::vector<SystemExtensionInfo> systemdUnits(std::string_view text);

// `resolvectl dns` and `resolvectl domain`: the global resolver, then one
// per link that has servers.
std::vector<DNSResolver> resolvectl(std::string_view dns, std::string_view domains);
std::vector<DNSResolver> resolvConf(std::string_view text);

// The desktop's proxy settings (`gsettings list-recursively
// org.gnome.system.proxy`) when they are manual or automatic, else the
// *_proxy environment. Credentials in a proxy URL are never kept.
ProxyConfiguration proxySettings(std::optional<std::string_view> gsettings,
                                 const std::map<std::string, std::string>& environment);

std::optional<RouteInfo> ipRoute(std::string_view json);

// Interface name to a label of its kind ("Ethernet", "Wi-Fi"), from
// /sys/class/net under the root.
std::map<std::string, std::string> interfaceLabels(const std::string& root);

} // namespace Read

} // namespace NetworkProbe

} // namespace tervanquil
