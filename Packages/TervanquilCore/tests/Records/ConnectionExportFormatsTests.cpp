/*
 * Builds ConnectionExport rows from three fixed connection records and checks each derived field,
 * the CSV and JSON encodings byte for byte against fixture files, and that python3's csv and json
 * modules read the written files back. The helpers feed every test: record wraps a process,
 * destination and transport in a Flow, records supplies the three cases, rows turns them into rows
 * in a time zone, and stages and summary add the optional path and network parts. runPython writes
 * a script to its own temporary file and passes the data file's path as its argument. Its standard
 * error goes into the output it returns, so the tests expect exactly "ok\n".
 */
#include "TervanquilCore/Records/ConnectionExport.hpp"

#include "TervanquilCore/Network/PathBuilder.hpp"

#include "CommandOutput.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tervanquil {
namespace {

// Every record shares this instant, so the time cells stay stable against the fixtures; in Vienna
// in winter 08:15Z becomes 09:15+01:00.
const Date kWhen = *parseISODate("2025-01-31T08:15:00Z");
// Parsed from lowercase hex, yet the rows are expected to carry it in uppercase ("…002A").
const UUID kRuleID = *UUID::parse("00000000-0000-4000-8000-00000000002a");

// Read in binary mode so the mark bytes and CRLF line ends compare exactly; a file that cannot be
// opened reads as empty, and the comparison then fails.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TERVANQUIL_TEST_FIXTURES) + "/exports/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each call draws a fresh random flow ID, and the outputs still equal the fixtures, so that ID
// never appears in the exported bytes; wouldBe defaults to empty.
ConnectionRecord record(ProcessIdentity process, Destination destination, Transport transport, Verdict verdict,
                        Reason reason, std::optional<Verdict> wouldBe = {}) {
    return {Flow{UUID::random(), kWhen, std::move(process), std::move(destination), transport}, verdict, reason,
            wouldBe};
}

// Three records that between them reach every rule of the row and cell
// encoding: an Apple-signed tool allowed by a user rule, a process whose
// texts need the formula guard and quoting, denied in ask mode over an
// unusual protocol without a port, and a record without host or address.
std::vector<ConnectionRecord> records() {
    // The process fields run pid, path, bundle identifier, signing ID, team ID, Apple flag. In the
    // second record the file name "-rm" and the signing ID "=cmd,x" begin with formula characters,
    // and the quoted "tool" forces CSV quoting.
    return {
        record({311, "/usr/bin/curl", std::nullopt, "com.apple.curl", std::nullopt, true},
               Destination("API.Example.com.", "2001:DB8::1", 443), Transport::tcp(), Verdict::allow,
               Reason::rule(kRuleID, RuleOrigin::user)),
        record({4242, "/opt/tools/-rm", "org.example.\"tool\"", "=cmd,x", "T3AM000001", false},
               Destination("tunnel.example.net", "192.0.2.7", std::nullopt), Transport::other(47), Verdict::deny,
               Reason::mode(FilterMode::Kind::ask), Verdict::allow),
        record({7, "", "org.example.daemon", std::nullopt, std::nullopt, false}, Destination(), Transport::udp(),
               Verdict::allow, Reason::promptTimeout()),
    };
}

// The empty "Name lookup" stage gives "Name lookup: " with nothing after the colon, so the joined
// path has two spaces before the next " > ".
std::vector<PathStage> stages() {
    return {
        {"app", "App", {"curl", "signed by the system"}, PathStage::Tone::normal, PathStage::Status::ok},
        {"dns", "Name lookup", {}, PathStage::Tone::normal, PathStage::Status::ok},
        {"route", "Route", {"en0 via 10.0.0.1"}, PathStage::Tone::normal, PathStage::Status::ok},
    };
}

// Fresh records on every call; stages are attached to every row or to none.
std::vector<ConnectionExport::Row> rows(bool withStages, const TimeZone& zone = {"Europe/Vienna"}) {
    std::vector<ConnectionExport::Row> out;
    for (const auto& r : records()) {
        out.emplace_back(r, withStages ? std::optional(stages()) : std::nullopt, zone);
    }
    return out;
}

// Only content filters, proxy and DNS resolvers are filled; the JSON read-back still expects
// systemExtensions and vpns keys, left empty here.
NetworkSummary summary() {
    NetworkSummary s;
    s.contentFilters.push_back({"Tervanquil", {{"type", "firewall"}, {"enabled", "yes"}, {"provider", "com.x"}}});
    s.proxy["pac"] = "https://proxy.example.org/proxy.pac";
    s.dnsResolvers.push_back(
        {"#1", {{"domain", "default"}, {"servers", "10.20.0.53"}, {"interface", "en0"}, {"scoped", "no"}}});
    return s;
}

std::string runPython(const std::string& script, const std::filesystem::path& file) {
    testing::TemporaryFile scriptFile(file.filename().string() + ".py", script);
    auto output = testing::commandOutput(testing::tool(TERVANQUIL_PYTHON3, "python3") + " " + scriptFile.string() + " " +
                                         file.string());
    return output;
}

// The host loses its trailing dot and is lowercased, the IPv6 address is lowercased, and app is
// the path's last component.
TEST(ConnectionExportRow, DerivesEveryField) {
    auto all = rows(false);
    const auto& apple = all[0];
    EXPECT_EQ(apple.timeUTC, "2025-01-31T08:15:00Z");
    EXPECT_EQ(apple.timeLocal, "2025-01-31T09:15:00+01:00");
    EXPECT_EQ(apple.app, "curl");
    EXPECT_EQ(apple.appIdentifier, "");
    EXPECT_EQ(apple.signingID, "com.apple.curl");
    EXPECT_TRUE(apple.appleSigned);
    EXPECT_EQ(apple.destinationHost, "api.example.com");
    EXPECT_EQ(apple.destinationAddress, "2001:db8::1");
    EXPECT_EQ(apple.port, 443);
    EXPECT_EQ(apple.transport, "TCP");
    EXPECT_EQ(apple.result, "allowed");
    EXPECT_EQ(apple.wouldBe, "");
    EXPECT_EQ(apple.reason, "Your rule");
    EXPECT_EQ(apple.reasonKind, "rule");
    EXPECT_EQ(apple.ruleID, "00000000-0000-4000-8000-00000000002A");
    EXPECT_EQ(apple.ruleOrigin, "user");
    EXPECT_FALSE(apple.path.has_value());
    EXPECT_FALSE(apple.pathStages.has_value());

    // Transport::other(47) is rendered "IP 47"; with no port given, port stays unset rather than
    // zero.
    const auto& odd = all[1];
    EXPECT_EQ(odd.transport, "IP 47");
    EXPECT_EQ(odd.result, "denied");
    EXPECT_EQ(odd.wouldBe, "allowed");
    EXPECT_EQ(odd.reasonKind, "mode:ask");
    EXPECT_EQ(odd.ruleID, "");
    EXPECT_EQ(odd.ruleOrigin, "");
    EXPECT_FALSE(odd.port.has_value());

    EXPECT_EQ(all[2].app, "org.example.daemon"); // no path: the bundle identifier
    EXPECT_EQ(all[2].reasonKind, "timeout");
}

TEST(ConnectionExportRow, ReasonKindsAndTimeZones) {
    // Each reason is paired with the reasonKind text it must give; ask mode shows as "mode:" plus
    // the mode name.
    const std::pair<Reason, const char*> kinds[] = {
        {Reason::mode(FilterMode::Kind::blockList), "mode:blockList"},
        {Reason::promptAnswer(), "answer"},
        {Reason::noPromptApp(), "no-app"},
        {Reason::unlocked(), "unlocked"},
        {Reason::lifeline(), "lifeline"},
        {Reason::managedNoPrompt(), "policy"},
    };
    for (const auto& [reason, kind] : kinds) {
        auto r = record({1, "/bin/x", {}, {}, {}, false}, Destination(), Transport::tcp(), Verdict::allow, reason);
        EXPECT_EQ(ConnectionExport::Row(r, std::nullopt, {}).reasonKind, kind);
    }

    auto r = records()[0];
    // Reykjavik has no offset and is written with Z, like UTC, while Kolkata shows a half-hour
    // offset.
    const std::pair<const char*, const char*> zones[] = {
        {"UTC", "2025-01-31T08:15:00Z"},
        {"Atlantic/Reykjavik", "2025-01-31T08:15:00Z"},
        {"Asia/Kolkata", "2025-01-31T13:45:00+05:30"},
        {"America/New_York", "2025-01-31T03:15:00-05:00"},
    };
    for (const auto& [zone, local] : zones) {
        EXPECT_EQ(ConnectionExport::Row(r, std::nullopt, {zone}).timeLocal, local) << zone;
    }
}

TEST(ConnectionExportRow, PathFromStages) {
    auto row = rows(true)[0];
    // Stages are joined by " > ", and each is its label, a colon, a space and its lines joined by
    // "; ".
    EXPECT_EQ(row.path, "App: curl; signed by the system > Name lookup:  > Route: en0 via 10.0.0.1");
    ASSERT_TRUE(row.pathStages.has_value());
    EXPECT_EQ(row.pathStages->size(), 3u);
    EXPECT_EQ((*row.pathStages)[1], (ConnectionExport::Row::PathStageRow{"Name lookup", {}}));

    // An empty stage list gives an empty path but a present, empty pathStages, unlike std::nullopt
    // in the rows built by rows(false).
    auto empty = ConnectionExport::Row(records()[0], std::vector<PathStage>{}, {});
    EXPECT_EQ(empty.path, "");
    EXPECT_EQ(empty.pathStages, std::vector<ConnectionExport::Row::PathStageRow>{});
}

TEST(ConnectionExportCSV, MatchesFixtures) {
    EXPECT_EQ(ConnectionExport::csv(rows(false), false), fixture("connections.csv"));
    EXPECT_EQ(ConnectionExport::csv(rows(true), true), fixture("connections-path.csv"));
    // Path asked for, but the rows carry none: the column is there and empty.
    auto withoutStages = ConnectionExport::csv(rows(false), true);
    EXPECT_NE(withoutStages.find(",rule_origin,path\r\n"), std::string::npos);
    EXPECT_NE(withoutStages.find(",Your rule,rule,00000000-0000-4000-8000-00000000002A,user,\r\n"), std::string::npos);
}

TEST(ConnectionExportCSV, NoRowsIsMarkHeaderAndOneLineEnd) {
    // The UTF-8 byte order mark opens every CSV; Python's utf-8-sig strips it.
    std::string expected = "\xEF\xBB\xBF";
    // The last entry of columns is path, which is left out here because path is not asked for.
    for (size_t i = 0; i + 1 < ConnectionExport::columns.size(); ++i) {
        expected += std::string(i ? "," : "") + std::string(ConnectionExport::columns[i]);
    }
    EXPECT_EQ(ConnectionExport::csv({}, false), expected + "\r\n");
}

TEST(ConnectionExportCSV, MalformedBytesBecomeReplacementCharacters) {
    auto r = records()[0];
    // 0xFF is not valid UTF-8; both the app cell and the path cell must show U+FFFD in its place.
    r.flow.process.path = "/opt/bad\xFFname";
    auto csv = ConnectionExport::csv({ConnectionExport::Row(r, std::nullopt, {})}, false);
    EXPECT_NE(csv.find(",bad\xEF\xBF\xBDname,/opt/bad\xEF\xBF\xBDname,"), std::string::npos) << csv;
}

TEST(ConnectionExportCSV, ReadsBackWithPython) {
    testing::TemporaryFile file("connections.csv", ConnectionExport::csv(rows(true), true));
    // Header plus three rows of 20 cells each. Column 2 is app, 4 the app identifier, 5 the
    // signing ID, 7 the Apple flag, 11 the port and 12 the transport, while 9 and 10 are host and
    // address. The leading apostrophe must survive the reading.
    const char* script = R"(import csv, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    table = list(csv.reader(f))
assert len(table) == 4, table
assert all(len(r) == 20 for r in table), [len(r) for r in table]
assert table[0][0] == 'time_utc' and table[0][-1] == 'path'
assert table[1][7] == 'yes' and table[1][11] == '443'
assert table[2][2] == "'-rm", table[2][2]
assert table[2][4] == 'org.example."tool"', table[2][4]
assert table[2][5] == "'=cmd,x", table[2][5]
assert table[2][11] == '' and table[2][12] == 'IP 47'
assert table[3][9] == '' and table[3][10] == ''
print('ok')
)";
    EXPECT_EQ(runPython(script, file.path), "ok\n");
}

