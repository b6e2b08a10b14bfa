/*
 * Evaluates ConnectionFilter expressions against records built from Spec defaults, all dated
 * relative to one fixed now, so each age is a known number of seconds. The tests cover fields,
 * operators, wildcards, networks, flags, bare words, age units and number parsing. They also cover
 * the time budget that cuts costly regular expressions, for a single record and across a list
 * pass, and chains of hundreds of terms.
 */
#include "TervanquilCore/Records/ConnectionFilter.hpp"
#include "RecordsTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;
using namespace tervanquil::testing;
using F = ConnectionFilter;

namespace {

// Every evaluation gets this time, so ages never depend on the real clock.
const Date now = at(1'700'000'000);

// Designated initializers override only the fields named. age is seconds before now, and a
// negative value dates a record in the future.
struct Spec {
    std::string path = "/usr/bin/curl";
    std::int32_t pid = 100;
    bool isApple = false;
    std::optional<std::string> host = std::nullopt;
    std::optional<std::string> address = std::nullopt;
    std::optional<std::int64_t> port = std::nullopt;
    Transport transport = Transport::tcp();
    Verdict verdict = Verdict::allow;
    Reason reason = Reason::promptAnswer();
    std::int64_t age = 10;
};

// isApple is set after process() builds the identity.
ConnectionRecord record(const Spec& s) {
    ProcessIdentity p = process(s.path, s.pid);
    p.isApple = s.isApple;
    ConnectionRecord r;
    r.flow = flow(p, Destination(s.host, s.address, s.port), s.transport, now - std::chrono::seconds(s.age));
    r.verdict = s.verdict;
    r.reason = s.reason;
    return r;
}

// A TCP connection to a private address with a host name and port.
const ConnectionRecord web = record({.host = "mail.example.org", .address = "10.1.2.3", .port = 443});
// A denied UDP flow to a public address, 300 s old, no host name.
const ConnectionRecord ntp = record({.path = "/usr/sbin/ntpd", .pid = 200, .address = "11.0.0.1", .port = 123,
                                     .transport = Transport::udp(), .verdict = Verdict::deny,
                                     .reason = Reason::mode(FilterMode::Kind::ask), .age = 300});
// Another IP protocol: no address, no port, dated in the future.
const ConnectionRecord ping = record({.path = "/usr/bin/ping", .transport = Transport::other(1),
                                      .verdict = Verdict::deny, .reason = Reason::noPromptApp(), .age = -10});
// The host's ß must match "stra?e" as one character and "STRASSE" under contains; the uppercase
// address must still fall in fe80::/10. At 299 s the record is just under 5m.
const ConnectionRecord v6 = record({.path = "/Applications/Mail", .isApple = true, .host = "Stra\u00dfe.example",
                                    .address = "FE80::1", .port = 53, .transport = Transport::udp(),
                                    .reason = Reason::managedNoPrompt(), .age = 299});
const ConnectionRecord near = record({.path = "/usr/bin/mailer", .address = "10.0.7.1", .port = 1024,
                                      .reason = Reason::rule(UUID::random(), RuleOrigin::user)});

} // namespace

TEST(ConnectionFilterEvaluation, FieldsAndOperatorsOverRecords) {
    // Holding a reference is fine because every record is a namespace-scope constant.
    struct Case { std::string_view expression; const ConnectionRecord& record; bool expected; };
    // Notable expectations: ping, dated 10 s ahead, has age 0. A missing port fails every
    // comparison, even !=, while != on a missing host is true. tcp.port does not match on a UDP
    // record. Non-numbers in a list are skipped. < on text and contains or matches on numbers
    // never match. An unparsable pattern matches nothing, and bare words match case-insensitively.
    const Case cases[] = {
        {"", web, true}, {"", ping, true},
        {"denied || allowed", ping, true}, {"denied || allowed", web, true},
        // networks and wildcards
        {"ip.addr == 10.0.0.0/8", web, true}, {"ip.addr == 10.0.0.0/8", ntp, false},
        {"ip.addr == 10.0.0.0/8", ping, false}, {"ip.addr != 10.0.0.0/8", web, false},
        {"ip.addr != 10.0.0.0/8", ntp, true}, {"ip.addr != 10.0.0.0/8", ping, true},
        {"ip.addr == 10.0.*", near, true}, {"ip.addr == 10.0.*", web, false},
        {"ip.addr in {10.0.0.0/8 192.168.0.0/16}", web, true}, {"dst in {11.0.0.0/8, x}", ntp, true},
        {"ip.addr == fe80::/10", v6, true}, {"ip.addr == fe80::/10", web, false},
        {"host == *.EXAMPLE.org", web, true}, {"host == \"stra?e.example\"", v6, true},
        // results, transports, reasons
        {"result == blocked", ntp, true}, {"result == denied", ntp, true}, {"result == DENY", ntp, true},
        {"result == blocked", web, false}, {"verdict == allowed", web, true},
        {"proto == tcp", web, true}, {"proto == tcp", ntp, false}, {"proto == ip*", ping, true},
        {"proto == \"ip 1\"", ping, true}, {"reason == noapp", ping, true}, {"reason == policy", v6, true},
        {"reason == mode", ntp, true}, {"reason == rule", near, true}, {"reason == answer", web, true},
        // ages
        {"age < 5m", v6, true}, {"age < 5m", ntp, false}, {"age < 5M", web, false},
        {"age == 0", ping, true}, {"age >= 1.5", web, true}, {"age < 0.005h", web, true},
        // missing numbers and transports' ports
        {"port != 53", ping, false}, {"port == 53", ping, false}, {"port < 99999", ping, false},
        {"tcp.port != 53", v6, true}, {"tcp.port == 53", v6, false}, {"udp.port == 53", v6, true},
        {"tcp.port != 443", web, false}, {"udp.port != 443", web, true},
        {"pid in {100 abc 200}", ntp, true}, {"pid in {abc}", web, false}, {"pid != 100", web, false},
        {"port > 1024", near, false}, {"port >= 1024", near, true}, {"port <= +1.024e3", near, true},
        // operators that never match
        {"host < b", web, false}, {"port contains 4", web, false}, {"pid matches 1", web, false},
        // "!=" on missing text, empty lists
        {"host != x", ntp, true}, {"host == x", ntp, false}, {"host in {}", web, false},
        {"host != \"mail.example.org\"", web, false},
        // flags
        {"denied == no", web, true}, {"denied == no", ntp, false}, {"denied != true", web, true},
        {"denied in {}", ntp, true}, {"denied in {}", web, false}, {"denied > yes", ntp, true},
        {"app.apple", v6, true}, {"ip.private", web, true}, {"ip.private", ntp, false},
        {"ip.private", ping, false}, {"ip.v6", v6, true}, {"ip.v6", ping, false},
        // containment, regular expressions, bare words
        {"host contains MAIL", web, true}, {"host contains STRASSE", v6, true}, {"host contains \"\"", web, false},
        {"app matches \"^mail$\"", v6, true}, {"app matches \"^mail$\"", near, false},
        {"app matches \"(\"", web, false}, {"app.path matches bin/c", web, true},
        {"CURL", web, true}, {"sbin", ntp, true}, {"EXAMPLE", web, true}, {"11.0", ntp, true}, {"xyz", web, false},
        {"app.id == \"\"", web, true}, {"app.team != \"\"", web, false},
        // combinations
        {"!app.apple && !ip.private", ntp, true}, {"!app.apple && !ip.private", web, false},
        {"!(port in {53 80 443 853})", near, true}, {"!(port in {53 80 443 853})", web, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(F(c.expression).matches(c.record, now), c.expected)
            << c.expression << " on " << c.record.flow.process.path;
    }
}

TEST(ConnectionFilterEvaluation, RecordTextsAndNumbers) {
    ConnectionRecord r = web;
    r.flow.process.signingID = "curl";
    r.flow.process.teamID = "T1";
    // appID falls back to the signing ID until a bundle ID is set, which then takes over.
    EXPECT_EQ(F::string(F::Field::appID, r), "curl");
    r.flow.process.bundleID = "org.curl";
    EXPECT_EQ(F::string(F::Field::appID, r), "org.curl");
    EXPECT_EQ(F::string(F::Field::appTeam, r), "T1");
    EXPECT_EQ(F::string(F::Field::proto, ping), "IP 1");
    EXPECT_EQ(F::number(F::Field::age, ntp, now), 300);
    EXPECT_EQ(F::number(F::Field::port, ping, now), std::nullopt);

    struct Case { std::string_view text; bool isAge; std::optional<double> value; };
    // Only age values take the s, m, h and d suffixes, so 1.5h is 1.5 × 3600 = 5400 and a bare
    // number means seconds. Uppercase M, inf, nan, hex, overflow and leading spaces all give
    // std::nullopt.
    const Case cases[] = {
        {"30s", true, 30}, {"5m", true, 300}, {"1.5h", true, 5400}, {"2d", true, 172800}, {"90", true, 90},
        {"5M", true, std::nullopt}, {"5m", false, std::nullopt}, {"-2", false, -2}, {"+.5", false, 0.5},
        {"1e3", false, 1000}, {"1e", false, std::nullopt}, {"", false, std::nullopt}, {"s", true, std::nullopt},
        {"inf", false, std::nullopt}, {"nan", false, std::nullopt}, {"0x10", false, std::nullopt},
        {"1e999", false, std::nullopt}, {" 1", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(F::numeric(c.text, c.isAge), c.value) << c.text;
}

TEST(ConnectionFilterEvaluation, RunawayPatternStopsAtTheTimeLimit) {
    // Nested quantifiers backtrack exponentially on a near miss.
    const ConnectionRecord slow = record({.host = std::string(64, 'a') + "-x"});
    // 64 a's then "-x" can never fit "^(a+)+$", and the result must be false. Appending "-x" to
    // the pattern lets it succeed directly.
    EXPECT_FALSE(F("host matches \"^(a+)+$\"").matches(slow, now));
    EXPECT_TRUE(F("host matches \"^(a+)+-x$\"").matches(slow, now));
}

// A clock that moves on by a millisecond each time it is read.
F::RegexBudget tickingBudget(std::chrono::milliseconds total) {
    // Shared so every copy of the lambda advances one time point; each read adds 1 ms, so a 20 ms
    // budget lasts about 20 reads.
    auto ticks = std::make_shared<std::chrono::steady_clock::time_point>();
    return {total, [ticks] { return *ticks += std::chrono::milliseconds(1); }};
}

TEST(ConnectionFilterEvaluation, AListPassStopsACostlyPatternForTheRestOfTheList) {
    const ConnectionRecord quick = record({.host = "aaa"});
    const ConnectionRecord slow = record({.host = std::string(64, 'a') + "-x"});
    const std::vector<ConnectionRecord> list{quick, slow, quick, web, quick};
    const F filter("host matches \"^(a+)+$\" || port == 443");

    // Each record alone: the runaway search is cut short, the quick ones match.
    for (size_t i : {0u, 2u, 4u}) EXPECT_TRUE(filter.matches(list[i], now));

    // In one pass the slow record spends the budget: the term finds nothing
    // from there on, the other term still decides, and the pass says why.
    const auto pass = filter.matching(list, now, tickingBudget(std::chrono::milliseconds(20)));
    EXPECT_EQ(pass.matching, (std::vector<size_t>{0, 3}));
    EXPECT_TRUE(pass.patternTooCostly);

    // A budget the pass stays within changes nothing.
    const auto cheap = F("host matches \"^a+$\"").matching(list, now, tickingBudget(std::chrono::seconds(10)));
    EXPECT_EQ(cheap.matching, (std::vector<size_t>{0, 2, 4}));
    EXPECT_FALSE(cheap.patternTooCostly);
    // An empty filter with the default budget matches every record.
    EXPECT_EQ(F().matching(list, now).matching, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(ConnectionFilterEvaluation, FlatChainsOfAnyLengthEvaluateInOrder) {
    // Builds 300-term chains joined by a single operator. Port 299 is among the || terms but not
    // port 301; in the && chain, each "!port == i" excludes one port.
    std::string anyOf = "port == 1";
    std::string allOf = "allowed";
    for (int i = 2; i <= 300; ++i) {
        anyOf += " || port == " + std::to_string(i);
        allOf += " && !port == " + std::to_string(i);
    }
    const ConnectionRecord at299 = record({.port = 299});
    const ConnectionRecord at301 = record({.port = 301});
    EXPECT_TRUE(F(anyOf).matches(at299, now));
    EXPECT_FALSE(F(anyOf).matches(at301, now));
    EXPECT_FALSE(F(allOf).matches(at299, now));
    EXPECT_TRUE(F(allOf).matches(at301, now));
}
