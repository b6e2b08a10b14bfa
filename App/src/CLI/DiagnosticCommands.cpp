#include "TervanquilApp/CLI/DiagnosticCommands.hpp"

#include <unistd.h>

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "TervanquilApp/CLI/CLIArguments.hpp"
#include "TervanquilCore/Base/LiteralText.hpp"
#include "TervanquilCore/Base/TextJoin.hpp"
#include "TervanquilCore/Model/Destination.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Network/FilterMarks.hpp"

namespace tervanquil::CLI {

namespace {

// How many of the newest records path and test look through.
constexpr std::int64_t pathHistoryLimit = 500;

// The probes block for seconds; they run on a thread of their own so the
// command's thread stays free for the filter connection meanwhile.
template <class T>
asio::awaitable<T> onOwnThread(std::function<T()> work) {
    asio::thread_pool thread(1);
    co_return co_await asio::co_spawn(
        thread.get_executor(), [&work]() -> asio::awaitable<T> { co_return work(); }, asio::use_awaitable);
}

// A moment's time of day in the user's locale, without the date.
std::string timeOfDay(Date moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    std::ostringstream text;
    try {
        text.imbue(std::locale(""));
    } catch (const std::runtime_error&) {
        // An environment naming a locale this computer lacks: the C locale.
    }
    text << std::put_time(&local, "%X");
    return text.str();
}

std::string server(const std::string& label, const std::optional<ProxyServer>& proxy) {
    return label + " " + proxy->host + ":" + std::to_string(proxy->port);
}

asio::awaitable<std::string> infoCommand(FilterAccess& client, Arguments) {
    co_return co_await info(client, std::string(ManagedPolicy::preferencesPath));
}

asio::awaitable<std::string> networkCommand(FilterAccess& client, Arguments) {
    co_return networkReport(co_await network(client, NetworkProbe::Sources::live()));
}

asio::awaitable<std::string> pathCommand(FilterAccess& client, Arguments arguments) {
    const auto sources = NetworkProbe::Sources::live();
    std::optional<std::string> search;
    if (!arguments.empty()) search = arguments[0];
    co_return co_await path(client, std::move(search), sources);
}

asio::awaitable<std::string> adminCommand(FilterAccess&, Arguments) { co_return admin(resourceFolder()); }

asio::awaitable<std::string> testCommand(FilterAccess& client, Arguments arguments) {
    co_return co_await test(client, std::move(arguments), LiveProbes::system());
}

asio::awaitable<std::string> tlsCommand(FilterAccess&, Arguments arguments) {
    co_return co_await tls(std::move(arguments), LiveProbes::system());
}

} // namespace

std::optional<DiagnosticCommand> diagnosticCommand(std::string_view word) {
    if (word == "info") return &infoCommand;
    if (word == "network") return &networkCommand;
    if (word == "path") return &pathCommand;
    if (word == "admin") return &adminCommand;
    if (word == "test") return &testCommand;
    if (word == "tls") return &tlsCommand;
    return std::nullopt;
}

std::string sinceBoot(double seconds) {
    if (seconds < 600) return std::to_string(static_cast<std::int64_t>(seconds)) + " s after boot";
    // Whether it was started by hand or restarted (an upgrade) is not known.
    return std::to_string(static_cast<std::int64_t>(seconds / 60)) +
           " min after boot (started later than the boot: by hand, or restarted, e.g. by an upgrade)";
}

std::string infoText(const FilterStatus& status, const ManagedPolicy& policy) {
    std::vector<std::string> lines;
    lines.push_back("Tervanquil network filter, build " + literalText(status.extensionVersion));
    lines.push_back("Mode:            " + std::string(rawValue(status.mode.kind)) +
                    (status.modeLocked ? " (set by your organisation)" : ""));
    lines.push_back(std::string("Policy:          ") +
                    (status.managedPolicy ? "managed by your organisation" : "none (unmanaged)"));
    lines.push_back(std::string("App visible:     ") + (status.endUserVisible ? "yes" : "no (hidden by policy)"));
    lines.push_back("Rules:           " + std::to_string(status.ruleCount) + " (" +
                    std::to_string(status.managedRuleCount) + " managed)");
    // Packets dropped before their connection was decided are booked
    // nowhere: only here and in the log does anyone learn of them. They
    // follow the line's own figures, which stay as they are.
    std::string dropped;
    if (status.flowsDroppedUnasked.value_or(0) > 0)
        dropped = ", " + droppedUnaskedText(static_cast<std::uint64_t>(*status.flowsDroppedUnasked));
    lines.push_back("Connections:     " + std::to_string(status.flowsDecided) + " decided, " +
                    std::to_string(status.flowsPending) + " waiting" + dropped);
    std::string unlock;
    if (status.unlockedUntil) unlock = "active until " + timeOfDay(*status.unlockedUntil);
    else unlock = status.unlockAvailable ? "available (unlock-challenge)" : "not available";
    lines.push_back("Unlock:          " + unlock);
    lines.push_back("Filter started:  " + (status.startedAfterBoot ? sinceBoot(*status.startedAfterBoot) : "unknown"));
    // So an administrator marking packets for routing keeps clear of them.
    std::ostringstream marks;
    marks << "0x" << std::hex << FilterMarks::bits;
    lines.push_back("Firewall marks:  " + marks.str() +
                    " of packet and connection marks are the filter's; the rest are left as found");
    // What the filter cannot do as it should: rules not saved, history not written.
    for (const auto& warning : status.warnings) lines.push_back("Warning:         " + literalText(warning));
    for (const auto& warning : policy.warnings) lines.push_back("Policy warning:  " + literalText(warning));
    return joined(lines, "\n");
}

asio::awaitable<std::string> info(FilterAccess& client, std::string policyPath) {
    const FilterStatus status = co_await client.status();
    co_return infoText(status, ManagedPolicy::load(policyPath));
}

asio::awaitable<NetworkSetup> network(FilterAccess& client, const NetworkProbe::Sources& sources) {
    auto setup = co_await NetworkProbe::gather(sources);
    // The filter's status is the one word on Tervanquil's own filter an
    // ordinary user gets; a filter that does not answer leaves it out.
    std::optional<FilterStatus> status;
    try {
        status = co_await client.status();
    } catch (const std::exception&) {
    }
    if (status) NetworkProbe::addOwnFilter(setup.inventory, true);
    co_return setup;
}

std::string networkReport(const NetworkSetup& setup) {
    const auto& inventory = setup.inventory;
    std::vector<std::string> lines;

    lines.push_back("Content filters (firewalls run before inspectors):");
    for (const auto& filter : inventory.contentFilters()) {
        lines.push_back("  " + filter.displayName() + " [" + filter.gradeName().value_or("filter") + ", " +
                        (filter.enabled ? "on" : "off") + "] " + filter.provider.value_or(""));
    }
    if (setup.packetFiltersNeedRoot) {
        lines.push_back("  (listing the other packet filters needs root: tervanquil --cli network run as root (for example with sudo) shows them)");
    }

    lines.push_back("VPN:");
    for (const auto& vpn : inventory.configurations) {
        if (vpn.kind != NetworkConfiguration::Kind::vpn) continue;
        std::string upper = vpn.id;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string status = vpn.enabled ? "enabled" : "off";
        for (const auto& service : inventory.vpns) {
            if (service.id == upper) {
                status = service.state;
                break;
            }
        }
        lines.push_back("  " + vpn.displayName() + " [" + status + "] " + vpn.provider.value_or("") + " " +
                        vpn.vpnServer.value_or(""));
    }

    // The probe lists the systemd units behind the network setup here.
    lines.push_back("Network services:");
    for (const auto& extension : inventory.extensions) {
        if (extension.isStale()) continue;
        lines.push_back("  " + extension.name + " (" + extension.bundleID + ") [" + extension.state + "]");
    }

    const auto& proxy = inventory.proxy;
    std::vector<std::string> parts;
    if (proxy.pacURL) parts.push_back("PAC " + *proxy.pacURL);
    if (proxy.http) parts.push_back(server("web", proxy.http));
    if (proxy.https) parts.push_back(server("secure", proxy.https));
    if (proxy.socks) parts.push_back(server("SOCKS", proxy.socks));
    if (proxy.autoDiscovery) parts.push_back("auto-discovery");
    lines.push_back("Proxy: " + (parts.empty() ? std::string("none, connections go direct") : joined(parts, ", ")));

    lines.push_back("DNS resolvers:");
    for (const auto& resolver : inventory.dns) {
        if (resolver.scoped || resolver.isMDNS()) continue;
        lines.push_back("  #" + std::to_string(resolver.number) + " " + resolver.domain.value_or("default") + " -> " +
                        joined(resolver.nameservers, ", ") +
                        (resolver.interface ? " via " + *resolver.interface : std::string()));
    }

    for (const auto& note : setup.notes) lines.push_back("Note: " + note);
    // Names, providers and servers come from the system's configuration and
    // from whoever wrote it: each line stays one line.
    for (auto& line : lines) line = literalText(line);
    return joined(lines, "\n");
}

std::optional<ConnectionRecord> pickRecord(const std::vector<ConnectionRecord>& records,
                                           const std::optional<std::string>& search) {
    // The filter sends its history newest first: the first record is the
    // latest connection, and the first match the newest one.
    if (!search) {
        if (records.empty()) return std::nullopt;
        return records.front();
    }
    const std::string wanted = lowercased(*search);
    for (const auto& record : records) {
        const auto& destination = record.flow.destination;
        const std::string place = destination.host ? *destination.host : destination.address.value_or("");
        if (lowercased(place).find(wanted) != std::string::npos ||
            lowercased(record.flow.process.displayName()).find(wanted) != std::string::npos) {
            return record;
        }
    }
    return std::nullopt;
}

std::string pathText(const std::vector<PathStage>& stages) {
    std::vector<std::string> blocks;
    for (const auto& stage : stages) {
        std::vector<std::string> indented;
        for (const auto& line : stage.lines) indented.push_back("    " + literalText(line));
        blocks.push_back(literalText(stage.title) + "\n" + joined(indented, "\n"));
    }
    return joined(blocks, "\n  |\n");
}

asio::awaitable<std::string> path(FilterAccess& client, std::optional<std::string> search,
                                  const NetworkProbe::Sources& sources) {
    const auto records = co_await client.history(pathHistoryLimit);
    const auto record = pickRecord(records, search);
    if (!record && records.empty()) {
        // An empty history may only be hidden from this user.
        std::optional<FilterStatus> filter;
        try {
            filter = co_await client.status();
        } catch (const std::exception&) {
        }
        if (filter && !filter->historyAllowed)
            throw FilterAccess::XPCError("the filter shows its history to administrators only: tervanquil --cli "
                                         "path run as root (for example with sudo) or by an "
                                         "administrator explains a connection");
    }
    if (!record) throw FilterAccess::XPCError("no matching connection in the history");

    const auto setup = co_await NetworkProbe::gather(sources);
    const auto& destination = record->flow.destination;
    std::optional<RouteInfo> route;
    if (destination.address) route = co_await NetworkProbe::route(sources, *destination.address);
    const auto proxy = co_await NetworkProbe::proxyChoice(sources, setup.inventory.proxy, destination.host,
                                                          destination.address, destination.port);
    co_return pathText(PathBuilder::build(*record, setup.inventory, route, proxy));
}

std::string admin(const std::optional<std::filesystem::path>& resources) {
    std::error_code error;
    if (!resources || !std::filesystem::is_directory(*resources / "Admin", error)) {
        throw FilterAccess::XPCError("this build has no admin files");
    }
    return std::filesystem::weakly_canonical(*resources / "Admin", error).string();
}

LiveProbes LiveProbes::system() {
    return {
        [](const std::string& host, std::int64_t port, double timeout) {
            return LiveTestProbe::run(host, port, timeout);
        },
        [](const std::vector<std::string>& sites) { return TLSProbe::checkAll(sites); },
    };
}

asio::awaitable<std::string> test(FilterAccess& client, Arguments arguments, const LiveProbes& probes) {
    const std::string host = arguments.at(0);
    std::int64_t port = 443;
    if (arguments.size() >= 2) port = wholeNumber(arguments[1]).value_or(443);
    // No port outside the range can be tried: that is a mistyped command,
    // not something the network does.
    if (port < 1 || port > 65535) {
        throw FilterAccess::XPCError("usage: test <host> [port]: the port must be a number from 1 to 65535");
    }
    LiveTest result = co_await onOwnThread<LiveTest>(
        [&] { return probes.liveTest(host, port, LiveTestProbe::defaultTimeout); });

    // The filter answers an empty history to a caller who is no
    // administrator, and may not be reachable at all: the test stands
    // without its part either way.
    std::vector<ConnectionRecord> records;
    try {
        records = co_await client.history(pathHistoryLimit);
    } catch (const std::exception&) {
    }
    result.addFilterHistory(records);
    // Step details name certificates, addresses and rules: each step stays
    // one line.
    result.host = literalText(result.host);
    for (auto& step : result.steps) step.detail = literalText(step.detail);
    co_return result.text();
}

std::string tlsText(const std::vector<TLSProbe::Result>& results) {
    std::vector<std::string> blocks;
    for (const auto& [check, verdict] : results) {
        std::vector<std::string> names;
        // A certificate's name is whatever its maker wrote: it could clear
        // the screen or print a line of its own.
        for (const auto& certificate : check.chain) names.push_back(literalText(certificate.name));
        std::string block = literalText(check.host) + ": " + literalText(verdict.text());
        // A site that gave no chain has none to show.
        if (!names.empty()) block += "\n    chain: " + joined(names, " > ");
        blocks.push_back(std::move(block));
    }
    return joined(blocks, "\n");
}

asio::awaitable<std::string> tls(Arguments arguments, const LiveProbes& probes) {
    std::vector<std::string> sites(arguments.begin(), arguments.end());
    if (sites.empty()) sites.assign(TLSInspection::defaultHosts.begin(), TLSInspection::defaultHosts.end());
    const auto results =
        co_await onOwnThread<std::vector<TLSProbe::Result>>([&] { return probes.tls(sites); });
    co_return tlsText(results);
}

std::optional<std::filesystem::path> resourceFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return program.parent_path().parent_path() / "share" / "tervanquil";
}

} // namespace tervanquil::CLI