TEST(ConnectionExportJSON, MatchesFixtureAndReadsBack) {
    // The filter text, mode, application string, network summary and export time all go into
    // top-level members.
    auto bytes = ConnectionExport::json(rows(true), "verdict == deny", "ask", "Tervanquil 0.1.0 (59)", summary(),
                                        *parseISODate("2025-02-01T10:00:00Z"));
    EXPECT_EQ(bytes, fixture("connections.json"));

    auto decoded = parseJSON(bytes);
    ConnectionExport::Document document;
    fromJson(decoded, document);
    // Decoding the fixture-exact bytes must give back rows equal to the originals, stages
    // included.
    EXPECT_EQ(document.connections, rows(true));
    EXPECT_EQ(document.network, summary());
    EXPECT_EQ(document.count, 3);

    testing::TemporaryFile file("connections.json", bytes);
    const char* script = R"(import json, sys
with open(sys.argv[1], encoding='utf-8') as f:
    doc = json.load(f)
assert list(doc) == sorted(doc) == ['application', 'connections', 'count', 'exportedAt', 'filter', 'mode', 'network']
assert doc['count'] == 3 and doc['exportedAt'] == '2025-02-01T10:00:00Z'
first, second, third = doc['connections']
assert first['appleSigned'] is True and first['port'] == 443 and first['pid'] == 311
assert first['pathStages'][1] == {'lines': [], 'stage': 'Name lookup'}
assert 'port' not in second and second['transport'] == 'IP 47'
assert second['appPath'] == '/opt/tools/-rm'
assert list(doc['network']) == ['contentFilters', 'dnsResolvers', 'proxy', 'systemExtensions', 'vpns']
assert doc['network']['proxy'] == {'pac': 'https://proxy.example.org/proxy.pac'}
print('ok')
)";
    EXPECT_EQ(runPython(script, file.path), "ok\n");
}

