/*
 * Tests the diagnostic commands info, network, path, admin, test and tls, mostly by pinning their
 * exact text against fake inputs. Commands are coroutines: outcome runs one to completion on its
 * own io_context and returns either its text or "error: " followed by the failure's message, so
 * successes and failures compare as strings. FakeFilter supplies status and history and records
 * the history limit it was sent. fakeSources answers tool calls from a table and logs each command
 * line. FakeProbes stands in for the live connection test and the TLS checks and logs their
 * arguments.
 */
#include "TervanquilApp/CLI/DiagnosticCommands.hpp"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "Network/TestTLS.hpp"
#include "RunCommand.hpp"
#include "Samples.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"

namespace tervanquil::CLI {
namespace {

using testing::FakeFilter;
using testing::runCommand;
using testing::sampleRecord;

// The text of an awaited command, or its failure's description after "error: ".
template <typename Work>
std::string outcome(Work work) {
    asio::io_context context;
    std::string text;
    // The handler receives either an exception or the result. Rethrowing is how the message of a
    // std::exception is read; exceptions of other types are not caught here.
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr failure, std::string result) {
        if (!failure) {
            text = std::move(result);
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            text = std::string("error: ") + error.what();
        }
    });
    // run returns once the coroutine and its handler have finished, so text has been set by the
    // time it is returned.
    context.run();
    return text;
}

