/*
 * Evaluates a proxy auto-configuration script on the application's side without running it here.
 * The script is downloaded with curl and handed, together with the target URL, host, source
 * address and clock, to the separate helper process as one request text. The helper is rerun from
 * scratch each time it asks for a name, with every name resolved so far added to the request,
 * until it returns an answer line. That line is then parsed into proxy choices. An Evaluator
 * carries the helper path and replaceable download, resolve, address and clock functions. One
 * deadline bounds every step, and any failure gives an empty list.
 */
#include "TervanquilApp/Network/PacScript.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "OrvCore/ProcessRunner.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"

extern char** environ;

namespace tervanquil::PacScript {

namespace {

using namespace asio::experimental::awaitable_operators;

// The helper's own limits (see its request format): a larger script is not
// sent, a longer answer is not read.
constexpr std::size_t scriptLimit = 512 * 1024;
constexpr std::int64_t replyLimit = 8192;
constexpr std::size_t nameLimit = 253;
// A helper that ignores the termination request is killed this much later.
constexpr double helperKillDelay = 0.5;

// True only for 1 to limit bytes of printable ASCII without spaces or control characters. A value
// passing it cannot split a request line or add a field to it.
bool isVisible(std::string_view text, std::size_t limit) {
    return !text.empty() && text.size() <= limit &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c <= '~'; });
}

// Letters, digits, '-', '.' and '_', not starting with '-' or '.'. This keeps a name the helper
// asks for from breaking the "name <host> <address>" line it is later sent back in.
bool isHostName(std::string_view name) {
    return !name.empty() && name.size() <= nameLimit && name.front() != '-' && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
           });
}

// At most five digits, so the sum cannot overflow, then range 1 to 65535. For example, "08080"
// gives 8080, while "65536", "0" and "+80" give nothing.
std::optional<std::int64_t> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) return std::nullopt;
    return number;
}

// Strips only spaces and tabs; an all-blank text gives an empty string.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// ASCII letters only; other bytes are kept as they are.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// "host:port", "[v6]:port" or a bare host with the kind's usual port.
std::optional<ProxyChoice> server(const std::string& kind, std::string_view text, std::int64_t usualPort) {
    std::string_view host = text;
    std::optional<std::int64_t> port = usualPort;
    // For example, "[::1]:3128" gives host "::1" and port 3128, and "[::1]" keeps the usual port.
    // "[::1]x" is rejected because text after ']' must start with ':'.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) port = rest.starts_with(':') ? portNumber(rest.substr(1)) : std::nullopt;
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = portNumber(text.substr(colon + 1));
        // An unbracketed IPv6 address such as "fe80::1" leaves a ':' in the host part and is
        // rejected.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // A bad port string has already turned port into nothing, so such an entry is dropped here.
    if (!port || !isVisible(host, nameLimit + 2)) return std::nullopt;
    return ProxyChoice::proxy(kind, std::string(host), *port);
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// One reply line of the helper: "answer <text>" or "lookup <name>"; anything
// else, or more than one line, is no reply.
struct Reply {
    std::optional<std::string> answer;
    std::optional<std::string> lookup;
};

// The output must be exactly one line ending in a newline. An answer may contain spaces but only
// printable ASCII, and "answer " with nothing after it gives an empty answer. When both fields
// come back empty, evaluate gives up, and this includes a helper "error" line.
Reply parseReply(std::string_view output) {
    if (output.empty() || output.back() != '\n') return {};
    output.remove_suffix(1);
    if (output.find('\n') != std::string_view::npos) return {};
    if (output.starts_with("answer ")) {
        const auto text = output.substr(7);
        const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
        if (printable) return {std::string(text), std::nullopt};
    } else if (output.starts_with("lookup ") && isHostName(output.substr(7))) {
        return {std::nullopt, std::string(output.substr(7))};
    }
    return {};
}

// Names follow the map's sorted order, and an unresolvable name is sent as "-". The script's raw
// bytes follow its byte count with nothing after them. Fields are not escaped, so callers must
// have checked them with isVisible or isHostName.
std::string request(const std::string& targetURL, const std::string& host, const std::string& myAddress,
                    std::int64_t time, const std::map<std::string, std::optional<std::string>>& names,
                    const std::string& script) {
    std::string text = "url " + targetURL + "\nhost " + host + "\nmy-address " + myAddress + "\ntime " +
                       std::to_string(time) + "\n";
    for (const auto& [name, address] : names) text += "name " + name + " " + address.value_or("-") + "\n";
    text += "script " + std::to_string(script.size()) + "\n";
    text += script;
    return text;
}

// Output is capped one byte above scriptLimit so that an oversized script is caught by the size
// check rather than silently cut. A nonzero exit, which --fail gives for HTTP errors, a timeout or
// a runner error all give nothing.
asio::awaitable<std::optional<std::string>> curlDownload(std::string url, double timeout) {
    const auto curl = NetworkProbe::toolPath("curl");
    if (!curl || timeout <= 0) co_return std::nullopt;
    try {
        const auto output =
            co_await orv::ProcessRunner::run(*curl, downloadArguments(url, timeout, scriptLimit), std::nullopt,
                                             timeout, static_cast<std::int64_t>(scriptLimit) + 1, std::nullopt, 0.5);
        if (output.status != 0 || output.timedOut || output.standardOutput.size() > scriptLimit) co_return std::nullopt;
        co_return output.standardOutput;
    } catch (const orv::ProcessRunnerError&) {
    }
    co_return std::nullopt;
}

// IPv4 only; the lookup races a timer, and if the timer finishes first the list stays empty.
// Duplicate addresses are dropped and the resolver's order is kept.
asio::awaitable<std::vector<std::string>> systemResolve(std::string name, double timeout) {
    std::vector<std::string> addresses;
    if (timeout <= 0) co_return addresses;
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(timeout)));
    try {
        auto outcome = co_await (resolver.async_resolve(asio::ip::tcp::v4(), name, "", asio::use_awaitable) ||
                                 timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) {
            for (const auto& entry : std::get<0>(outcome)) {
                const auto address = entry.endpoint().address().to_string();
                if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
                    addresses.push_back(address);
                }
            }
        }
    } catch (const std::exception&) {
        // Not resolvable: the script sees null.
    }
    co_return addresses;
}

