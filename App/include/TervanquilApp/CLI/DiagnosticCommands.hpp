#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilApp/CLI/FilterCommands.hpp"
#include "TervanquilApp/Network/LiveTestProbe.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/Network/TLSProbe.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"

// The commands that explain this computer's situation in plain text: what
// the policy and the filter do, the network setup around the filter, how one
// recorded connection travels, where the administrator files are, whether
// one destination can be reached right now, and whether web certificates are
// re-signed on the way.
namespace tervanquil::CLI {

using DiagnosticCommand = asio::awaitable<std::string> (*)(FilterAccess&, Arguments);

// The command for a diagnostic word, or none for any other word.
std::optional<DiagnosticCommand> diagnosticCommand(std::string_view word);

// "42 s after boot", or from ten minutes on the whole minutes and a hint
// that the filter was restarted later.
std::string sinceBoot(double seconds);

std::string infoText(const FilterStatus& status, const ManagedPolicy& policy);
// The filter's status and the local profile's warnings; a filter failure
// ends the command.
asio::awaitable<std::string> info(FilterAccess& client, std::string policyPath);

// The setup, with Tervanquil's own filter from the filter's status when it
// answers (an ordinary user cannot list the packet filters).
asio::awaitable<NetworkSetup> network(FilterAccess& client, const NetworkProbe::Sources& sources);
// The five sections of the setup, then a line per source that could not be
// read.
std::string networkReport(const NetworkSetup& setup);

// From a history newest first: the newest record without a search text,
// else the newest whose host (or address) or program name contains the
// text, ignoring case.
std::optional<ConnectionRecord> pickRecord(const std::vector<ConnectionRecord>& records,
                                           const std::optional<std::string>& search);
std::string pathText(const std::vector<PathStage>& stages);
asio::awaitable<std::string> path(FilterAccess& client, std::optional<std::string> search,
                                  const NetworkProbe::Sources& sources);

// What test and tls really try, so tests can hand in their own.
struct LiveProbes {
    std::function<LiveTest(const std::string& host, std::int64_t port, double timeout)> liveTest;
    std::function<std::vector<TLSProbe::Result>(const std::vector<std::string>& sites)> tls;

    // This computer's network and trust store.
    static LiveProbes system();
};

// test <host> [port]: the live test (port 443 unless the second argument is
// a whole number; one outside 1-65535 is a usage error and nothing is
// tried) with what the filter's history says about the destination; a
// history the filter cannot give leaves that part out.
asio::awaitable<std::string> test(FilterAccess& client, Arguments arguments, const LiveProbes& probes);

// tls [site...]: each site's verdict and chain, the default sites when none
// is named.
asio::awaitable<std::string> tls(Arguments arguments, const LiveProbes& probes);
std::string tlsText(const std::vector<TLSProbe::Result>& results);

// The "Admin" folder of the installed data, or the failure when this build
// has none.
std::string admin(const std::optional<std::filesystem::path>& resources);
// The installed data beside the program: <prefix>/share/tervanquil.
std::optional<std::filesystem::path> resourceFolder();

} // namespace tervanquil::CLI
