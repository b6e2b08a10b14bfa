/*
 * Checks the user-facing texts that ConnectionTexts builds from connection records, capture state
 * and preview results. Filter phrases are not just compared as strings: they are parsed back with
 * ConnectionFilter and must match the record they were made from. Records come from
 * testing::connection, and matching is evaluated at testing::fixedNow, so the results do not
 * depend on the clock.
 */
#include "TervanquilApp/Connections/ConnectionTexts.hpp"

#include <gtest/gtest.h>

#include "Connections/Records.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace tervanquil {
namespace {

using testing::connection;

// A phrase made from a connection must select that connection's value and
// nothing that merely resembles it, whatever characters the value holds.
TEST(ConnectionTexts, FilterPhrasesSelectExactlyTheValueTheyWereMadeFrom) {
    // Each app name holds characters the filter language could read as quoting, wildcards, sets or
    // operators, and each is paired with a near name. filterByApp has to quote and escape the name
    // so that the phrase matches only the exact name.
    struct Case {
        std::string app;
        std::string lookalike;
    };
    const Case cases[] = {
        {"curl", "curl2"},
        {"say \"hi\"", "say hi"},
        {"a*b", "aXXb"},
        {"what?", "whatX"},
        {"[ab]", "a"},
        {"x || y", "x"},
        {"back\\slash", "backslash"},
        {"dots.and(parens)", "dotsXand(parens)"},
        {"\"", "x"},
    };
    for (const auto& c : cases) {
        const auto wanted = connection("/opt/" + c.app, "example.org", std::nullopt, 443);
        const auto other = connection("/opt/" + c.lookalike, "example.org", std::nullopt, 443);
        const std::string phrase = ConnectionTexts::filterByApp(wanted.flow);
        // Puts the generated phrase into any failure message, so a bad case shows the text that
        // was parsed.
        SCOPED_TRACE(phrase);
        const ConnectionFilter filter(phrase);
        EXPECT_TRUE(filter.matches(wanted, testing::fixedNow()));
        EXPECT_FALSE(filter.matches(other, testing::fixedNow()));
    }
    // The phrase uses only the last path component, quoted, so "/usr/bin/curl" becomes app ==
    // "curl".
    EXPECT_EQ(ConnectionTexts::filterByApp(connection("/usr/bin/curl", "a.b", std::nullopt, 1).flow), "app == \"curl\"");
}

TEST(ConnectionTexts, FilterByDestinationUsesTheHostElseTheAddressElseNothing) {
    // A host wins over an address even when both are present, and the expected phrase shows the
    // host lowercased.
    const auto byHost = connection("/usr/bin/curl", "Example.org", "93.184.216.34", 443);
    const auto byAddress = connection("/usr/bin/curl", std::nullopt, "10.1.2.3", 22);
    const auto byNothing = connection("/usr/bin/curl", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(ConnectionTexts::filterByDestination(byHost.flow), "host == \"example.org\"");
    EXPECT_EQ(ConnectionTexts::filterByDestination(byAddress.flow), "ip.addr == 10.1.2.3");
    EXPECT_TRUE(ConnectionFilter(ConnectionTexts::filterByDestination(byAddress.flow)).matches(byAddress, testing::fixedNow()));
    // Incomplete on purpose: the field turns red and lists every record.
    EXPECT_EQ(ConnectionTexts::filterByDestination(byNothing.flow), "ip.addr == ");
    // The empty-destination phrase must fail to parse, which is what lets the field show an error
    // while every record stays listed.
    EXPECT_THROW(ConnectionFilter("ip.addr == "), ConnectionFilter::ParseError);
}

TEST(ConnectionTexts, ResultNoteNamesADifferingWouldBeVerdictOnly) {
    auto record = connection("/usr/bin/curl", "example.org", std::nullopt, 443, Verdict::allow);
    record.reason = Reason::mode(FilterMode::Kind::monitorOnly);
    const std::string plain = ConnectionTexts::resultNote(record);
    // rfind with start position 0 only finds the prefix at the very beginning, so this asserts
    // that the note starts with "· ".
    EXPECT_EQ(plain.rfind("· ", 0), 0u);
    record.wouldBe = Verdict::allow;
    // A would-be verdict equal to the actual verdict adds nothing; only a differing one appends
    // the clause.
    EXPECT_EQ(ConnectionTexts::resultNote(record), plain);
    record.wouldBe = Verdict::deny;
    EXPECT_EQ(ConnectionTexts::resultNote(record), plain + ", but your rules would have denied it");
    EXPECT_EQ(ConnectionTexts::wouldBeTooltip(record), "Would be denied by your rules");
}

TEST(ConnectionTexts, CaptureMenuFollowsTheCaptureState) {
    CaptureStatus status;
    status.state = CaptureStatus::State::running;
    EXPECT_EQ(ConnectionTexts::captureMenuTitle(status), "Recording… Zero KB");
    status.state = CaptureStatus::State::finished;
    status.connections = 3;
    // 1,260,000 bytes is expected as "1.3 MB", which is 1.26 decimal megabytes rounded to one
    // place. Once finished, the menu title drops the size.
    status.bytes = 1'260'000;
    status.reason = "time is up";
    EXPECT_EQ(ConnectionTexts::captureMenuTitle(status), "Recording");
    EXPECT_EQ(ConnectionTexts::captureStatusLine(status), "3 connections, 1.3 MB — time is up");
}

TEST(ConnectionTexts, PreviewSummaryAddsClausesOnlyForCountsThatAreThere) {
    struct Case {
        SimulationResult result;
        std::string span;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "", "Of 0 recorded connections: 0 would be allowed, 0 denied."},
        {{12, 9, 1, 2, 0, 3, {}}, " (span)",
         "Of 12 recorded connections (span): 9 would be allowed, 1 denied, 2 would be asked about. 3 differ from what "
         "happened."},
        {{1, 0, 1, 0, 0, 0, {}}, " (span)", "Of 1 recorded connections (span): 0 would be allowed, 1 denied."},
    };
    // An empty result still names the allowed and denied counts, while the asked-about clause and
    // the differ sentence appear only when their counts are nonzero.
    for (const auto& c : cases) EXPECT_EQ(ConnectionTexts::previewSummary(c.result, c.span), c.expected);
}

TEST(ConnectionTexts, SuggestedExportNameCarriesTheUTCDate) {
    // 23:30 UTC is already the next day east of UTC; the name keeps UTC's.
    const Date lateEvening = Date(std::chrono::seconds(1'700'000'000 - (1'700'000'000 % 86400) + 84600));
    EXPECT_EQ(ConnectionTexts::suggestedExportName(lateEvening), "Tervanquil connections 2023-11-14");
}

} // namespace
} // namespace tervanquil
