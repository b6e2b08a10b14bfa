// Proxy auto-configuration end to end: the probe hands the script to the
// helper built beside these tests and shows its answer. Downloads and name
// lookups are answered by the test, so nothing leaves this computer.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "NetworkTestSupport.hpp"
#include "TempDir.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/Network/PacScript.hpp"

namespace tervanquil {
namespace {

using testing::wait;

// Every fixture's settings point at this URL, and the fake download records each URL it is asked
// for, so tests compare against it.
const std::string scriptURL = "http://wpad.example/proxy.pac";

// Turns on auto-configuration and names the script's URL through the two settings keys; the URL
// defaults to scriptURL.
ProxyConfiguration pacSettings(const std::string& url = scriptURL) {
    PlistDictionary settings;
    settings["ProxyAutoConfigEnable"] = PlistValue{std::int64_t{1}};
    settings["ProxyAutoConfigURLString"] = PlistValue{url};
    return ProxyConfiguration(settings);
}

// The Unknown choice these tests expect whenever no usable answer comes back. Examples are a
// missing helper, a looping script, a rejected URL or too large a script.
ProxyChoice noAnswer() { return ProxyChoice::unknown("the PAC script gave no answer (not reachable or too slow)"); }

// The helper that was built, with the script and the names the test gives.
struct PacFixture {
    // The text the fake download hands back, whatever URL it is asked for.
    std::string script;
    // operator[] inserts an empty list for a name the test did not set, so such a name resolves to
    // no addresses.
    std::map<std::string, std::vector<std::string>> addresses;
    std::vector<std::string> downloaded;
    std::vector<std::string> resolved;
    NetworkProbe::Sources sources;

    // The download and resolve lambdas capture this, so the fixture must not be copied or moved
    // once built, or they would write to the old object. The timeout defaults to production's
    // limit.
    explicit PacFixture(std::string text, double timeout = PacScript::timeLimit) : script(std::move(text)) {
        PacScript::Evaluator pac;
        pac.helper = TERVANQUIL_PAC_HELPER_BUILD;
        pac.timeout = timeout;
        pac.download = [this](std::string url, double) -> asio::awaitable<std::optional<std::string>> {
            downloaded.push_back(url);
            co_return script;
        };
        pac.resolve = [this](std::string name, double) -> asio::awaitable<std::vector<std::string>> {
            resolved.push_back(name);
            co_return addresses[name];
        };
        pac.myAddress = [] { return std::string("192.0.2.10"); };
        // This is the same millisecond count as `friday` in the helper tests.
        pac.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1710498600000)); };
        sources.pac = pac;
    }

    // wait runs proxyChoice to its end on a loop of its own, so each call is complete when it
    // returns.
    std::optional<ProxyChoice> choice(std::optional<std::string> host, std::optional<std::string> address,
                                      std::optional<std::int64_t> port, const ProxyConfiguration& proxy = pacSettings()) {
        return wait(NetworkProbe::proxyChoice(sources, proxy, std::move(host), std::move(address), port));
    }
};

TEST(PacScript, TheScriptsAnswerIsTheChoice) {
    struct Case {
        std::string script;
        std::optional<std::string> host, address;
        std::optional<std::int64_t> port;
        ProxyChoice expected;
    };
    // byURL gives its real answers only for the exact url and host it expects, and a wrong proxy
    // otherwise, so each case pins the URL the probe builds. Port 80 yields the http URL and
    // DIRECT; port 8080 or none yields https. The choice is the first entry, SOCKS5 becoming
    // SOCKS, 1080. With only the address 2001:db8::1, the url brackets it and the host is bare.
    const std::string byURL = "function FindProxyForURL(url, host) {"
                              "  if (url == 'http://www.example.com/' && host == 'www.example.com') return 'DIRECT';"
                              "  if (url == 'https://www.example.com/') return 'SOCKS5 socks.example:1080; DIRECT';"
                              "  if (url == 'https://[2001:db8::1]/' && host == '2001:db8::1') return 'HTTPS [2001:db8::2]:8443';"
                              "  return 'PROXY wrong.example:1';"
                              "}";
    const Case cases[] = {
        {"function FindProxyForURL(url, host) { return 'DIRECT'; }", "www.example.com", std::nullopt, 443,
         ProxyChoice::direct()},
        {"function FindProxyForURL(url, host) { return 'PROXY proxy.example:3128; DIRECT'; }", "www.example.com",
         "192.0.2.7", 443, ProxyChoice::proxy("HTTP", "proxy.example", 3128)},
        // The URL the script sees: scheme by port, the host before the address, no port in it.
        {byURL, "www.example.com", "192.0.2.7", 80, ProxyChoice::direct()},
        {byURL, "www.example.com", std::nullopt, 8080, ProxyChoice::proxy("SOCKS", "socks.example", 1080)},
        {byURL, "www.example.com", std::nullopt, std::nullopt, ProxyChoice::proxy("SOCKS", "socks.example", 1080)},
        {byURL, std::nullopt, "2001:db8::1", 443, ProxyChoice::proxy("HTTPS", "2001:db8::2", 8443)},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case means downloaded holds only that case's fetch.
        PacFixture pac(c.script);
        EXPECT_EQ(pac.choice(c.host, c.address, c.port), c.expected) << c.script;
        EXPECT_EQ(pac.downloaded, std::vector<std::string>{scriptURL});
    }
}