// The source address the kernel would pick for the world outside; a UDP
// socket's connect only chooses a route and sends nothing.
std::string sourceAddress() {
    // This fallback is used when the socket, connect or getsockname fails.
    std::string result = "127.0.0.1";
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return result;
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &outside.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&outside), sizeof outside) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
    }
    ::close(socket);
    return result;
}

} // namespace

bool isFetchable(std::string_view url) {
    if (!isVisible(url, 2048)) return false;
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) return false;
    const std::string scheme = upper(std::string(url.substr(0, separator)));
    return scheme == "HTTP" || scheme == "HTTPS" || scheme == "FILE";
}

// file: is allowed only for the first URL; redirects may go only to http or https. --noproxy "*"
// makes the download bypass any proxy from the environment.
std::vector<std::string> downloadArguments(const std::string& url, double timeout, std::size_t limit) {
    // -q first: no ~/.curlrc may add options.
    return {"-q",          "--silent",     "--fail",          "--location",   "--max-redirs",
            "5",           "--proto",      "=http,https,file", "--proto-redir", "=http,https",
            "--noproxy",   "*",            "--max-time",      std::to_string(timeout), "--max-filesize",
            std::to_string(limit), "--url", url};
}

// Entries are split at ';'. The loop runs while start is at most the size, so the text after the
// last ';' is handled, and an empty segment yields an empty kind that is dropped. For example,
// "PROXY a:8080; DIRECT" gives HTTP a:8080 and then direct. Unknown kinds, extra words and bad
// servers are skipped without failing the rest.
std::vector<ProxyChoice> parseAnswer(std::string_view answer) {
    std::vector<ProxyChoice> choices;
    std::size_t start = 0;
    while (start <= answer.size()) {
        auto end = answer.find(';', start);
        if (end == std::string_view::npos) end = answer.size();
        const std::string entry = trim(answer.substr(start, end - start));
        start = end + 1;
        const auto space = entry.find_first_of(" \t");
        const std::string kind = upper(entry.substr(0, space));
        const std::string rest = space == std::string::npos ? std::string() : trim(entry.substr(space));
        std::optional<ProxyChoice> choice;
        if (kind == "DIRECT" && rest.empty()) choice = ProxyChoice::direct();
        else if (rest.empty() || rest.find_first_of(" \t") != std::string::npos) choice = std::nullopt;
        else if (kind == "PROXY" || kind == "HTTP") choice = server("HTTP", rest, 80);
        else if (kind == "HTTPS") choice = server("HTTPS", rest, 443);
        else if (kind == "SOCKS" || kind == "SOCKS4" || kind == "SOCKS5") choice = server("SOCKS", rest, 1080);
        if (choice) choices.push_back(std::move(*choice));
    }
    return choices;
}

