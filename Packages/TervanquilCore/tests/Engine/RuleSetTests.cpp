/*
 * Tests RuleSet export to CSV, JSON and configuration profile, and import through one parse that
 * sniffs which of the three formats it was given. Exported profiles are read back with libplist
 * directly, so they are checked independently of the project's own reader. Round trips compare
 * rules through portable, because import gives every rule a fresh id, user origin and a shared
 * creation date. CSV inputs are built from kHeader through row, so the header is record 1 and the
 * first data record is reported as row 2.
 */
#include "TervanquilCore/Engine/RuleSet.hpp"

#include "../Support/ModelFixtures.hpp"

#include <plist/plist.h>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using RuleSet::ImportError;

// UTF-8 byte order mark; csv output starts with it, and parse accepts it ahead of any format.
const std::string kBOM = "\xEF\xBB\xBF";
// Exported column order; every exported line ends in CRLF, including the header.
const std::string kHeader =
    "Action,AppType,AppValue,AppTeam,DestinationType,DestinationValue,Port,PortTo,IPVersion,Protocol,Duration,Note,Source\r\n";

// Takes the rule by value, lets the callable edit that copy and returns it, so fixtures can be
// varied inline inside initialiser lists.
template <class F>
Rule with(Rule rule, F change) {
    change(rule);
    return rule;
}

// A deny rule for curl to one host where only the note varies, used to see how note cells survive
// CSV quoting and guarding.
Rule noted(std::string note) {
    return with(userRule(Verdict::deny, DestinationMatch::host("a.example"), AppMatch::path("/usr/bin/curl")),
                [&](Rule& r) { r.note = note; });
}

// What survives a trip through a file: everything but identity, origin and date.
Rule portable(Rule rule) {
    // UUID{} and Date{} are fixed default values, so two blanked rules compare equal exactly when
    // their remaining fields match.
    rule.id = UUID{};
    rule.origin = RuleOrigin::user;
    rule.createdAt = Date{};
    return rule;
}

std::vector<Rule> portable(const std::vector<Rule>& rules) {
    std::vector<Rule> out;
    for (const auto& r : rules) out.push_back(portable(r));
    return out;
}

// Appends the cells as one data record after the header, with the same CRLF ending the exporter
// uses.
std::string row(const std::string& cells) { return kHeader + cells + "\r\n"; }

// The profile through libplist itself, not through our own reader.
plist_t readPlist(const std::string& xml) {
    // root starts null so a failed parse returns null, which callers check with ASSERT_NE; the
    // caller owns the tree and frees it with plist_free.
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    return root;
}

// Returns the string under key, or an empty string when the key is absent; plist_get_string_val
// allocates the copy, which is released here with free.
std::string plistString(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    char* value = nullptr;
    if (node) plist_get_string_val(node, &value);
    std::string out = value ? value : "";
    free(value);
    return out;
}

// With no rules, csv is only the BOM and header, and json keeps its full frame with an empty rules
// array and its keys in sorted order. The profile still holds one payload whose ManagedRules array
// is empty.
TEST(RuleSetExport, EmptyListsGiveTheBareFrames) {
    EXPECT_EQ(RuleSet::csv({}), kBOM + kHeader);
    EXPECT_EQ(RuleSet::json({}, kNow),
              "{\n  \"exportedAt\" : \"2025-01-31T08:15:00Z\",\n  \"format\" : \"tervanquil-rules\",\n"
              "  \"rules\" : [],\n  \"version\" : 1\n}");
    plist_t root = readPlist(RuleSet::profile({}, "Empty"));
    ASSERT_NE(root, nullptr);
    plist_t payload = plist_array_get_item(plist_dict_get_item(root, "PayloadContent"), 0);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(plist_array_get_size(plist_dict_get_item(payload, "ManagedRules")), 0u);
    plist_free(root);
}