TEST(PacScript, NamesTheScriptLooksUpAreResolvedHereOnce) {
    PacFixture pac("function FindProxyForURL(url, host) {"
                   "  if (isInNet(host, '10.0.0.0', '255.0.0.0') && !isResolvable('gone.example')) return 'DIRECT';"
                   "  return 'PROXY proxy.example:8080';"
                   "}");
    pac.addresses["intranet.example"] = {"10.2.3.4"};
    EXPECT_EQ(pac.choice("intranet.example", std::nullopt, 443), ProxyChoice::direct());
    // Both names reach the resolver once each, in the order the script asked for them.
    EXPECT_EQ(pac.resolved, (std::vector<std::string>{"intranet.example", "gone.example"}));
}

TEST(PacScript, AScriptThatTriesToReachTheNetworkGetsNowhere) {
    // Every name costs a lookup the probe makes; past the bound there is no answer.
    PacFixture many("function FindProxyForURL(url, host) {"
                    "  for (var i = 0; i < 100; i++) dnsResolve('host' + i + '.example');"
                    "  return 'DIRECT';"
                    "}");
    // The 100 distinct names exceed lookupLimit, but the resolver sees exactly lookupLimit of
    // them, so lookups past the bound never reach it.
    EXPECT_EQ(many.choice("www.example.com", std::nullopt, 443), noAnswer());
    EXPECT_EQ(many.resolved.size(), PacScript::lookupLimit);

    // The engine itself has nothing that reaches out.
    for (const std::string reach : {"new XMLHttpRequest()", "fetch('http://192.0.2.1/')", "require('net')",
                                    "Duktape.modSearch('net')"}) {
        // Each reach names something the engine lacks, and the resulting failure surfaces as
        // noAnswer rather than as DIRECT.
        PacFixture pac("function FindProxyForURL(url, host) { " + reach + "; return 'DIRECT'; }");
        EXPECT_EQ(pac.choice("www.example.com", std::nullopt, 443), noAnswer()) << reach;
    }
}

TEST(PacScript, ALoopingScriptIsStoppedAtTheTimeLimit) {
    // Production gives the script the time the system's PAC interpreter has.
    EXPECT_EQ(PacScript::timeLimit, 6.0);
    // live() wires the real sources, and its pac evaluator is present only when the built helper
    // is found.
    const auto live = NetworkProbe::Sources::live();
    ASSERT_TRUE(live.pac) << "the helper built beside the tests is found";
    EXPECT_EQ(live.pac->timeout, 6.0);

    for (const std::string script : {"function FindProxyForURL(url, host) { for (;;) {} }", "for (;;) {}"}) {
        // 0.3 seconds keeps the test short. The second script loops at top level, before
        // FindProxyForURL exists, so the limit must cover loading the script too.
        PacFixture pac(script, 0.3);
        EXPECT_EQ(pac.choice("www.example.com", std::nullopt, 443), noAnswer()) << script;
    }
}

