/*
 * Tests ManagedPolicy from its smallest readers up to whole profile files: number, wholeNumber,
 * boolean, date and dateAfter turn single property-list values into typed ones; the constructor
 * from a PlistDictionary reads each profile key into a field and gathers warnings; rule turns a
 * ManagedRules entry into a Rule with a stable ID; and read and load open a file, refusing it when
 * anyone but the expected owner could change it. TempDir holds the files the cases write, xmlPlist
 * and binaryPlist build profile texts, and readOwn reads them as owned by the current effective
 * user so the ownership check passes.
 */
#include "TervanquilCore/Engine/ManagedPolicy.hpp"

#include "../Support/ModelFixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace fs = std::filesystem;
using Dict = PlistDictionary;
using Array = PlistArray;

// Base64 key texts for the unlock-key cases; the two differ so that entries built from them can be
// told apart.
const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kKeyB = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// Thirty-two bytes counting up from `from`, for example counting(32) gives 32 through 63; the sum
// is taken modulo 256, so a start above 224 wraps to 0.
Bytes counting(std::uint8_t from) {
    Bytes bytes(32);
    for (std::uint8_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

// A private directory for file cases, removed afterwards.
class TempDir {
public:
    // mkdtemp fills in the six X characters in place, so it needs the writable buffer of
    // `pattern`, and it creates the folder with owner-only access.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tervanquil-policy-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // Removes the folder and everything in it, including files whose modes a case changed.
    ~TempDir() { fs::remove_all(path_); }
    // Replaces any earlier file of the same name, so cases can reuse one name; the stream is a
    // temporary that is closed before chmod runs, and chmod sets the exact mode whatever the
    // umask, by default readable and writable by the owner only.
    std::string write(const std::string& name, std::string_view content, mode_t mode = 0600) const {
        const fs::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        ::chmod(file.c_str(), mode);
        return file.string();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Property-list dates count seconds from the 2001 reference date, so the Unix time of that date is
// subtracted; a double keeps fractions, and dates before 2001 come out negative.
PlistValue plistDate(Date date) {
    return PlistDate{std::chrono::duration<double>(date - Date(std::chrono::seconds(978307200))).count()};
}

// A small XML property list around `body`.
std::string xmlPlist(const std::string& body) {
    // Builds a plist document without a DOCTYPE; `body` must be a single value.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Reads a file from the engine folder of the test fixtures as raw bytes; if it cannot be opened
// the text is empty.
std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(TERVANQUIL_TEST_FIXTURES) / "engine" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Passes the current effective user as the expected owner, which is who owns the files TempDir
// writes.
ManagedPolicy::Reading readOwn(const std::string& path) { return ManagedPolicy::read(path, ::geteuid()); }

// --- value readers ---------------------------------------------------------

TEST(ManagedPolicyValues, NumbersAreCLocaleOverTheWholeText) {
    struct Case {
        PlistValue value;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"80", 80},       {"-2.5", -2.5},     {"+7", 7},         {"1e3", 1000},      {"0x10", 16},
        {" 80", {}},      {"80 ", {}},        {"80\n", {}},      {"1,5", {}},        {"", {}},
        {"80px", {}},     {42, 42},           {2.75, 2.75},      {true, 1},          {false, 0},
        {PlistData{{1}}, {}}, {Array{}, {}},  {PlistDate{}, {}}, {PlistUID{1}, {}},
    };
    // PlistValue has no printer here, so a failing case is labelled by the index of its variant
    // alternative.
    for (const auto& c : cases) EXPECT_EQ(ManagedPolicy::number(c.value), c.expected) << ::testing::PrintToString(c.value.value.index());
    // Infinity and NaN are numbers at this level; refusing them is left to the readers built on
    // number.
    EXPECT_TRUE(std::isinf(ManagedPolicy::number("inf").value()));
    EXPECT_TRUE(std::isnan(ManagedPolicy::number("nan").value()));

    // wholeNumber drops the fraction toward zero, so 80.9 gives 80 and -4.5 gives -4, and gives
    // nothing for NaN or anything beyond the 64-bit range, where 2^63 as a real is already one
    // past the largest.
    EXPECT_EQ(ManagedPolicy::wholeNumber("80.9"), 80);
    EXPECT_EQ(ManagedPolicy::wholeNumber(-4.5), -4);
    EXPECT_EQ(ManagedPolicy::wholeNumber("nan"), std::nullopt);
    EXPECT_EQ(ManagedPolicy::wholeNumber(1e300), std::nullopt);
    EXPECT_EQ(ManagedPolicy::wholeNumber(9223372036854775808.0), std::nullopt);
    // An integer value must pass through exactly; going through a real would round it up to 2^63
    // and refuse it.
    EXPECT_EQ(ManagedPolicy::wholeNumber(PlistValue(std::int64_t{9223372036854775807})), 9223372036854775807);
}

// Numbers count only when exactly 0 or 1, so 0.5 and 2 are refused; texts count only as yes, true,
// 1, no, false or 0 in any case, so "on" and padded text are refused.
TEST(ManagedPolicyValues, Booleans) {
    struct Case {
        PlistValue value;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {true, true}, {false, false}, {1, true},     {0, false},     {1.0, true},   {0.5, {}},   {2, {}},
        {"YES", true}, {"True", true}, {"1", true},   {"no", false},  {"FALSE", false}, {"0", false},
        {"on", {}},   {" yes", {}},   {"", {}},       {PlistDate{}, {}},
    };
    for (const auto& c : cases) {
        // Labels a failing case with its text, or "non-text" for other value kinds.
        EXPECT_EQ(ManagedPolicy::boolean(c.value), c.expected) << (c.value.get<std::string>() ? *c.value.get<std::string>() : "non-text");
    }
}

// A time with an offset is converted to UTC; a date alone means the last second of that UTC day;
// property-list dates convert from either side of 2001; impossible days, unpadded fields, trailing
// spaces and other formats are refused, and so is a plain number.
TEST(ManagedPolicyValues, Dates) {
    EXPECT_EQ(ManagedPolicy::date("2026-03-31T10:00:00+02:00"), at("2026-03-31T08:00:00Z"));
    EXPECT_EQ(ManagedPolicy::date("2026-03-31"), at("2026-03-31T23:59:59Z"));
    EXPECT_EQ(ManagedPolicy::date(plistDate(at("2026-01-01T00:00:00Z"))), at("2026-01-01T00:00:00Z"));
    EXPECT_EQ(ManagedPolicy::date(plistDate(at("1990-06-01T12:00:00Z"))), at("1990-06-01T12:00:00Z"));
    for (const char* bad : {"31.03.2026", "2026-02-30", "2026-3-31", "2026-03-31 ", "tomorrow"})
        EXPECT_EQ(ManagedPolicy::date(bad), std::nullopt) << bad;
    EXPECT_EQ(ManagedPolicy::date(1774958400), std::nullopt);
    // A key valid "for ever" must not read as expired centuries ago.
    EXPECT_EQ(ManagedPolicy::date("9999-12-31"), at("9999-12-31T23:59:59Z"));
    // Dates past 2262 must still read, so the type behind Date covers more than 64-bit nanoseconds
    // would.
    EXPECT_EQ(ManagedPolicy::date("2300-09-29T00:00:00Z"), at("2300-09-29T00:00:00Z"));
    // A plist date beyond what Date holds gives Date::max instead of overflowing.
    PlistDate farFuture;
    farFuture.secondsSince2001 = 1e13;
    EXPECT_EQ(ManagedPolicy::date(PlistValue(farFuture)), Date::max());
}

// dateAfter adds a span in seconds, saturating at Date::max or Date::min; for example 90 * 60 =
// 5400 s after midnight is 01:30.
TEST(ManagedPolicyValues, SpansBecomeDatesWithoutOverflow) {
    const Date start = at("2026-01-01T00:00:00Z");
    EXPECT_EQ(ManagedPolicy::dateAfter(start, 90 * 60.0), at("2026-01-01T01:30:00Z"));
    EXPECT_EQ(ManagedPolicy::dateAfter(start, 9223372036854775807.0 * 86400), Date::max());
    EXPECT_EQ(ManagedPolicy::dateAfter(start, INFINITY), Date::max());
    EXPECT_EQ(ManagedPolicy::dateAfter(start, -1e300), Date::min());
}

// --- the profile keys --------------------------------------------------------

TEST(ManagedPolicyKeys, NoProfileKeysIsNoProfile) {
    // Unknown keys are ignored and names are matched by case, so "startmode" is not StartMode;
    // with no known key the policy equals the default and is not configured.
    EXPECT_EQ(ManagedPolicy(Dict{}), ManagedPolicy());
    EXPECT_EQ(ManagedPolicy(Dict{{"PayloadType", "x"}, {"startmode", "block"}}), ManagedPolicy());
    EXPECT_FALSE(ManagedPolicy().isConfigured);
}

// A StartMode that is not text still marks the profile configured but sets no mode and gives no
// warning; an unknown word gives a warning quoting it in lower case.
TEST(ManagedPolicyKeys, StartMode) {
    const ManagedPolicy number(Dict{{"StartMode", 3}});
    EXPECT_TRUE(number.isConfigured);
    EXPECT_EQ(number.startMode, std::nullopt);
    EXPECT_TRUE(number.warnings.empty());

    const ManagedPolicy weekend(Dict{{"StartMode", "Weekend"}});
    EXPECT_EQ(weekend.startMode, std::nullopt);
    EXPECT_EQ(weekend.warnings, std::vector<std::string>{"StartMode \"weekend\" ignored"});

    // Mode words match in any case.
    const std::pair<const char*, FilterMode> words[] = {
        {"Monitor", FilterMode::monitorOnly()},        {"ask", FilterMode::ask()},
        {"ALLOW", FilterMode::allowEverything()},      {"block", FilterMode::blockEverything()},
        {"BlockList", FilterMode::blockList()},
    };
    for (const auto& [word, mode] : words) EXPECT_EQ(ManagedPolicy(Dict{{"StartMode", word}}).startMode, mode) << word;
}

// Each case sets one numeric key and checks all four numeric fields plus the warnings, so a key
// must not leak into another field.
TEST(ManagedPolicyKeys, NumbersAndTheirDefaults) {
    struct Case {
        const char* key;
        PlistValue value;
        // The defaults a case expects unless it says otherwise: 480 and 15 minutes, no retention
        // and no timeout.
        std::int64_t unlockMax = 480;
        std::int64_t interval = 15;
        std::optional<std::int64_t> retention = {};
        std::optional<double> timeout = {};
        std::vector<std::string> warnings = {};
    };
    // Cases fill fields by position: key, value, unlock maximum, interval, retention, timeout,
    // warnings. The traced results: an unlock maximum of 0.5 becomes 0 and is kept while 0 and -5
    // keep 480; an interval of 0.5 keeps 15 while 2.7 becomes 2; retention keeps -3 and cuts "7.9"
    // to 7; timeouts keep negatives and fractions; 1e300 and "soon" are dropped silently while
    // infinity and NaN warn.
    const Case cases[] = {
        {"UnlockMaxMinutes", 0.5, 0},
        {"UnlockMaxMinutes", 0, 480},
        {"UnlockMaxMinutes", -5, 480},
        {"UnlockMaxMinutes", "90", 90},
        {"UnlockMaxMinutes", 1e300, 480},
        {"UnlockMaxMinutes", "inf", 480, 15, {}, {}, {"UnlockMaxMinutes \"inf\" ignored"}},
        {"BlockMessageIntervalMinutes", 0.5, 480, 15},
        {"BlockMessageIntervalMinutes", 2.7, 480, 2},
        {"HistoryRetentionDays", -3, 480, 15, -3},
        {"HistoryRetentionDays", "7.9", 480, 15, 7},
        {"HistoryRetentionDays", 1e300, 480, 15, {}},
        {"HistoryRetentionDays", "nan", 480, 15, {}, {}, {"HistoryRetentionDays \"nan\" ignored"}},
        {"PromptTimeoutSeconds", -2.5, 480, 15, {}, -2.5},
        {"PromptTimeoutSeconds", "0.25", 480, 15, {}, 0.25},
        {"PromptTimeoutSeconds", "inf", 480, 15, {}, {}, {"PromptTimeoutSeconds \"inf\" ignored"}},
        {"PromptTimeoutSeconds", INFINITY, 480, 15, {}, {}, {"PromptTimeoutSeconds \"inf\" ignored"}},
        {"PromptTimeoutSeconds", "soon", 480, 15, {}, {}},
    };
    for (const auto& c : cases) {
        const ManagedPolicy policy(Dict{{c.key, c.value}});
        // Names the key and its text, or "number", in any failure inside this case.
        SCOPED_TRACE(std::string(c.key) + " " + (c.value.get<std::string>() ? *c.value.get<std::string>() : "number"));
        EXPECT_TRUE(policy.isConfigured);
        EXPECT_EQ(policy.unlockMaxMinutes, c.unlockMax);
        EXPECT_EQ(policy.blockMessageIntervalMinutes, c.interval);
        EXPECT_EQ(policy.historyRetentionDays, c.retention);
        EXPECT_EQ(policy.promptTimeout, c.timeout);
        EXPECT_EQ(policy.warnings, c.warnings);
    }
}

// BlockMessage is trimmed of spaces, tabs and newlines and dropped if nothing is left; an unknown
// PromptFallback stays unset, an unknown LogDecisions gives off, and a text that is not a boolean
// leaves ManagementLifeline true, LogDestinations false and EndUserVisibility unset.
TEST(ManagedPolicyKeys, TextsAndSwitches) {
    EXPECT_EQ(ManagedPolicy(Dict{{"BlockMessage", " \n\t "}}).blockMessage, std::nullopt);
    EXPECT_EQ(ManagedPolicy(Dict{{"BlockMessage", "\n Blocked. \n"}}).blockMessage, "Blocked.");
    EXPECT_EQ(ManagedPolicy(Dict{{"PromptFallback", "ALLOW"}}).promptFallback, Verdict::allow);
    EXPECT_EQ(ManagedPolicy(Dict{{"PromptFallback", "maybe"}}).promptFallback, std::nullopt);
    EXPECT_EQ(ManagedPolicy(Dict{{"LogDecisions", "All"}}).logDecisions, LogDecisions::all);
    EXPECT_EQ(ManagedPolicy(Dict{{"LogDecisions", "some"}}).logDecisions, LogDecisions::off);
    EXPECT_TRUE(ManagedPolicy(Dict{{"AllowCapture", "YES"}}).allowCapture);
    EXPECT_FALSE(ManagedPolicy(Dict{{"ManagementLifeline", "no"}}).managementLifeline);
    EXPECT_TRUE(ManagedPolicy(Dict{{"ManagementLifeline", "on"}}).managementLifeline);
    EXPECT_FALSE(ManagedPolicy(Dict{{"LogDestinations", "on"}}).logDestinations);
    EXPECT_EQ(ManagedPolicy(Dict{{"EndUserVisibility", "on"}}).endUserVisibility, std::nullopt);
}

// An entry refused inside ManagedRules is skipped with a warning naming its index, and the others
// are kept in order.
TEST(ManagedPolicyKeys, ManagedRulesListAndWarnings) {
    const Dict good{{"Action", "allow"}, {"AppValue", "com.example"}};
    const Dict other{{"Action", "deny"}, {"AppType", "any"}, {"DestinationType", "host"}, {"DestinationValue", "a.b"}};
    const ManagedPolicy policy(Dict{{"ManagedRules", Array{good, Dict{{"AppValue", "x"}}, other}}});
    ASSERT_EQ(policy.rules.size(), 2u);
    EXPECT_EQ(policy.rules[0].app, AppMatch::identifier("com.example"));
    EXPECT_EQ(policy.rules[1].destination, DestinationMatch::host("a.b"));
    EXPECT_EQ(policy.warnings, std::vector<std::string>{"ManagedRules[1] ignored"});
    // Rules from the profile restrict the network, and with them the policy is not shown to the
    // end user.
    EXPECT_TRUE(policy.restrictsNetwork());
    EXPECT_FALSE(policy.endUserVisible());

    // An item that is not a dictionary drops the whole list, silently.
    const ManagedPolicy mixed(Dict{{"ManagedRules", Array{good, "text"}}});
    EXPECT_TRUE(mixed.rules.empty());
    EXPECT_TRUE(mixed.warnings.empty());

    // An empty list still counts as configured, but restricts nothing and leaves the policy
    // visible.
    const ManagedPolicy empty(Dict{{"ManagedRules", Array{}}});
    EXPECT_TRUE(empty.isConfigured);
    EXPECT_FALSE(empty.restrictsNetwork());
    EXPECT_TRUE(empty.endUserVisible());

    // A blocklist start mode does not restrict the network, a block start mode does, and
    // EndUserVisibility set to false hides the policy either way.
    const ManagedPolicy blockList(Dict{{"StartMode", "blocklist"}});
    EXPECT_FALSE(blockList.restrictsNetwork());
    EXPECT_TRUE(blockList.endUserVisible());
    EXPECT_FALSE(ManagedPolicy(Dict{{"StartMode", "blocklist"}, {"EndUserVisibility", false}}).endUserVisible());
    EXPECT_TRUE(ManagedPolicy(Dict{{"StartMode", "block"}}).restrictsNetwork());

    // Warnings come in the order of the keys: rules, start mode, key entries.
    const ManagedPolicy all(Dict{{"UnlockPublicKeys", Array{Dict{}}},
                                 {"StartMode", "later"},
                                 {"ManagedRules", Array{Dict{}}}});
    EXPECT_EQ(all.warnings, (std::vector<std::string>{"ManagedRules[0] ignored", "StartMode \"later\" ignored",
                                                      "UnlockPublicKeys[0] ignored"}));
}

// --- rule entries -------------------------------------------------------------

struct Expect {
    AppMatch app = AppMatch::identifier("com.example");
    DestinationMatch destination = DestinationMatch::anything();
    std::optional<std::int64_t> port = {};
    std::optional<std::int64_t> portTo = {};
    std::optional<IPVersion> ipVersion = {};
    std::optional<Transport> transport = {};
};

// Starts from the smallest accepted entry and lets `extra` replace or add keys, so {"Action",
// "maybe"} replaces the allow.
Dict entry(std::initializer_list<std::pair<const std::string, PlistValue>> extra) {
    Dict d{{"Action", "allow"}, {"AppValue", "com.example"}};
    for (const auto& [key, value] : extra) d.insert_or_assign(key, value);
    return d;
}

// Unknown text for a type, or a value outside its range, refuses the whole entry, while a value of
// the wrong kind for AppType, AppTeam, DestinationType or Protocol is ignored as if the key were
// absent.
TEST(ManagedPolicyRuleEntry, ReadsEachKeyOrRefusesTheEntry) {
    struct Case {
        const char* what;
        Dict entry;
        std::optional<Expect> expected;
    };
    // Port is the subtle key: text "a-b" gives a range even when reversed and wins over PortTo, so
    // PortTo 9000 is ignored; a port must be within 1 to 65535 after dropping any fraction; a word
    // or empty text is ignored, but "-80", "80-x" and "1-2-3" refuse the entry; PortTo equal to
    // Port leaves no PortTo, and PortTo without Port refuses the entry. IPVersion, unlike Port,
    // refuses any text that is not 4 or 6.
    const Case cases[] = {
        {"minimal", entry({}), Expect{}},
        {"no action", Dict{{"AppValue", "com.example"}}, std::nullopt},
        {"action maybe", entry({{"Action", "maybe"}}), std::nullopt},
        {"action as number", entry({{"Action", 1}}), std::nullopt},
        {"team", entry({{"AppType", "Team"}, {"AppValue", "T1"}}), Expect{AppMatch::teamID("T1")}},
        {"team without value", Dict{{"Action", "deny"}, {"AppType", "team"}}, std::nullopt},
        {"identifier with team", entry({{"AppTeam", "T1"}}), Expect{AppMatch::identifier("com.example", "T1")}},
        {"identifier with empty team", entry({{"AppTeam", ""}}), Expect{AppMatch::identifier("com.example", "")}},
        {"team not text", entry({{"AppTeam", 5}}), Expect{}},
        {"apple", entry({{"AppType", "APPLE"}}), Expect{AppMatch::apple()}},
        {"any", Dict{{"Action", "allow"}, {"AppType", "any"}}, Expect{AppMatch::any()}},
        {"path", entry({{"AppType", "path"}, {"AppValue", "/usr/bin/curl"}}), Expect{AppMatch::path("/usr/bin/curl")}},
        {"app type unknown", entry({{"AppType", "bundle"}}), std::nullopt},
        {"app type not text", entry({{"AppType", 3}}), Expect{}},
        {"app value kept as given", entry({{"AppValue", "Com.Example"}}), Expect{AppMatch::identifier("Com.Example")}},
        {"host", entry({{"DestinationType", "Host"}, {"DestinationValue", "A.b"}}), Expect{.destination = DestinationMatch::host("A.b")}},
        {"host empty", entry({{"DestinationType", "host"}, {"DestinationValue", ""}}), std::nullopt},
        {"domain missing value", entry({{"DestinationType", "domain"}}), std::nullopt},
        {"anything ignores value", entry({{"DestinationType", "anything"}, {"DestinationValue", "x"}}), Expect{}},
        {"network v4", entry({{"DestinationType", "network"}, {"DestinationValue", "10.0.0.0/8"}}),
         Expect{.destination = DestinationMatch::network("10.0.0.0/8")}},
        {"network v6", entry({{"DestinationType", "network"}, {"DestinationValue", "fd00::/8"}}),
         Expect{.destination = DestinationMatch::network("fd00::/8")}},
        {"network without prefix", entry({{"DestinationType", "network"}, {"DestinationValue", "10.0.0.1"}}), std::nullopt},
        {"destination type unknown", entry({{"DestinationType", "url"}}), std::nullopt},
        {"destination type not text", entry({{"DestinationType", 1}}), Expect{}},
        {"port range text", entry({{"Port", "8000-8080"}, {"PortTo", 9000}}), Expect{.port = 8000, .portTo = 8080}},
        {"port range reversed", entry({{"Port", "8080-8000"}}), Expect{.port = 8080, .portTo = 8000}},
        {"port range with letters", entry({{"Port", "80-x"}}), std::nullopt},
        {"port negative text", entry({{"Port", "-80"}}), std::nullopt},
        {"port range of three", entry({{"Port", "1-2-3"}}), std::nullopt},
        {"port text", entry({{"Port", "443"}}), Expect{.port = 443}},
        {"port fraction", entry({{"Port", 80.9}}), Expect{.port = 80}},
        {"port zero", entry({{"Port", 0}}), std::nullopt},
        {"port too large", entry({{"Port", 65536}}), std::nullopt},
        {"port not finite", entry({{"Port", "inf"}}), std::nullopt},
        {"port word", entry({{"Port", "https"}}), Expect{}},
        {"port missing number", entry({{"Port", ""}}), Expect{}},
        {"port data", entry({{"Port", PlistData{{1}}}}), Expect{}},
        {"port to equal", entry({{"Port", 443}, {"PortTo", 443}}), Expect{.port = 443}},
        {"port to", entry({{"Port", 8000}, {"PortTo", "8080"}}), Expect{.port = 8000, .portTo = 8080}},
        {"port to without port", entry({{"PortTo", 443}}), std::nullopt},
        {"port to too large", entry({{"Port", 1}, {"PortTo", 70000}}), std::nullopt},
        {"ip version text", entry({{"IPVersion", "6"}}), Expect{.ipVersion = IPVersion::v6}},
        {"ip version fraction", entry({{"IPVersion", 4.5}}), Expect{.ipVersion = IPVersion::v4}},
        {"ip version five", entry({{"IPVersion", 5}}), std::nullopt},
        {"ip version word", entry({{"IPVersion", "six"}}), std::nullopt},
        {"ip version missing number", entry({{"IPVersion", ""}}), std::nullopt},
        {"udp", entry({{"Protocol", "UDP"}}), Expect{.transport = Transport::udp()}},
        {"tcp", entry({{"Protocol", "tcp"}}), Expect{.transport = Transport::tcp()}},
        {"icmp", entry({{"Protocol", "icmp"}}), std::nullopt},
        {"protocol number", entry({{"Protocol", 6}}), Expect{}},
    };
    // ASSERT stops this test at the first case whose acceptance differs, so `c.expected` is only
    // dereferenced when it holds a value.
    for (const auto& c : cases) {
        const auto rule = ManagedPolicy::rule(c.entry);
        ASSERT_EQ(rule.has_value(), c.expected.has_value()) << c.what;
        if (!rule) continue;
        EXPECT_EQ(rule->app, c.expected->app) << c.what;
        EXPECT_EQ(rule->destination, c.expected->destination) << c.what;
        EXPECT_EQ(rule->port, c.expected->port) << c.what;
        EXPECT_EQ(rule->portTo, c.expected->portTo) << c.what;
        EXPECT_EQ(rule->ipVersion, c.expected->ipVersion) << c.what;
        EXPECT_EQ(rule->transport, c.expected->transport) << c.what;
        // Whatever the entry says, a profile rule is managed, lasts always, carries the zero
        // creation date and takes its ID from stableID.
        EXPECT_EQ(rule->origin, RuleOrigin::managed) << c.what;
        EXPECT_EQ(rule->duration, RuleDuration::always()) << c.what;
        EXPECT_EQ(rule->createdAt, Date{}) << c.what;
        EXPECT_EQ(rule->id, ManagedPolicy::stableID(*rule)) << c.what;
    }
}

// matchText joins action, app, destination, port, PortTo, IP version and transport with "|", with
// 0 for an unset number and nil for no transport; the IDs are pinned as literal text, so any
// change to matchText or to how an ID is derived from it fails here.
TEST(ManagedPolicyRuleEntry, StableIdentifiers) {
    struct Case {
        Dict entry;
        const char* matchText;
        const char* id;
    };
    const Case cases[] = {
        {Dict{{"Action", "deny"}, {"AppValue", "com.example.app"}},
         "deny|identifier(\"com.example.app\", team: nil)|anything|0|0|0|nil", "75E6D1D1-C858-BCA5-B7A3-72CA303F831D"},
        {Dict{{"Action", "allow"}, {"AppType", "team"}, {"AppValue", "T4VQ8N2KXM"}, {"DestinationType", "domain"},
              {"DestinationValue", "example.com"}, {"Port", 443}, {"IPVersion", 4}, {"Protocol", "tcp"}},
         "allow|team(\"T4VQ8N2KXM\")|domain(\"example.com\")|443|0|4|Optional(TervanquilCore.Transport.tcp)",
         "A2481403-2BC7-8F3B-0886-17ED6EB56A65"},
        {Dict{{"Action", "allow"}, {"AppType", "path"}, {"AppValue", "/opt/a\"b\\c\td"}, {"DestinationType", "network"},
              {"DestinationValue", "10.0.0.0/8"}, {"Port", "8000-8080"}, {"IPVersion", 6}, {"Protocol", "udp"}},
         "allow|path(\"/opt/a\\\"b\\\\c\\td\")|network(\"10.0.0.0/8\")|8000|8080|6|Optional(TervanquilCore.Transport.udp)",
         "CBD193B4-859C-1A16-2669-B3668EA601DD"},
        {Dict{{"Action", "deny"}, {"AppValue", "com.x"}, {"AppTeam", "T1"}, {"DestinationType", "host"},
              {"DestinationValue", "h.example"}, {"Note", "ignored by the identifier"}},
         "deny|identifier(\"com.x\", team: Optional(\"T1\"))|host(\"h.example\")|0|0|0|nil",
         "A0CA4713-5BF7-D3CF-4B82-44A13C28901C"},
        {Dict{{"Action", "allow"}, {"AppType", "apple"}, {"Port", 53}, {"PortTo", 53}, {"Protocol", "udp"}},
         "allow|apple|anything|53|0|0|Optional(TervanquilCore.Transport.udp)", "FEF094A3-F583-06EC-FDBE-44E91B10179F"},
        {Dict{{"Action", "deny"}, {"AppType", "any"}, {"DestinationType", "host"}, {"DestinationValue", "a.b"}},
         "deny|any|host(\"a.b\")|0|0|0|nil", "4B5403B9-0501-F810-4899-4840D4CCAD23"},
    };
    // The match text and the ID are checked apart, so a failure shows whether the text or its
    // derivation changed.
    for (const auto& c : cases) {
        const auto rule = ManagedPolicy::rule(c.entry);
        ASSERT_TRUE(rule) << c.matchText;
        EXPECT_EQ(ManagedPolicy::matchText(*rule), c.matchText);
        EXPECT_EQ(rule->id.string(), c.id) << c.matchText;
    }

    // Note is left out of the ID but is part of the rule, so two entries differing only in their
    // note share an ID yet compare unequal.
    Dict noted = entry({{"Note", "one"}});
    const auto first = ManagedPolicy::rule(noted);
    noted.insert_or_assign("Note", "two");
    const auto second = ManagedPolicy::rule(noted);
    EXPECT_EQ(first->id, second->id);
    EXPECT_NE(first, second);

    Rule quoted = *ManagedPolicy::rule(entry({{"AppValue", "it's\x01"}}));
    EXPECT_EQ(ManagedPolicy::matchText(quoted), "allow|identifier(\"it\\'s\\u{1}\", team: nil)|anything|0|0|0|nil");
}

// --- unlock keys --------------------------------------------------------------

TEST(ManagedPolicyUnlockKeys, DefaultKeyFirstThenEntries) {
    const ManagedPolicy policy(Dict{
        {"UnlockPublicKeys", Array{Dict{{"Name", "desk"}, {"Key", kKeyB}, {"NotAfter", "2026-03-31"}},
                                   Dict{{"Key", kKeyB}, {"NotAfter", "31.03.2026"}},
                                   Dict{{"Key", " " + kKeyA + "\n"}, {"Name", 7}},
                                   Dict{{"Key", "not base64"}},
                                   Dict{{"Key", "AAEC"}}}},
        {"UnlockPublicKey", "\n" + kKeyA + "\n"},
    });
    ASSERT_EQ(policy.unlockKeys.size(), 4u);
    // A NotAfter given as a date alone ends at the last second of that day.
    EXPECT_EQ(policy.unlockKeys[0], (UnlockKey{"default", counting(0), std::nullopt}));
    EXPECT_EQ(policy.unlockKeys[1], (UnlockKey{"desk", counting(32), at("2026-03-31T23:59:59Z")}));
    EXPECT_EQ(policy.unlockKeys[2], (UnlockKey{std::nullopt, counting(0), std::nullopt}));
    EXPECT_EQ(policy.unlockKeys[3].key, (Bytes{0, 1, 2})); // kept, but never verifies a code
    // Warning indexes count positions in UnlockPublicKeys, not in unlockKeys.
    EXPECT_EQ(policy.warnings, (std::vector<std::string>{"UnlockPublicKeys[1] ignored", "UnlockPublicKeys[3] ignored"}));

    // A key stops being valid at its NotAfter itself: one second before, all four count, at
    // 23:59:59 the desk key is gone while the others keep their order.
    EXPECT_EQ(policy.validUnlockKeys(at("2026-03-31T23:59:58Z")).size(), 4u);
    const auto later = policy.validUnlockKeys(at("2026-03-31T23:59:59Z"));
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[1], policy.unlockKeys[2]);

    // A space inside the text is not trimmed away and refuses the default key.
    EXPECT_TRUE(ManagedPolicy(Dict{{"UnlockPublicKey", "AAE C"}}).unlockKeys.empty());
    // An empty text is an unusable key, not a key of no bytes.
    EXPECT_TRUE(ManagedPolicy(Dict{{"UnlockPublicKey", ""}}).unlockKeys.empty());
    // A key text of only whitespace refuses that entry with a warning, and the next entry is still
    // read.
    const ManagedPolicy emptyEntry(Dict{{"UnlockPublicKeys", Array{Dict{{"Key", " "}}, Dict{{"Key", kKeyA}}}}});
    EXPECT_EQ(emptyEntry.unlockKeys.size(), 1u);
    EXPECT_EQ(emptyEntry.warnings, std::vector<std::string>{"UnlockPublicKeys[0] ignored"});
    // An item that is not a dictionary drops every unlock key of the list.
    EXPECT_TRUE(ManagedPolicy(Dict{{"UnlockPublicKeys", Array{Dict{{"Key", kKeyA}}, "x"}}}).unlockKeys.empty());
}

// --- the file -----------------------------------------------------------------

TEST(ManagedPolicyFile, ReadsTheFullFixture) {
    TempDir dir;
    const auto reading = readOwn(dir.write("full.plist", fixture("managed-full.plist")));
    ASSERT_EQ(reading.kind, ManagedPolicy::Reading::Kind::policy);
    const ManagedPolicy& p = reading.policy;
    EXPECT_TRUE(p.isConfigured);
    ASSERT_EQ(p.rules.size(), 2u);
    EXPECT_EQ(p.rules[0].note, "no trackers");
    EXPECT_EQ(p.rules[1].app, AppMatch::teamID("T4VQ8N2KXM"));
    EXPECT_EQ(p.rules[1].port, 8000);
    EXPECT_EQ(p.rules[1].portTo, 8080);
    EXPECT_EQ(p.rules[1].transport, Transport::tcp());
    EXPECT_EQ(p.startMode, FilterMode::blockEverything());
    EXPECT_EQ(p.promptTimeout, 45.5);
    EXPECT_EQ(p.promptFallback, Verdict::allow);
    EXPECT_EQ(p.historyRetentionDays, 30);
    EXPECT_EQ(p.endUserVisibility, true);
    ASSERT_EQ(p.unlockKeys.size(), 3u);
    EXPECT_EQ(p.unlockKeys[0].key, counting(0));
    EXPECT_EQ(p.unlockKeys[1].notAfter, at("2026-03-31T12:00:00Z"));
    EXPECT_EQ(p.unlockKeys[2].notAfter, at("2027-01-15T23:59:59Z"));
    EXPECT_EQ(p.unlockMaxMinutes, 120);
    EXPECT_EQ(p.blockMessage, "Blocked by Example IT.");
    EXPECT_EQ(p.blockMessageIntervalMinutes, 5);
    EXPECT_FALSE(p.managementLifeline);
    EXPECT_EQ(p.logDecisions, LogDecisions::denied);
    EXPECT_TRUE(p.logDestinations);
    EXPECT_TRUE(p.allowCapture);
    EXPECT_EQ(p.warnings, std::vector<std::string>{"ManagedRules[1] ignored"});
}

// The binary and XML readings and a second reading must all be equal, so neither the format nor
// earlier reads change the result; load gives just the policy of the reading.
TEST(ManagedPolicyFile, SameContentReadsEqualFromXMLBinaryAndTwice) {
    TempDir dir;
    // The binary fixture holds what the XML one says, converted by libplist.
    const auto xmlPath = dir.write("xml.plist", fixture("managed-full.plist"));
    const auto binaryPath = dir.write("binary.plist", fixture("managed-full.binary.plist"));

    const auto first = readOwn(xmlPath);
    ASSERT_EQ(first.kind, ManagedPolicy::Reading::Kind::policy);
    EXPECT_EQ(readOwn(xmlPath), first);
    EXPECT_EQ(readOwn(binaryPath), first);
    EXPECT_EQ(ManagedPolicy::load(xmlPath, ::geteuid()), first.policy);
}

// A binary property list of one dictionary holding `value` under `key`: an
// 8-byte integer where it fits one, else a 16-byte one, as encoders write them.
std::string binaryPlist(const std::string& key, __int128 number) {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    offsets.push_back(out.size());
    out += "\xD1\x01\x02"; // a dictionary of one entry: key object 1, value object 2
    offsets.push_back(out.size());
    // A short ASCII string keeps its length in the low four bits of the marker; 15 there means the
    // length follows, so 15 characters already need the longer form.
    if (key.size() < 15) {
        out += static_cast<char>(0x50 | key.size());
    } else {
        out += "\x5F\x10"; // the length follows as a 1-byte integer
        out += static_cast<char>(key.size());
    }
    out += key;
    offsets.push_back(out.size());
    // Numbers that fit 64 bits get the 8-byte integer marker, others the 16-byte one.
    const bool narrow = number >= std::numeric_limits<std::int64_t>::min() && number <= std::numeric_limits<std::int64_t>::max();
    out += narrow ? '\x13' : '\x14';
    // Writes the bytes most significant first; shifting the signed 128-bit value repeats the sign
    // bits, so -1 is all 0xFF.
    for (int shift = narrow ? 56 : 120; shift >= 0; shift -= 8) out += static_cast<char>(number >> shift);
    // The offset table starts here and holds one byte per object: dictionary, key, value.
    const std::size_t table = out.size();
    for (const std::size_t offset : offsets) out += static_cast<char>(offset);
    // The trailer is 32 bytes: offset size and reference size at 6 and 7, the object count ending
    // at 15, the top object at 16 to 23 left 0 for the dictionary, and the table offset ending at
    // 31.
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = 3; // objects
    trailer[31] = static_cast<char>(table);
    return out + trailer;
}

// A profile integer is read as the number it is, in XML as in binary form:
// one beyond what a key holds leaves the key as if it were absent, so the
// history keeps its records and the user's own choice stays, and none is
// taken for the small number its low 64 bits make (a binary 2^64 + 30 was 30
// minutes of unlock, 2^63 a retention of one day and a time-out of 0.1 s).
TEST(ManagedPolicyFile, ProfileIntegersOfAnyWidthReadAsThemselvesForEveryKey) {
    constexpr __int128 two63 = static_cast<__int128>(1) << 63;
    constexpr __int128 two64 = static_cast<__int128>(1) << 64;
    // An empty optional stands for a key left as if absent.
    constexpr std::optional<std::int64_t> unset; // the key reads as absent
    struct Case {
        const char* text;
        __int128 number;
        std::optional<std::int64_t> retention;
    };
    // Each case gives the decimal text for the XML form, the same number for the binary form, and
    // the retention expected: only values within the signed 64-bit range are kept.
    const Case cases[] = {
        {"9223372036854775807", two63 - 1, std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", two63, unset},
        {"18446744073709551615", two64 - 1, unset},
        {"18446744073709551616", two64, unset},
        {"18446744073709551617", two64 + 1, unset},
        {"18446744073709551646", two64 + 30, unset},
        {"100000000000000000000", static_cast<__int128>(100000000000000000000.0), unset},
        {"-1", -1, -1},
        {"-9223372036854775808", -two63, std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", -two63 - 1, unset},
        {"-18446744073709551615", -two64 + 1, unset},
        {"-18446744073709551646", -two64 + 30, unset},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The real nearest the number, which the timeout should equal in every case.
        const auto real = static_cast<double>(c.number);
        for (const bool binary : {false, true}) {
            SCOPED_TRACE(std::string(c.text) + (binary ? " binary" : " XML"));
            // Each call overwrites the same file with a profile of only `key`, so every key is
            // read on its own.
            auto read = [&](const std::string& key) {
                const std::string content = binary ? binaryPlist(key, c.number)
                                                   : xmlPlist("<dict><key>" + key + "</key><integer>" + c.text +
                                                              "</integer></dict>");
                const auto reading = readOwn(dir.write("profile.plist", content));
                // EXPECT rather than ASSERT so the other keys are still checked, with the reader's
                // reason shown.
                EXPECT_EQ(reading.kind, ManagedPolicy::Reading::Kind::policy) << reading.reason;
                return reading.policy;
            };
            EXPECT_EQ(read("HistoryRetentionDays").historyRetentionDays, c.retention);
            // The number as read (a real next to -2^63 stands for one just
            // below it, so that it too does not fit).
            EXPECT_DOUBLE_EQ(read("PromptTimeoutSeconds").promptTimeout.value_or(0), real);
            // Neither minute key has a whole number here that fits: 2^63 - 1
            // is read through its real, 2^63.
            EXPECT_EQ(read("UnlockMaxMinutes").unlockMaxMinutes, 480);
            EXPECT_EQ(read("BlockMessageIntervalMinutes").blockMessageIntervalMinutes, 15);
        }
    }

    // Inside a rule entry a port or IP version whose low bits make a usable
    // one makes the entry unusable, as any number out of its range does.
    const std::tuple<std::string, const char*, __int128> entryCases[] = {
        {"Port", "18446744073709552059", two64 + 443},
        {"IPVersion", "18446744073709551620", two64 + 4},
    };
    for (const auto& [key, text, number] : entryCases) {
        for (const bool binary : {false, true}) {
            SCOPED_TRACE(key + (binary ? " binary" : " XML"));
            const std::string content = binary ? binaryPlist(key, number)
                                               : xmlPlist("<dict><key>" + key + "</key><integer>" + text +
                                                          "</integer></dict>");
            // Parses the bytes directly, without a file and its checks, so the value can be placed
            // inside a rule entry; ASSERT guards the lookup that follows.
            const auto read = parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
            ASSERT_TRUE(read);
            Dict entry{{"Action", "allow"}, {"AppValue", "org.example.tool"}};
            // at throws if the parsed dictionary lacks `key`.
            entry[key] = read->get<Dict>()->at(key);
            EXPECT_EQ(ManagedPolicy::rule(entry), std::nullopt);
        }
    }
}

// A profile number is taken only when written as the format writes one.
// Anything else makes the profile unreadable, so the policy in force stays
// and nothing is pruned: such texts were read as 0 or as their leading
// digits, a retention of 1 day that deleted the history, a time-out of
// 0.1 s, port 443 of "443abc", a 600-minute unlock cut to 30.
TEST(ManagedPolicyFile, ProfileNumbersWrittenLooselyMakeTheProfileUnreadableForEveryKey) {
    const std::string keys[] = {"HistoryRetentionDays", "PromptTimeoutSeconds", "UnlockMaxMinutes", "Port", "IPVersion"};
    const auto profile = [](const std::string& key, const std::string& number) {
        // The three top-level keys go straight in the profile dictionary; Port and IPVersion go
        // inside the one entry of ManagedRules.
        if (key != "Port" && key != "IPVersion") return xmlPlist("<dict><key>" + key + "</key>" + number + "</dict>");
        return xmlPlist("<dict><key>ManagedRules</key><array><dict><key>Action</key><string>allow</string>"
                        "<key>AppValue</key><string>org.example.tool</string><key>" + key + "</key>" + number +
                        "</dict></array></dict>");
    };
    // Empty numbers, words, separators, an exponent in an integer, trailing text, digits split by
    // CDATA or a comment, a character reference and non-numeric reals must all make the profile
    // unreadable.
    const std::string loose[] = {
        "<integer/>", "<integer></integer>", "<integer>abc</integer>", "<integer>1,000</integer>",
        "<integer>1 000</integer>", "<integer>1e3</integer>", "<integer>443abc</integer>",
        "<integer>1<![CDATA[000]]></integer>", "<integer>-<!-- -->18446744073709551615</integer>",
        "<integer>&#49;</integer>", "<real></real>", "<real>abc</real>", "<real>600 minutes</real>",
    };
    TempDir dir;
    for (const auto& key : keys) {
        for (const auto& number : loose) {
            const auto reading = readOwn(dir.write("profile.plist", profile(key, number)));
            EXPECT_EQ(reading.kind, ManagedPolicy::Reading::Kind::unreadable) << key << " " << number;
        }
        // Spellings of the format's own syntax read as the plain decimal
        // does, and as the binary form's typed integer where there is one.
        const auto plain = readOwn(dir.write("profile.plist", profile(key, "<integer>6</integer>")));
        ASSERT_EQ(plain.kind, ManagedPolicy::Reading::Kind::policy) << key;
        // binaryPlist writes only a top-level dictionary, so the binary comparison is skipped for
        // the two rule-entry keys.
        if (key != "Port" && key != "IPVersion") {
            EXPECT_EQ(readOwn(dir.write("profile.plist", binaryPlist(key, 6))).policy, plain.policy) << key;
        }
        // Whitespace inside the tags and around the digits, a plus sign, a hex prefix and leading
        // zeros are the format's own spellings and must read as 6.
        for (const std::string number : {"<integer >\n+6 </integer\t>", "<integer>0x6</integer>", "<integer>006</integer>"}) {
            EXPECT_EQ(readOwn(dir.write("profile.plist", profile(key, number))).policy, plain.policy) << key << " " << number;
        }
    }

    // A number that no real holds is named as it was written, cut short.
    const auto huge = readOwn(dir.write("profile.plist", profile("HistoryRetentionDays", "<integer>" + std::string(400, '7') + "</integer>")));
    ASSERT_EQ(huge.kind, ManagedPolicy::Reading::Kind::policy);
    EXPECT_EQ(huge.policy.historyRetentionDays, std::nullopt);
    EXPECT_EQ(huge.policy.warnings, std::vector<std::string>{"HistoryRetentionDays \"" + std::string(32, '7') +
                                                             "\u2026 (400 characters)\" ignored"});
    // A real too large to hold is quoted in the warning as written, not as the infinity it
    // becomes.
    const auto real = readOwn(dir.write("profile.plist", profile("PromptTimeoutSeconds", "<real>-1e999</real>")));
    EXPECT_EQ(real.policy.warnings, std::vector<std::string>{"PromptTimeoutSeconds \"-1e999\" ignored"});
}

// The example profile the package gives administrators must read cleanly.
TEST(ManagedPolicyFile, TheShippedExampleReadsWithoutWarnings) {
    TempDir dir;
    // The example sits outside the fixtures folder, four levels up under packaging/Admin.
    std::ifstream file(std::string(TERVANQUIL_TEST_FIXTURES) + "/../../../../packaging/Admin/example-profile.plist");
    std::ostringstream contents;
    contents << file.rdbuf();
    // An empty text means the example could not be read, which would otherwise fail later as an
    // unreadable profile.
    ASSERT_FALSE(contents.str().empty());
    const auto reading = readOwn(dir.write("example.plist", contents.str()));
    ASSERT_EQ(reading.kind, ManagedPolicy::Reading::Kind::policy);
    const auto& policy = reading.policy;
    EXPECT_TRUE(policy.isConfigured);
    EXPECT_EQ(policy.warnings, std::vector<std::string>{});
    EXPECT_EQ(policy.startMode, FilterMode::ask());
    EXPECT_EQ(policy.rules.size(), 2u);
    EXPECT_EQ(policy.unlockMaxMinutes, 240);
}

// A missing file, or a missing folder above it, is absent with an empty reason, and load then
// gives the default policy.
TEST(ManagedPolicyFile, AbsentAndUnreadable) {
    TempDir dir;
    using Kind = ManagedPolicy::Reading::Kind;
    EXPECT_EQ(readOwn((dir.path() / "missing.plist").string()).kind, Kind::absent);
    EXPECT_EQ(readOwn((dir.path() / "no-dir" / "x.plist").string()).kind, Kind::absent);
    EXPECT_EQ(ManagedPolicy::load((dir.path() / "missing.plist").string()), ManagedPolicy());

    const std::string list = xmlPlist("<array><string>a</string></array>");
    struct Case {
        const char* what;
        std::string path;
    };
    // Each of these must be unreadable rather than absent, so the policy in force is kept, and the
    // reason must name the path.
    const Case cases[] = {
        {"top level is a list", dir.write("list.plist", list)},
        {"not a property list", dir.write("garbage.plist", "StartMode=block")},
        {"old text form", dir.write("text.plist", "{ StartMode = block; }")},
        {"empty file", dir.write("empty.plist", "")},
        // libplist aborts the process on such a key unless it is refused first.
        {"a key with a NUL in it", dir.write("nul.plist", fixture("nul-in-key.binary.plist"))},
        {"a directory", dir.path().string()},
    };
    for (const auto& c : cases) {
        const auto reading = readOwn(c.path);
        EXPECT_EQ(reading.kind, Kind::unreadable) << c.what;
        // The reason is for the filter's log: it names the file.
        EXPECT_NE(reading.reason.find(c.path), std::string::npos) << c.what << ": " << reading.reason;
    }
    EXPECT_EQ(readOwn((dir.path() / "missing.plist").string()).reason, "");
}

// Ownership by the expected user is required, and so is that no group, other user or writer of the
// folder can change the file; each refusal has its own reason.
TEST(ManagedPolicyFile, CountsOnlyWhenNobodyElseCanWriteIt) {
    TempDir dir;
    using Kind = ManagedPolicy::Reading::Kind;
    const std::string content = xmlPlist("<dict><key>StartMode</key><string>block</string></dict>");

    const auto owned = dir.write("owned.plist", content, 0644);
    EXPECT_EQ(readOwn(owned).kind, Kind::policy);
    // Expecting a different owner refuses the file, and the reason names the user who does own it.
    const auto foreign = ManagedPolicy::read(owned, ::geteuid() + 1);
    EXPECT_EQ(foreign.kind, Kind::unreadable) << "owned by another user";
    EXPECT_NE(foreign.reason.find("is owned by user " + std::to_string(::geteuid())), std::string::npos)
        << foreign.reason;

    // Mode 0646 lets every user write the file.
    const auto world = readOwn(dir.write("world.plist", content, 0646));
    EXPECT_EQ(world.kind, Kind::unreadable);
    EXPECT_NE(world.reason.find("every user can write it"), std::string::npos) << world.reason;

    // A group's members are others too, even root's group's.
    const auto group = readOwn(dir.write("group.plist", content, 0664));
    EXPECT_EQ(group.kind, Kind::unreadable);
    EXPECT_NE(group.reason.find("can write it"), std::string::npos) << group.reason;

    // So is whoever may write the folder: they can put another file there.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const auto folder = readOwn(owned);
    EXPECT_EQ(folder.kind, Kind::unreadable);
    EXPECT_NE(folder.reason.find("every user can write the folder " + dir.path().string()), std::string::npos)
        << folder.reason;
    // Puts the folder back to owner-only, as mkdtemp made it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

} // namespace
} // namespace tervanquil