TEST(RuleSetExport, OnlyPortableRulesAreWrittenWithEveryCellInItsColumn) {
    Rule managed = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::any(), RuleOrigin::managed);
    Rule session = with(userRule(Verdict::allow), [](Rule& r) { r.duration = RuleDuration::untilAppQuits(3); });
    Rule baseline = userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::apple(), RuleOrigin::baseline);
    Rule full = with(userRule(Verdict::deny, DestinationMatch::network("10.0.0.0/8"),
                              AppMatch::identifier("org.example.app", "TEAM1")),
                     [](Rule& r) {
                         r.port = 8000;
                         r.portTo = 8080;
                         r.ipVersion = IPVersion::v4;
                         r.transport = Transport::udp();
                         r.duration = RuleDuration::until(kNow);
                         r.note = "-1, \"quoted\"";
                     });
    Rule other = with(userRule(Verdict::allow), [](Rule& r) { r.transport = Transport::other(47); r.note = ""; });

    // exportable drops managed rules and rules that last until the app quits, keeping baseline and
    // user rules in order.
    EXPECT_EQ(RuleSet::exportable({managed, session, baseline}), std::vector<Rule>{baseline});
    // Empty optional fields give empty cells. The note starting with "-" gets a leading apostrophe
    // guard, is quoted because of its comma, and has its inner quotes doubled.
    // Transport::other(47) has no Protocol value to write, so its cell stays empty.
    EXPECT_EQ(RuleSet::csv({managed, session, baseline, full, other}),
              kBOM + kHeader + "allow,apple,,,anything,,,,,,always,,baseline\r\n" +
                  "deny,identifier,org.example.app,TEAM1,network,10.0.0.0/8,8000,8080,4,udp,"
                  "until 2025-01-31T08:15:00Z,\"'-1, \"\"quoted\"\"\",user\r\n" +
                  "allow,any,,,anything,,,,,,always,,user\r\n");
    // entry gives a rule's profile dictionary, which leaves out the keys whose cells would be
    // empty instead of writing empty strings.
    EXPECT_EQ(RuleSet::entry(other), (std::map<std::string, std::string>{
                                         {"Action", "allow"}, {"AppType", "any"}, {"DestinationType", "anything"}}));

    // Only full reaches ManagedRules, because managed is not exportable.
    plist_t root = readPlist(RuleSet::profile({managed, full}, "Office rules"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(plistString(root, "PayloadType"), "Configuration");
    EXPECT_EQ(plistString(root, "PayloadDisplayName"), "Office rules");
    EXPECT_EQ(plistString(root, "PayloadScope"), "System");
    // PayloadUUID must parse as a UUID and print back as the same text, so it is written in the
    // form UUID::string produces.
    EXPECT_EQ(UUID::parse(plistString(root, "PayloadUUID"))->string(), plistString(root, "PayloadUUID"));
    plist_t payload = plist_array_get_item(plist_dict_get_item(root, "PayloadContent"), 0);
    EXPECT_EQ(plistString(payload, "PayloadType"), "com.kestrelmoor.tervanquil");
    EXPECT_EQ(plistString(payload, "PayloadIdentifier"), "com.kestrelmoor.tervanquil.rules");
    // The outer profile and its payload each get their own UUID.
    EXPECT_NE(plistString(payload, "PayloadUUID"), plistString(root, "PayloadUUID"));
    plist_t rules = plist_dict_get_item(payload, "ManagedRules");
    ASSERT_EQ(plist_array_get_size(rules), 1u);
    plist_t entry = plist_array_get_item(rules, 0);
    uint64_t port = 0;
    // Port is written as a plist integer, not as a string.
    ASSERT_EQ(plist_get_node_type(plist_dict_get_item(entry, "Port")), PLIST_UINT);
    plist_get_uint_val(plist_dict_get_item(entry, "Port"), &port);
    EXPECT_EQ(port, 8000u);
    EXPECT_EQ(plistString(entry, "AppTeam"), "TEAM1");
    // Duration and Source are never written to profile entries, so the full rule's until duration
    // is lost on this path.
    EXPECT_EQ(plist_dict_get_item(entry, "Duration"), nullptr);
    EXPECT_EQ(plist_dict_get_item(entry, "Source"), nullptr);
    plist_free(root);
}

TEST(RuleSetImport, CSVRoundTripKeepsQuotedAndGuardedCells) {
    // The notes cover cells starting with =, @ or an apostrophe, commas, quotes, line breaks of
    // both kinds inside one cell, and non-ASCII text; all come back unchanged except the one
    // already starting with an apostrophe.
    std::vector<Rule> rules{
        noted("=SUM(A1)"),           noted("'=already guarded"), noted("@home"),
        noted("a, b"),               noted("say \"hi\""),        noted("two\r\nlines\nand more"),
        noted("plain 'quote' ünï"),
        with(userRule(Verdict::allow, DestinationMatch::domain("example.org"), AppMatch::teamID("T")),
             [](Rule& r) {
                 r.port = 443;
                 r.ipVersion = IPVersion::v6;
                 r.transport = Transport::tcp();
                 r.duration = RuleDuration::until(kNow - std::chrono::hours(48)); // past dates stay
             }),
    };
    auto imported = RuleSet::parse(RuleSet::csv(rules));
    // An empty skipped list means no row was refused.
    EXPECT_TRUE(imported.skipped.empty());
    auto expected = portable(rules);
    expected[1].note = "=already guarded"; // the guard is undone for every cell that looks guarded
    EXPECT_EQ(portable(imported.rules), expected);

    // Another protocol cannot be written: it comes back as any transport.
    Rule gre = with(userRule(Verdict::deny), [](Rule& r) { r.transport = Transport::other(47); });
    EXPECT_EQ(RuleSet::parse(RuleSet::csv({gre})).rules.at(0).transport, std::nullopt);
}

TEST(RuleSetImport, CSVColumnsAreFoundByNameAndBadRowsReportedByNumber) {
    // Columns are matched by header name in any order, an unknown column is ignored and absent
    // ones read as empty; an AppValue with no AppType column reads as an identifier match.
    auto shuffled = RuleSet::parse("Note,Extra,DestinationValue,Action,DestinationType,AppValue\n"
                                   "hello,x,a.example,deny,host,org.example.app\n");
    ASSERT_EQ(shuffled.rules.size(), 1u);
    EXPECT_EQ(portable(shuffled.rules[0]),
              portable(with(userRule(Verdict::deny, DestinationMatch::host("a.example"), AppMatch::identifier("org.example.app")),
                            [](Rule& r) { r.note = "hello"; })));

    // The empty record after the header is passed over without a warning. The "block" record, row
    // 3, is reported because block is no valid action, and the allow record after it still
    // imports.
    auto warned = RuleSet::parse(row("") + "block,any,,,,,,,,,,,\r\nallow,any,,,,,,,,,,,\r\n");
    EXPECT_EQ(warned.skipped, std::vector<std::string>{"row 3: not a valid rule"});
    EXPECT_EQ(warned.rules.size(), 1u);

    // A header with no rows gives no rules and no warnings.
    EXPECT_EQ(RuleSet::parse(kHeader), RuleSet::ImportResult{});
}

TEST(RuleSetImport, CSVPortCellsAreNumbersOrARangeAndNothingElse) {
    struct Case {
        const char* port;
        const char* portTo;
        const char* ipVersion;
        std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> ports; // nothing: the row is refused
    };
    // A range in Port sets both bounds and overrides PortTo. A guarded "-80" is refused rather
    // than unguarded into a number, and IPVersion takes a number such as 6 but not a word.
    const Case cases[] = {
        {"443", "", "", std::pair{443, std::nullopt}},
        {"8000-8080", "", "", std::pair{8000, 8080}},
        {"8000-8080", "9000", "", std::pair{8000, 8080}},
        {"'-80", "", "", std::nullopt},     // guarded negative number: not a port
        {"80-x", "", "", std::nullopt},
        {"https", "", "", std::nullopt},
        {"80", "ninety", "", std::nullopt},
        {"", "", "six", std::nullopt},
        {"80", "", "6", std::pair{80, std::nullopt}},
    };
    for (const auto& c : cases) {
        // Fills Port, PortTo and IPVersion into their columns of an otherwise fixed row that
        // denies any app to anything.
        auto result = RuleSet::parse(row(std::string("deny,any,,,anything,,") + c.port + "," + c.portTo + "," +
                                         c.ipVersion + ",,,,"));
        if (!c.ports) {
            EXPECT_TRUE(result.rules.empty()) << c.port << " " << c.portTo << " " << c.ipVersion;
            EXPECT_EQ(result.skipped, std::vector<std::string>{"row 2: not a valid rule"}) << c.port;
            continue;
        }
        ASSERT_EQ(result.rules.size(), 1u) << c.port;
        EXPECT_EQ(result.rules[0].port, c.ports->first) << c.port;
        EXPECT_EQ(result.rules[0].portTo, c.ports->second) << c.port;
    }
}

TEST(RuleSetImport, SniffsEachFormatAndRefusesWhatNoneOfThemReads) {
    Rule r = userRule(Verdict::deny, DestinationMatch::host("a.example"));
    Rule session = with(userRule(Verdict::allow), [](Rule& x) { x.duration = RuleDuration::untilAppQuits(1); });
    std::string array = JSONWriter::compact().write(toJson(std::vector<Rule>{r, session}));
    // The frame keys must be present, but their values need not match what json writes.
    std::string document = R"({"format":"other","version":7,"exportedAt":"whenever","rules":)" + array + "}";

    // Leading whitespace is skipped before sniffing, and the session rule lasting until the app
    // quits is dropped on import without the file being refused.
    EXPECT_EQ(portable(RuleSet::parse("\n\r\n  \t" + document).rules), std::vector<Rule>{portable(r)});
    EXPECT_EQ(portable(RuleSet::parse(kBOM + " " + array).rules), std::vector<Rule>{portable(r)});
    EXPECT_EQ(portable(RuleSet::parse(RuleSet::json({r}, kNow)).rules), std::vector<Rule>{portable(r)});
    EXPECT_EQ(portable(RuleSet::parse(RuleSet::profile({r}, "P")).rules), std::vector<Rule>{portable(r)});
    // substr(3) strips csv's own BOM, so here a BOM and then a newline come before the header, and
    // the file is still read.
    EXPECT_EQ(portable(RuleSet::parse(kBOM + "\n" + RuleSet::csv({r}).substr(3)).rules), std::vector<Rule>{portable(r)});

    // One broken rule refuses a whole JSON file, unlike a bad CSV row, which is only skipped. A
    // profile yielding neither rules nor warnings is refused, and text that starts like JSON is
    // not retried as CSV.
    const std::string refused[] = {
        R"({"format":"x","version":1,"rules":[]})",                                      // no exportedAt
        R"({"format":"x","version":1,"exportedAt":"t","rules":[{"id":"nope"}]})",        // one rule broken
        "[" + array.substr(1, array.size() - 2) + ",{\"verdict\":\"allow\"}]",          // the same in an array
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",              // not a dictionary
        "<plist version=\"1.0\"><dict><key>Other</key><string>x</string></dict></plist>", // no rules, no warnings
        "<plist>not a property list",
        "Verdict,AppType\nallow,any\n",                                                   // no Action column
        "",
        "{\"Action\":1} but the rest is CSV,Action",                                     // sniffed as JSON
    };
    for (const auto& text : refused) {
        EXPECT_THROW(RuleSet::parse(text), ImportError) << text;
    }
    try {
        // "[1]" is a JSON array that holds no rule, which brings the generic message given when no
        // format reads the input.
        RuleSet::parse("[1]");
    } catch (const ImportError& e) {
        EXPECT_STREQ(e.what(), "The file is not a Tervanquil rule set (CSV, JSON or profile).");
    }
}

TEST(RuleSetImport, ProfilesPassTheReadersWarningsOnAndEveryRuleBecomesANewUserRule) {
    std::string profile = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>PayloadContent</key><array>
    <dict><key>PayloadType</key><string>com.example.other</string></dict>
    <dict>
      <key>StartMode</key><string>Weekend</string>
      <key>ManagedRules</key><array>
        <dict><key>Action</key><string>deny</string><key>AppType</key><string>any</string>
              <key>DestinationType</key><string>domain</string><key>DestinationValue</key><string>ads.example</string></dict>
        <dict><key>AppType</key><string>any</string></dict>
      </array>
    </dict>
  </array>
</dict></plist>)";
    // Payloads of other types are passed over. The entry without Action and the unknown StartMode
    // each give a warning, entries are counted from 0, and the StartMode value appears lowercased
    // in its warning.
    auto result = RuleSet::parse(profile);
    EXPECT_EQ(result.skipped, (std::vector<std::string>{"ManagedRules[1] ignored", "StartMode \"weekend\" ignored"}));
    ASSERT_EQ(result.rules.size(), 1u);
    EXPECT_EQ(result.rules[0].destination, DestinationMatch::domain("ads.example"));

    // Taken before parsing so that every imported creation date can be checked as no earlier than
    // the import itself.
    Date before = currentDate();
    Rule managed = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::any(), RuleOrigin::managed);
    Rule baseline = userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::apple(), RuleOrigin::baseline);
    auto imported = RuleSet::parse(JSONWriter::compact().write(toJson(std::vector<Rule>{managed, baseline})));
    ASSERT_EQ(imported.rules.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(imported.rules[i].origin, RuleOrigin::user);
        // Each imported rule gets a new id and user origin, whatever its source rule's origin was.
        EXPECT_NE(imported.rules[i].id, (i == 0 ? managed : baseline).id);
        EXPECT_GE(imported.rules[i].createdAt, before);
    }
    // All rules from one parse share a single creation date.
    EXPECT_EQ(imported.rules[0].createdAt, imported.rules[1].createdAt);

    // A file holding one rule twice still gives rules of distinct ids, so
    // adding them never makes the store replace one with the other.
    auto twice = RuleSet::parse(JSONWriter::compact().write(toJson(std::vector<Rule>{baseline, baseline})));
    ASSERT_EQ(twice.rules.size(), 2u);
    EXPECT_NE(twice.rules[0].id, twice.rules[1].id);
}

// Records end at CRLF, a lone CR or a lone LF, and a single final break adds no empty record,
// while each further blank line gives a record of one empty cell. A quote anywhere in a cell
// toggles quoting and is dropped, a doubled quote inside quotes yields one quote, and empty text
// gives no records.
TEST(RuleSetCSV, RecordsAndCells) {
    using Records = std::vector<std::vector<std::string>>;
    struct Case {
        std::string text;
        Records records;
    };
    const Case cases[] = {
        {"a,b\r\nc", {{"a", "b"}, {"c"}}},
        {"a,b\n", {{"a", "b"}}},
        {"a\r\rb\n\n", {{"a"}, {""}, {"b"}, {""}}},
        {",", {{"", ""}}},
        {"x\"y,z\"w,\"\"\"\"", {{"xy,zw", "\""}}},
        {"\"multi\r\nline\",2", {{"multi\r\nline", "2"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(RuleSet::parseCSV(c.text), c.records) << c.text;
}

} // namespace
} // namespace tervanquil