namespace {

// stat follows symbolic links. The target must be of the expected type, owned by root or the
// effective user, and not writable by its group or by others.
bool ownedSafely(const std::string& path, bool directory) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// The installed path is tried before the build path. Each must be absolute and executable, and
// both the file and the directory holding it must pass ownedSafely.
std::optional<std::string> helperPath() {
    for (const std::string path : {TERVANQUIL_PAC_HELPER, TERVANQUIL_PAC_HELPER_BUILD}) {
        if (!path.starts_with('/') || ::access(path.c_str(), X_OK) != 0) continue;
        if (ownedSafely(path, false) && ownedSafely(path.substr(0, path.rfind('/')), true)) return path;
    }
    return std::nullopt;
}

// Nothing when no acceptable helper exists; the timeout is left as the Evaluator had it.
std::optional<Evaluator> Evaluator::live() {
    const auto helper = helperPath();
    if (!helper) return std::nullopt;
    Evaluator evaluator;
    evaluator.helper = *helper;
    evaluator.download = curlDownload;
    evaluator.resolve = systemResolve;
    evaluator.myAddress = sourceAddress;
    evaluator.clock = [] { return std::chrono::system_clock::now(); };
    return evaluator;
}

// Every failure returns an empty list rather than a direct connection, so callers must choose
// their own fallback.
asio::awaitable<std::vector<ProxyChoice>> evaluate(const Evaluator& evaluator, std::string scriptURL,
                                                   std::string targetURL, std::string host) {
    using Clock = std::chrono::steady_clock;
    const std::vector<ProxyChoice> nothing;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(evaluator.timeout));
    const auto remaining = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
    if (!isFetchable(scriptURL) || !isVisible(targetURL, 2048) || !isVisible(host, nameLimit + 2) ||
        !evaluator.download) {
        co_return nothing;
    }

    const auto script = co_await evaluator.download(scriptURL, remaining());
    if (!script || script->size() > scriptLimit) co_return nothing;

    std::string myAddress = evaluator.myAddress ? evaluator.myAddress() : std::string("127.0.0.1");
    in_addr checked;
    // Anything that is not a dotted IPv4 address falls back to loopback, since the helper's
    // my-address field takes only IPv4.
    if (::inet_pton(AF_INET, myAddress.c_str(), &checked) != 1) myAddress = "127.0.0.1";
    const auto now = evaluator.clock ? evaluator.clock() : std::chrono::system_clock::now();
    // The time is taken once, so every rerun of the helper sees the same moment.
    const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

    // The helper's local time is this user's.
    std::map<std::string, std::string> environment;
    if (const auto zone = environmentValue("TZ")) environment["TZ"] = *zone;

    std::map<std::string, std::optional<std::string>> names;
    // Each round the helper either answers or names one new host. For example, a script that
    // resolves "a" and then "b" takes three runs: lookup a, then lookup b, then the answer. So n
    // names need n + 1 runs.
    for (;;) {
        const double left = remaining();
        if (left <= 0) co_return nothing;
        orv::ProcessOutput output;
        try {
            output = co_await orv::ProcessRunner::run(evaluator.helper, {}, environment, left, replyLimit,
                                                      request(targetURL, host, myAddress, time, names, *script),
                                                      helperKillDelay);
        } catch (const orv::ProcessRunnerError&) {
            co_return nothing;
        }
        // The exit status is not checked; an "error" line parses as no reply and ends the loop
        // below.
        if (output.timedOut) co_return nothing;
        const auto reply = parseReply(output.standardOutput);
        if (reply.answer) co_return parseAnswer(*reply.answer);
        // A name that was already supplied shows the helper made no progress; stopping here, or at
        // lookupLimit, keeps the loop finite.
        if (!reply.lookup || names.contains(*reply.lookup) || names.size() >= lookupLimit) co_return nothing;
        std::vector<std::string> addresses;
        if (evaluator.resolve) addresses = co_await evaluator.resolve(*reply.lookup, remaining());
        const auto address = std::find_if(addresses.begin(), addresses.end(), [](const std::string& text) {
            in_addr parsed;
            return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
        });
        // The first IPv4 address is kept; when there is none the helper receives "-", and the
        // script sees the name as unresolvable.
        names[*reply.lookup] = address == addresses.end() ? std::nullopt : std::optional<std::string>(*address);
    }
}

} // namespace tervanquil::PacScript
