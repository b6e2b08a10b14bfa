#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilCore/Network/ProxyConfiguration.hpp"

// Proxy auto-configuration: which proxy a PAC script names for one URL. The
// script is downloaded code, so it never runs in this process: the helper
// program tervanquil-pac evaluates it with no network, no files and bounded
// memory, and is stopped when the time is up. The download and the name
// lookups the script asks for are done here, bounded in size, time and
// number.
namespace tervanquil::PacScript {

// The whole evaluation, download and lookups included, as long as the
// system's own PAC interpreter is given.
inline constexpr double timeLimit = 6.0;
// Names one evaluation may have resolved for the script.
inline constexpr std::size_t lookupLimit = 16;

struct Evaluator {
    // The helper program.
    std::string helper;
    double timeout = timeLimit;
    // The script's text, or nothing when it could not be fetched within the
    // time (seconds) and the helper's size limit.
    std::function<asio::awaitable<std::optional<std::string>>(std::string url, double timeout)> download;
    // The IPv4 addresses of a name; empty when it does not resolve.
    std::function<asio::awaitable<std::vector<std::string>>(std::string name, double timeout)> resolve;
    // The address myIpAddress() gives.
    std::function<std::string()> myAddress;
    std::function<std::chrono::system_clock::time_point()> clock;

    // This computer's: the installed helper (in the build tree, the one built
    // beside it), curl for http, https and file URLs, the system resolver.
    // Nothing when the helper is not there.
    static std::optional<Evaluator> live();
};

// The installed helper, else the one the build made; either only when no
// other user could have put it there (owned by this user or root, neither
// it nor its directory writable by others).
std::optional<std::string> helperPath();

// The proxies the script names for `target` (whose host is `host`), in its
// order; empty when it gave no usable answer in time.
asio::awaitable<std::vector<ProxyChoice>> evaluate(const Evaluator& evaluator, std::string scriptURL,
                                                   std::string targetURL, std::string host);

// FindProxyForURL's answer ("PROXY p:3128; SOCKS5 s:1080; DIRECT") as
// choices; entries that are not understood are left out.
std::vector<ProxyChoice> parseAnswer(std::string_view answer);

// The script addresses that may be fetched: http, https and file.
bool isFetchable(std::string_view url);

// curl with only those schemes, no proxy, no configuration file, at most
// `limit` bytes and `timeout` seconds.
std::vector<std::string> downloadArguments(const std::string& url, double timeout, std::size_t limit);

} // namespace tervanquil::PacScript