// Gives a test its own temporary directory, which is deleted together with everything written into
// it when the Scratch is destroyed.
class Scratch {
public:
    Scratch() {
        // mkdtemp rewrites the trailing X's in place to make a unique name, so the pattern must be
        // a writable array, not a string literal.
        char pattern[] = "/tmp/cli-diagnostics-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A baseline that tests change one field at a time. Its values appear verbatim in the pinned info
// text, for example 42.7 shows as "42 s after boot".
FilterStatus sampleStatus() {
    FilterStatus status;
    status.extensionVersion = "1.4.2 (37)";
    status.mode = FilterMode::ask();
    status.ruleCount = 12;
    status.managedRuleCount = 3;
    status.flowsDecided = 1042;
    status.flowsPending = 1;
    status.startedAfterBoot = 42.7;
    return status;
}

TEST(DiagnosticInfo, SinceBootTruncatesAndSwitchesToMinutesAtTen) {
    // Seconds are truncated, not rounded: 42.7 gives 42 and 3599 gives 59 min. At 600 the text
    // switches to minutes and adds the explanation of a late start.
    const std::pair<double, std::string> cases[] = {
        {42.7, "42 s after boot"},
        {599, "599 s after boot"},
        {600, "10 min after boot (started later than the boot: by hand, or restarted, e.g. by an upgrade)"},
        {3599, "59 min after boot (started later than the boot: by hand, or restarted, e.g. by an upgrade)"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(sinceBoot(seconds), text) << seconds;
}

TEST(DiagnosticInfo, LinesPinnedForAnUnmanagedAndAManagedComputer) {
    // An empty ManagedPolicy gives the unmanaged wording. The text has no trailing newline and no
    // warning lines.
    EXPECT_EQ(infoText(sampleStatus(), ManagedPolicy()),
              "Tervanquil network filter, build 1.4.2 (37)\n"
              "Mode:            ask\n"
              "Policy:          none (unmanaged)\n"
              "App visible:     yes\n"
              "Rules:           12 (3 managed)\n"
              "Connections:     1042 decided, 1 waiting\n"
              "Unlock:          not available\n"
              "Filter started:  42 s after boot\n"
              "Firewall marks:  0xff000000 of packet and connection marks are the filter's; the rest are left as found");

    auto managed = sampleStatus();
    // The date given to allowEverything does not show in the Mode line: only the mode's name and
    // the locked note appear.
    managed.mode = FilterMode::allowEverything(Date(std::chrono::seconds(1767225600)));
    managed.modeLocked = true;
    managed.managedPolicy = true;
    managed.endUserVisible = false;
    managed.unlockAvailable = true;
    managed.startedAfterBoot.reset();
    managed.flowsDroppedUnasked = 4021;
    managed.warnings = {"Rules are not being saved and will be lost when the filter restarts: disk full",
                        "The history is not being written: 3 records lost"};
    ManagedPolicy policy;
    policy.warnings = {"StartMode \"sometimes\" ignored", "ManagedRules[2] ignored"};
    // With the policy managed, the mode locked, the app hidden, unlock available and no start
    // time, each line takes its managed wording. The filter's warnings come first, then the
    // policy's, each on its own line in order.
    EXPECT_EQ(infoText(managed, policy),
              "Tervanquil network filter, build 1.4.2 (37)\n"
              "Mode:            allowEverything (set by your organisation)\n"
              "Policy:          managed by your organisation\n"
              "App visible:     no (hidden by policy)\n"
              "Rules:           12 (3 managed)\n"
              "Connections:     1042 decided, 1 waiting, 4021 packets of new connections dropped unasked\n"
              "Unlock:          available (unlock-challenge)\n"
              "Filter started:  unknown\n"
              "Firewall marks:  0xff000000 of packet and connection marks are the filter's; the rest are left as found\n"
              "Warning:         Rules are not being saved and will be lost when the filter restarts: disk full\n"
              "Warning:         The history is not being written: 3 records lost\n"
              "Policy warning:  StartMode \"sometimes\" ignored\n"
              "Policy warning:  ManagedRules[2] ignored");
}

// The line keeps its own words whatever was dropped, with nothing waiting
// too; the dropped packets follow, one packet as one.
TEST(DiagnosticInfo, PacketsDroppedUnaskedFollowTheConnectionsLine) {
    struct Case {
        std::int64_t pending;
        std::int64_t dropped;
        std::string line;
    };
    // The waiting count is shown even when it is 0. The dropped clause appears only when dropped
    // is above zero, and it is singular for exactly 1.
    const Case cases[] = {
        {1, 0, "Connections:     1042 decided, 1 waiting"},
        {0, 0, "Connections:     1042 decided, 0 waiting"},
        {0, 1, "Connections:     1042 decided, 0 waiting, 1 packet of a new connection dropped unasked"},
        {3, 4021, "Connections:     1042 decided, 3 waiting, 4021 packets of new connections dropped unasked"},
    };
    for (const auto& c : cases) {
        auto status = sampleStatus();
        status.flowsPending = c.pending;
        status.flowsDroppedUnasked = c.dropped;
        const std::string text = infoText(status, ManagedPolicy());
        // The line is searched for between two newlines, so the shorter form cannot match as a
        // prefix of the longer form that carries the dropped clause.
        EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << text;
    }
}

TEST(DiagnosticInfo, UnlockShowsTheTimeOfDayAndTheProfileIsReadFromItsFile) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto status = sampleStatus();
    // 10 h 30 min after the shared base instant, the unlock line shows the time of day only, with
    // no date.
    status.unlockedUntil = Date(std::chrono::seconds(1767225600 + 10 * 3600 + 30 * 60));
    EXPECT_NE(infoText(status, ManagedPolicy()).find("\nUnlock:          active until 10:30:00\n"), std::string::npos);

    Scratch scratch;
    // The profile holds one key with a value the policy does not accept. info reads the file at
    // the given path, and the warning it yields ends the text.
    const auto profile = scratch.path() / "profile.plist";
    std::ofstream(profile) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>StartMode</key><string>sometimes</string></dict></plist>
)";
    ::chmod(profile.c_str(), 0644);
    FakeFilter filter;
    filter.statusValue = sampleStatus();
    // info takes the profile path as an argument, so the test can point it at a scratch file
    // instead of the computer's own profile.
    const auto text = outcome(info(filter, profile.string()));
    EXPECT_TRUE(text.ends_with("are left as found\nPolicy warning:  StartMode \"sometimes\" ignored")) << text;
    // A computer without a profile shows no warning.
    EXPECT_TRUE(outcome(info(filter, (scratch.path() / "none.plist").string())).ends_with("are left as found"));
}

// grade defaults to empty for entries that have no filter grade, as the VPN entries below.
NetworkConfiguration configuration(std::string id, std::string name, NetworkConfiguration::Kind kind, bool enabled,
                                   std::optional<std::string> provider, std::optional<std::int64_t> grade = {}) {
    NetworkConfiguration c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.kind = kind;
    c.enabled = enabled;
    c.provider = std::move(provider);
    c.filterGrade = grade;
    return c;
}

TEST(DiagnosticNetwork, SectionsPinnedOnAFullAndAnEmptySetup) {
    using Kind = NetworkConfiguration::Kind;
    NetworkSetup setup;
    auto& inventory = setup.inventory;
    // Grade 1 is labelled firewall, grade 2 inspector and grade 3 filter. A missing provider still
    // leaves the space after the brackets.
    inventory.configurations = {
        configuration("netfilter:ip/filter/TERVANQUIL-OUTPUT", "Tervanquil network filter (ip filter TERVANQUIL-OUTPUT)",
                      Kind::contentFilter, true, "queue 7310", 1),
        configuration("netfilter:ip/mangle/PREROUTING", "ip mangle PREROUTING", Kind::contentFilter, true,
                      "transparent proxy", 2),
        configuration("other", "odd hook", Kind::contentFilter, false, std::nullopt, 3),
        configuration("0b9d3c2e-1f4a-4b5c-8d7e-6f5a4b3c2d1e", "Office VPN", Kind::vpn, true, "NetworkManager VPN"),
        configuration("link:tun0", "tun0", Kind::vpn, false, "tun device"),
    };
    inventory.configurations[3].vpnServer = "vpn.example";
    VPNService office;
    // The service id is in upper case and the configuration id in lower case, yet the report shows
    // the VPN as Connected, so ids match regardless of case.
    office.id = "0B9D3C2E-1F4A-4B5C-8D7E-6F5A4B3C2D1E";
    office.state = "Connected";
    inventory.vpns = {office};
    SystemExtensionInfo filterUnit;
    filterUnit.category = "network_extension";
    filterUnit.teamID = "-";
    filterUnit.name = "Tervanquil network filter";
    filterUnit.bundleID = "tervanquil-filter.service";
    filterUnit.state = "active running";
    // This entry differs only in state, and the pinned report leaves it out.
    auto stale = filterUnit;
    stale.state = "terminated waiting to uninstall on reboot";
    inventory.extensions = {filterUnit, stale};
    inventory.proxy.pacURL = "http://wpad.example/proxy.pac";
    inventory.proxy.https = ProxyServer{"proxy.example", 3128};
    DNSResolver global;
    global.number = 1;
    global.nameservers = {"9.9.9.9"};
    DNSResolver link;
    link.number = 2;
    link.domain = "corp.example";
    link.nameservers = {"10.8.0.1", "10.8.0.2"};
    link.interface = "tun0";
    // The scoped copy and the mdns copy are both absent from the pinned report; only the plain
    // global and link resolvers are listed.
    DNSResolver scoped = link;
    scoped.scoped = true;
    DNSResolver mdns = global;
    mdns.options = {"mdns"};
    inventory.dns = {global, link, scoped, mdns};
    setup.notes = {"nft could not be run on this computer, so packet-filter hooks of nftables are not shown."};

    // A resolver without a domain is shown as "default", and an interface adds "via". The notes
    // close the report, each after "Note: ".
    EXPECT_EQ(networkReport(setup),
              "Content filters (firewalls run before inspectors):\n"
              "  Tervanquil network filter (ip filter TERVANQUIL-OUTPUT) [firewall, on] queue 7310\n"
              "  ip mangle PREROUTING [inspector, on] transparent proxy\n"
              "  odd hook [filter, off] \n"
              "VPN:\n"
              "  Office VPN [Connected] NetworkManager VPN vpn.example\n"
              "  tun0 [off] tun device \n"
              "Network services:\n"
              "  Tervanquil network filter (tervanquil-filter.service) [active running]\n"
              "Proxy: PAC http://wpad.example/proxy.pac, secure proxy.example:3128\n"
              "DNS resolvers:\n"
              "  #1 default -> 9.9.9.9\n"
              "  #2 corp.example -> 10.8.0.1, 10.8.0.2 via tun0\n"
              "Note: nft could not be run on this computer, so packet-filter hooks of nftables are not shown.");

    // An empty setup keeps every section heading, reports a direct connection for the proxy, and
    // ends without a trailing newline.
    EXPECT_EQ(networkReport(NetworkSetup{}),
              "Content filters (firewalls run before inspectors):\n"
              "VPN:\n"
              "Network services:\n"
              "Proxy: none, connections go direct\n"
              "DNS resolvers:");
}

// Tools answered from a table; any other is missing.
NetworkProbe::Sources fakeSources(std::map<std::string, std::string> answers, std::vector<std::string>& asked) {
    // The key is the tool followed by each argument after a space. A tool missing from the table
    // answers nullopt, which stands for a tool that is not there. The timeout argument is ignored.
    // asked is captured by reference, so the caller's vector must outlive the sources.
    NetworkProbe::Sources sources;
    sources.root = "/nonexistent-root";
    sources.run = [answers, &asked](std::string tool, std::vector<std::string> arguments,
                                    double) -> asio::awaitable<std::optional<std::string>> {
        for (const auto& argument : arguments) tool += " " + argument;
        asked.push_back(tool);
        const auto found = answers.find(tool);
        if (found == answers.end()) co_return std::nullopt;
        co_return found->second;
    };
    return sources;
}

// An ordinary user may not list the packet filters: the command says so
// and names Tervanquil's own filter from its status when the filter answers.
TEST(DiagnosticNetwork, AnOrdinaryUserSeesTheOwnFilterAndWhatNeedsRoot) {
    std::vector<std::string> asked;
    auto sources = fakeSources({}, asked);
    // Without privileges and with no tool answering, the report names the filter's own entry, says
    // that root is needed, and mentions neither nft nor iptables.
    sources.privileged = false;
    FakeFilter filter;
    filter.statusValue.extensionVersion = "1.4 (120)";
    asio::io_context context;
    std::optional<NetworkSetup> setup;
    // The handler ignores a failure, so a failed run leaves setup empty and the ASSERT stops the
    // test.
    asio::co_spawn(context, network(filter, sources), [&](std::exception_ptr failure, NetworkSetup result) {
        if (!failure) setup = std::move(result);
    });
    context.run();
    ASSERT_TRUE(setup);
    const auto text = networkReport(*setup);
    EXPECT_TRUE(text.starts_with("Content filters (firewalls run before inspectors):\n"
                                 "  Tervanquil network filter [firewall, on] com.kestrelmoor.tervanquil\n"
                                 "  (listing the other packet filters needs root: tervanquil --cli network run as root "
                                 "(for example with sudo) shows them)\n"
                                 "VPN:\n"))
        << text;
    EXPECT_EQ(text.find("nft"), std::string::npos) << text;
    EXPECT_EQ(text.find("iptables"), std::string::npos) << text;
}

TEST(DiagnosticPath, PicksTheNewestOrTheNewestMatchIgnoringCase) {
    const Date day(std::chrono::seconds(1767225600));
    auto old = sampleRecord("updates.example.org", day);
    auto middle = sampleRecord("Mail.Example.com", day);
    middle.flow.process.path = "/usr/bin/thunderbird";
    auto newest = sampleRecord("cdn.example.net", day);
    auto bare = sampleRecord("x", day);
    // With no host, this record can only match on its address.
    bare.flow.destination = Destination(std::nullopt, "198.51.100.9", 53);
    // As the filter sends its history: newest first.
    const std::vector<ConnectionRecord> records{newest, bare, middle, old};

    struct Case { std::optional<std::string> search; std::optional<ConnectionRecord> expected; };
    // The search ignores case and looks for a substring in the host, the program path, or the
    // address when there is no host. Because the history lists newest first, the first match wins:
    // "EXAMPLE" matches three records and picks the newest. No search picks the first record.
    const Case cases[] = {
        {std::nullopt, newest},                // the latest connection, as the usage text says
        {"EXAMPLE", newest},                   // the newest of the three that match
        {"example.org", old},
        {"mail.example", middle},
        {"THUNDER", middle},                   // the program's name
        {"51.100", bare},                      // the address when there is no host
        {"nowhere", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pickRecord(records, c.search), c.expected) << c.search.value_or("(none)");
    EXPECT_EQ(pickRecord({}, std::nullopt), std::nullopt);
}

TEST(DiagnosticPath, StagesJoinedAndFailuresWorded) {
    PathStage app;
    app.title = "curl";
    app.lines = {"asks for example.com", "port 443"};
    PathStage empty;
    empty.title = "Content filters";
    // Each stage is its title followed by its lines indented four spaces. Stages are joined by a
    // line holding "  |". A stage without lines leaves an empty line, and the text has no trailing
    // newline.
    EXPECT_EQ(pathText({app, empty, app}),
              "curl\n    asks for example.com\n    port 443\n  |\nContent filters\n\n  |\n"
              "curl\n    asks for example.com\n    port 443");

    std::vector<std::string> asked;
    const auto sources = fakeSources({}, asked);
    FakeFilter filter;
    EXPECT_EQ(outcome(path(filter, std::nullopt, sources)), "error: no matching connection in the history");
    // path asks the filter for 500 history records.
    EXPECT_EQ(filter.sentLimit, 500);
    filter.historyValue = {sampleRecord("example.com", Date(std::chrono::seconds(1767225600)))};
    EXPECT_EQ(outcome(path(filter, "nothing-like-it", sources)), "error: no matching connection in the history");
    // No tool was run for either failure, so the network is probed only after a record has
    // matched.
    EXPECT_TRUE(asked.empty()) << "the network was probed for nothing";
}

TEST(DiagnosticPath, RouteOnlyForAnAddressAndTheProxyFromTheSettings) {
    std::vector<std::string> asked;
    const auto sources = fakeSources(
        {{"ip -j route get 192.0.2.7",
          R"([{"dst":"192.0.2.7","gateway":"10.0.0.1","dev":"eth0","prefsrc":"10.0.0.2","flags":[],"uid":0,"cache":[]}])"}},
        asked);
    FakeFilter filter;
    auto record = sampleRecord("example.com", Date(std::chrono::seconds(1767225600)));
    filter.historyValue = {record};
    // The sample record's destination address is the one the route table answers, and the gateway
    // and device from the JSON reach the output.
    const auto withAddress = outcome(path(filter, std::nullopt, sources));
    EXPECT_NE(std::find(asked.begin(), asked.end(), "ip -j route get 192.0.2.7"), asked.end());
    // The route the tool named reaches the route stage.
    EXPECT_NE(withAddress.find("eth0"), std::string::npos) << withAddress;
    EXPECT_NE(withAddress.find("10.0.0.1"), std::string::npos) << withAddress;

    asked.clear();
    // With a host and no address, path still succeeds but asks for no route.
    record.flow.destination = Destination(std::string("example.com"), std::nullopt, 443);
    filter.historyValue = {record};
    const auto withoutAddress = outcome(path(filter, "example", sources));
    EXPECT_FALSE(withoutAddress.starts_with("error:")) << withoutAddress;
    for (const auto& line : asked) EXPECT_FALSE(line.starts_with("ip -j route")) << line;
}

// The filter hides the history from a user who is not an administrator:
// that is said, rather than that nothing matched.
TEST(DiagnosticPath, AHiddenHistoryIsSaidToBeHidden) {
    std::vector<std::string> asked;
    const auto sources = fakeSources({}, asked);
    FakeFilter filter;
    filter.statusValue.historyAllowed = false;
    // When the history is hidden, the message says so instead of reporting that nothing matched.
    EXPECT_EQ(outcome(path(filter, std::nullopt, sources)),
              "error: the filter shows its history to administrators only: tervanquil --cli path run as root "
              "(for example with sudo) or by an administrator explains a connection");
    filter.statusValue.historyAllowed = true;
    EXPECT_EQ(outcome(path(filter, std::nullopt, sources)), "error: no matching connection in the history");
}

TEST(DiagnosticAdmin, TheInstalledAdminFolderOrTheFailure) {
    Scratch scratch;
    // Without an install location admin throws. With a location that lacks an Admin folder it
    // throws the "no admin files" message; once the folder exists it returns that folder's path.
    EXPECT_THROW(admin(std::nullopt), FilterAccess::XPCError);
    try {
        admin(scratch.path());
        ADD_FAILURE() << "no Admin folder, yet a path";
    } catch (const FilterAccess::XPCError& error) {
        EXPECT_STREQ(error.what(), "this build has no admin files");
    }
    std::filesystem::create_directories(scratch.path() / "Admin");
    EXPECT_EQ(admin(scratch.path()), (scratch.path() / "Admin").string());
}

// A live test and TLS checks as a test sets them up, remembering what they
// were asked.
struct FakeProbes {
    LiveTest answer;
    std::vector<TLSProbe::Result> results;
    std::vector<std::tuple<std::string, std::int64_t, double>> tested;
    std::vector<std::vector<std::string>> checked;

    // Both lambdas capture this, so a FakeProbes must outlive the probes it returns. The live test
    // echoes the requested host and port into the canned answer, and the TLS check returns the
    // same results whatever sites it is given.
    LiveProbes probes() {
        return {
            [this](const std::string& host, std::int64_t port, double timeout) {
                tested.emplace_back(host, port, timeout);
                auto test = answer;
                test.host = host;
                test.port = port;
                return test;
            },
            [this](const std::vector<std::string>& sites) {
                checked.push_back(sites);
                return results;
            },
        };
    }
};

// A filter that cannot be reached.
struct UnreachableFilter : FakeFilter {
    // The unreachable co_return makes this a coroutine, so the throw happens when the caller
    // awaits the history rather than when history is called.
    asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t) override {
        throw FilterAccess::XPCError("The connection to the filter was interrupted.");
        co_return std::vector<ConnectionRecord>{};
    }
};

using Outcome = LiveTest::Step::Outcome;

TEST(DiagnosticTest, PortFromTheSecondArgumentWhenItIsAWholeNumber) {
    // A leading "+" is accepted, while words and decimals fall back to 443. Each run uses a 6 s
    // timeout and a history limit of 500.
    const std::pair<Arguments, std::int64_t> cases[] = {
        {{"example.com"}, 443},
        {{"example.com", "8080"}, 8080},
        {{"example.com", "+22"}, 22},
        {{"example.com", "http"}, 443},
        {{"example.com", "80.5"}, 443},
    };
    for (const auto& [arguments, port] : cases) {
        FakeProbes fake;
        FakeFilter filter;
        outcome(test(filter, arguments, fake.probes()));
        ASSERT_EQ(fake.tested.size(), 1u);
        EXPECT_EQ(fake.tested[0], std::make_tuple(std::string("example.com"), port, 6.0)) << arguments.back();
        EXPECT_EQ(filter.sentLimit, 500);
    }
    // A port no connection can use is a mistyped command: nothing is tried
    // and no network diagnosis blames a firewall for it.
    for (const char* port : {"70000", "0", "-1"}) {
        FakeProbes fake;
        FakeFilter filter;
        EXPECT_EQ(outcome(test(filter, {"example.com", port}, fake.probes())),
                  "error: usage: test <host> [port]: the port must be a number from 1 to 65535")
            << port;
        EXPECT_TRUE(fake.tested.empty()) << port;
    }
}

TEST(DiagnosticTest, TheLiveTestWithTheFiltersPartOrWithoutIt) {
    FakeProbes fake;
    fake.answer.steps = {
        {"DNS", Outcome::ok, "192.0.2.7", 12},
        {"Connection", Outcome::ok, "TCP port 443 opened", 31},
        {"TLS", Outcome::ok, "trusted: example.com > Example CA > Example Root", std::nullopt},
    };
    // The outcome label is padded to eight characters. The duration is shown in ms when a step has
    // one and left out when it is nullopt.
    const std::string steps = "Test of example.com:443\n"
                              "ok      DNS: 192.0.2.7 (12 ms)\n"
                              "ok      Connection: TCP port 443 opened (31 ms)\n"
                              "ok      TLS: trusted: example.com > Example CA > Example Root";

    FakeFilter filter;
    const Date when(std::chrono::seconds(1767225600));
    auto denied = sampleRecord("example.com", when);
    denied.verdict = Verdict::deny;
    filter.historyValue = {sampleRecord("other.example", when), denied};
    const std::string filterDetail =
        "curl was denied (" + summary(denied.reason) + ") on " + formatLocalDateTime(when);
    // Of the two records, the denied one for the tested host adds a failed Filter step and ends
    // the text with the blocking conclusion, even though every network step passed.
    EXPECT_EQ(outcome(test(filter, {"example.com"}, fake.probes())),
              steps + "\nFAILED  Filter: " + filterDetail + "\n\nTervanquil blocked this destination: " + filterDetail +
                  ". Change the rule if it should be reachable.");

    // A filter that cannot be asked costs the test only its part.
    UnreachableFilter unreachable;
    EXPECT_EQ(outcome(test(unreachable, {"example.com"}, fake.probes())),
              steps + "\n\nexample.com:443 is reachable from this computer.");
}

TEST(DiagnosticTLS, EachSiteWithItsVerdictAndChainAndTheDefaultSitesWithoutAny) {
    FakeProbes fake;
    fake.results = {
        {TLSCheck{"intranet.example", {{"intranet.example", "A"}, {"Proxy CA", "B"}, {"Proxy Root", "C"}}, true, {}},
         TLSInspection::Verdict{TLSInspection::ReSigned{"Proxy Root", "Proxy CA"}}},
        {TLSCheck{"down.example", {}, false, "Connection refused"},
         TLSInspection::Verdict{TLSInspection::Failed{"Connection refused"}}},
    };
    // Each chain link is the first name of a certificate pair. A failed check prints "no answer"
    // with its reason and no chain line.
    EXPECT_EQ(outcome(tls({"intranet.example", "down.example"}, fake.probes())),
              "intranet.example: re-signed: issued by Proxy CA, root Proxy Root was installed on this computer\n"
              "    chain: intranet.example > Proxy CA > Proxy Root\n"
              "down.example: no answer: Connection refused");
    // An empty site list checks a default list of four sites instead.
    outcome(tls({}, fake.probes()));
    ASSERT_EQ(fake.checked.size(), 2u);
    EXPECT_EQ(fake.checked[0], (std::vector<std::string>{"intranet.example", "down.example"}));
    EXPECT_EQ(fake.checked[1], (std::vector<std::string>{"www.debian.org", "www.google.com", "www.kernel.org",
                                                         "www.wikipedia.org"}));
}

// A server's certificate names are whatever their maker wrote.
TEST(DiagnosticTLS, CertificateNamesCannotDriveTheTerminalOrForgeALine) {
    FakeProbes fake;
    const std::string hostile = "\x1B]0;pwned\x07\x1B[2J\x1B[32mtrusted\nwww.bank.example: normal";
    fake.results = {{TLSCheck{"site.example", {{hostile, "A"}, {"Root\u202Egnp.exe", "B"}}, true, {}},
                     TLSInspection::Verdict{TLSInspection::Untrusted{}}}};
    EXPECT_EQ(outcome(tls({"site.example"}, fake.probes())),
              "site.example: " + TLSInspection::Verdict{TLSInspection::Untrusted{}}.text() +
                  "\n    chain: \\u{001B}]0;pwned\\u{0007}\\u{001B}[2J\\u{001B}[32mtrusted\\nwww.bank.example: normal > "
                  "Root\\u{202E}gnp.exe");
}

TEST(DiagnosticDispatch, TheDiagnosticWordsReachTheirCommands) {
    FakeFilter filter;
    filter.statusValue = sampleStatus();
    const auto info = runCommand({"info"}, filter);
    ASSERT_TRUE(info.succeeded) << info.text;
    EXPECT_TRUE(info.text.starts_with("Tervanquil network filter, build 1.4.2 (37)\n")) << info.text;

    // The test program has no installed data beside it.
    const auto admin = runCommand({"admin"}, filter);
    EXPECT_FALSE(admin.succeeded);
    EXPECT_EQ(admin.text, "this build has no admin files");

    // The live probes themselves, on a port of this computer that refuses.
    testing::RefusingPort refusing;
    const auto port = std::to_string(refusing.port);
    // A refused connection makes the Connection step fail, yet the command itself succeeds,
    // because the report is its result.
    const auto tested = runCommand({"test", "127.0.0.1", port}, filter);
    ASSERT_TRUE(tested.succeeded) << tested.text;
    EXPECT_TRUE(tested.text.starts_with("Test of 127.0.0.1:" + port + "\nok      DNS: 127.0.0.1 (")) << tested.text;
    EXPECT_NE(tested.text.find("\nFAILED  Connection: Connection refused ("), std::string::npos) << tested.text;
    // A site may carry its port after a colon.
    const auto checked = runCommand({"tls", "localhost:" + port}, filter);
    ASSERT_TRUE(checked.succeeded) << checked.text;
    EXPECT_EQ(checked.text, "localhost:" + port + ": no answer: Connection refused");
}

} // namespace
} // namespace tervanquil::CLI