TEST(ConnectionExportJSON, OptionalMembersAreLeftOut) {
    // With no network, path or counts, those keys must be absent from the output rather than null.
    auto bytes = ConnectionExport::json(rows(false), "", "unknown", "Tervanquil ? (?)", std::nullopt, kWhen);
    EXPECT_EQ(bytes.find("\"network\""), std::string::npos);
    EXPECT_EQ(bytes.find("\"path\""), std::string::npos);
    EXPECT_EQ(bytes.find("\"pathStages\""), std::string::npos);
    EXPECT_EQ(bytes.find("\"flowCount\""), std::string::npos);
    EXPECT_EQ(bytes.find("\"lastDate\""), std::string::npos);
    // The writer escapes forward slashes and puts spaces around each colon.
    EXPECT_NE(bytes.find("\"appPath\" : \"\\/usr\\/bin\\/curl\""), std::string::npos); // slashes escaped

    auto empty = parseJSON(ConnectionExport::json({}, "", "ask", "x", std::nullopt, kWhen));
    EXPECT_EQ(empty["count"], 0);
    EXPECT_TRUE(empty["connections"].is_array() && empty["connections"].empty());

    // Reading requires every key but the optional ones.
    auto row = toJson(rows(false)[0]);
    row.erase("wouldBe");
    ConnectionExport::Row out;
    EXPECT_THROW(fromJson(row, out), DecodingError);
}