TEST(PacScript, WithoutAWorkingHelperTheAnswerIsUnknownAndNamesTheScript) {
    PacFixture missing("function FindProxyForURL(url, host) { return 'DIRECT'; }");
    // A helper path that cannot run gives the same noAnswer as a script that fails.
    missing.sources.pac->helper = "/nonexistent/tervanquil-pac";
    EXPECT_EQ(missing.choice("www.example.com", std::nullopt, 443), noAnswer());

    // Default Sources has no pac evaluator. The result is then still Unknown, and its reason must
    // contain the script URL.
    NetworkProbe::Sources none;
    const auto choice = wait(NetworkProbe::proxyChoice(none, pacSettings(), "www.example.com", std::nullopt, 443));
    ASSERT_TRUE(choice && std::holds_alternative<ProxyChoice::Unknown>(choice->value));
    EXPECT_NE(std::get<ProxyChoice::Unknown>(choice->value).reason.find(scriptURL), std::string::npos);
}

TEST(PacScript, OnlyHttpHttpsAndFileScriptsAreFetchedAndOnlySmallOnes) {
    // The URLs are an ftp scheme, a javascript scheme, a bare path and an http URL with a space.
    // None may be downloaded, and each must give noAnswer.
    for (const std::string url : {"ftp://wpad.example/proxy.pac", "javascript:alert(1)", "/etc/proxy.pac",
                                  "http://wpad.example/a b.pac"}) {
        PacFixture pac("function FindProxyForURL(url, host) { return 'DIRECT'; }");
        EXPECT_EQ(pac.choice("www.example.com", std::nullopt, 443, pacSettings(url)), noAnswer()) << url;
        EXPECT_TRUE(pac.downloaded.empty()) << url;
    }

    // The real download, of a local file.
    const TempDir directory;
    const auto small = directory.path / "proxy.pac";
    std::ofstream(small) << "function FindProxyForURL(url, host) { return 'PROXY local.example:3128'; }";
    const auto large = directory.path / "large.pac";
    // A valid script followed by 614400 filler bytes, so its size alone must explain the noAnswer
    // below.
    std::ofstream(large) << "function FindProxyForURL(url, host) { return 'DIRECT'; }\n//"
                         << std::string(600 * 1024, 'x') << "\n";
    PacFixture pac("");
    pac.sources.pac->download = PacScript::Evaluator::live()->download;
    const auto choice = [&](const std::filesystem::path& path) {
        return pac.choice("www.example.com", std::nullopt, 443, pacSettings("file://" + path.string()));
    };
    EXPECT_EQ(choice(small), ProxyChoice::proxy("HTTP", "local.example", 3128));
    EXPECT_EQ(choice(large), noAnswer());
}

TEST(PacScript, AnswerEntriesAreReadStrictly) {
    using Choices = std::vector<ProxyChoice>;
    struct Case { std::string answer; Choices expected; };
    // As read here, entries are split on semicolons and surrounding spaces are ignored. Keywords
    // match in any case, as "proxy" shows. Missing ports default to 80 for HTTP, 443 for HTTPS and
    // 1080 for SOCKS. SOCKS4 reports as SOCKS, and a bracketed IPv6 host loses its brackets. Ports
    // 0 and 70000 are both refused.
    const Case cases[] = {
        {"DIRECT", {ProxyChoice::direct()}},
        {" proxy a.example:3128 ;DIRECT ", {ProxyChoice::proxy("HTTP", "a.example", 3128), ProxyChoice::direct()}},
        {"PROXY a.example; HTTPS b.example; SOCKS c.example",
         {ProxyChoice::proxy("HTTP", "a.example", 80), ProxyChoice::proxy("HTTPS", "b.example", 443),
          ProxyChoice::proxy("SOCKS", "c.example", 1080)}},
        {"SOCKS4 [::1]:1081", {ProxyChoice::proxy("SOCKS", "::1", 1081)}},
        // Left out: unknown kinds, bad ports, extra words, bare IPv6, nothing.
        {"QUIC a.example:443; PROXY a.example:0; PROXY a.example:70000; PROXY a.example:x; DIRECT now; "
         "PROXY ::1:80; PROXY a b:1; ;",
         {}},
        {"", {}},
    };
    // Streaming the answer text identifies the failing case.
    for (const auto& c : cases) EXPECT_EQ(PacScript::parseAnswer(c.answer), c.expected) << c.answer;
}

} // namespace
} // namespace tervanquil