// A record the filter booked for several flows: its row carries their number
// and the last one's time in UTC, in the JSON and back; the CSV's cells are
// those of the first flow alone.
TEST(ConnectionExportJSON, ACountedRecordsRowCarriesItsCountAndLastTime) {
    auto counted = records()[0];
    counted.flowCount = 4812;
    counted.lastDate = kWhen + std::chrono::seconds(8);
    // The Vienna zone does not affect lastDate, which stays in UTC.
    const ConnectionExport::Row row(counted, std::nullopt, TimeZone("Europe/Vienna"));
    EXPECT_EQ(row.flowCount, 4812);
    EXPECT_EQ(row.lastDate, "2025-01-31T08:15:08Z");
    const auto json = parseJSON(ConnectionExport::json({row}, "", "ask", "x", std::nullopt, kWhen));
    EXPECT_EQ(json["connections"][0]["flowCount"], 4812);
    EXPECT_EQ(json["connections"][0]["lastDate"], "2025-01-31T08:15:08Z");
    ConnectionExport::Row back;
    fromJson(json["connections"][0], back);
    EXPECT_EQ(back, row);
    // Count and last time are left out of the CSV, so it equals that of the same row without them.
    EXPECT_EQ(ConnectionExport::csv({row}, true), ConnectionExport::csv({rows(false)[0]}, true));
}

} // namespace
} // namespace tervanquil
