/*
 * Checks that FilterStatus survives the JSON coding of TervanquilIPC: decoding fills later keys
 * with defaults when they are missing or null, refuses missing required keys and wrong types, and
 * encoding writes a fixed key order that decodes back to an equal value. kFirstEight and
 * withFirstEight describe the same status twice, once as JSON text and once as a built value, so
 * each test can compare one with the other. Tests add keys after kFirstEight to reach the later
 * fields.
 */
#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace IPC = TervanquilIPC;

// The keys every encoding starts with, without braces so tests can wrap them or append keys; the
// second piece uses the x delimiter because "1.0 (7)" followed by a quote would otherwise close
// the raw string early.
const std::string kFirstEight =
    R"("mode":{"ask":{}},"policy":{"timeout":30,"fallback":"deny"},"ruleCount":3,"managedRuleCount":1,)"
    R"x("flowsDecided":10,"flowsPending":2,"extensionVersion":"1.0 (7)","appConnected":true)x";

// The value kFirstEight describes; policy is left at its default, so the tests rely on a default
// policy coding as a timeout of 30 with a deny fallback.
FilterStatus withFirstEight() {
    FilterStatus status;
    status.mode = FilterMode::ask();
    status.ruleCount = 3;
    status.managedRuleCount = 1;
    status.flowsDecided = 10;
    status.flowsPending = 2;
    status.extensionVersion = "1.0 (7)";
    status.appConnected = true;
    return status;
}

// The second text sets every later key to null and adds an unknown "future" key, and both texts
// must decode to the same value as withFirstEight.
TEST(FilterStatus, LaterKeysTakeTheirDefaultsWhenMissingOrNull) {
    const FilterStatus expected = withFirstEight();
    EXPECT_EQ(IPC::decode<FilterStatus>("{" + kFirstEight + "}"), expected);
    EXPECT_EQ(IPC::decode<FilterStatus>("{" + kFirstEight +
                                        R"(,"managedPolicy":null,"endUserVisible":null,"modeLocked":null,)"
                                        R"("unlockedUntil":null,"unlockAvailable":null,"blockNotices":null,)"
                                        R"("startedAfterBoot":null,"historyAllowed":null,"warnings":null,"retentionDays":null,)"
                                        R"("lockedSettings":null,"flowsDroppedUnasked":null,"future":1})"),
              expected);
    // These two defaults are true, so the null case proves that null takes the default rather than
    // false.
    EXPECT_TRUE(expected.endUserVisible);
    EXPECT_TRUE(expected.historyAllowed);
}

// Each text must throw DecodingError: appConnected missing, a required key set to null, later keys
// of the wrong JSON type, an unknown mode case, and a top level that is not an object.
TEST(FilterStatus, RequiredKeysAndTypesAreStrict) {
    const std::string cases[] = {
        R"({"mode":{"ask":{}},"policy":{"timeout":30,"fallback":"deny"},"ruleCount":3,"managedRuleCount":1,)"
        R"x("flowsDecided":10,"flowsPending":2,"extensionVersion":"1.0 (7)"})x",
        "{" + kFirstEight + R"(,"appConnected":null})",
        "{" + kFirstEight + R"(,"endUserVisible":"yes"})",
        "{" + kFirstEight + R"(,"unlockedUntil":12})",
        "{" + kFirstEight + R"(,"startedAfterBoot":"soon"})",
        "{" + kFirstEight + R"(,"warnings":"Rules are not being saved."})",
        "{" + kFirstEight + R"(,"flowsDroppedUnasked":"many"})",
        R"({"mode":{"weekend":{}},)" + kFirstEight.substr(kFirstEight.find("\"policy\"")) + "}",
        "[]",
    };
    // The text is streamed into the failure message so a case that decodes names itself.
    for (const auto& text : cases) EXPECT_THROW(IPC::decode<FilterStatus>(text), DecodingError) << text;
}

// Unset optional fields are left out of the encoding while the boolean ones are always written, so
// the first expectation is exact; once every field is set, only the tail is pinned because dates
// come before it.
TEST(FilterStatus, WritesEveryFieldAndReadsBackEqual) {
    FilterStatus status = withFirstEight();
    EXPECT_EQ(IPC::encode(status), "{" + kFirstEight +
                                       R"(,"managedPolicy":false,"endUserVisible":true,"modeLocked":false,)"
                                       R"("unlockAvailable":false,"blockNotices":false,"historyAllowed":true})");

    status.mode = FilterMode::allowEverything(kNow);
    status.managedPolicy = true;
    status.endUserVisible = false;
    status.modeLocked = true;
    status.unlockedUntil = kNow;
    status.unlockAvailable = true;
    status.blockNotices = true;
    status.startedAfterBoot = 12.25;
    status.historyAllowed = false;
    status.warnings = {"Rules are not being saved.", "The history is not being written."};
    status.retentionDays = 3;
    status.lockedSettings = {"PromptTimeoutSeconds", "HistoryRetentionDays"};
    status.flowsDroppedUnasked = 4021;
    EXPECT_TRUE(IPC::encode(status).ends_with(
        R"(,"warnings":["Rules are not being saved.","The history is not being written."],)"
        R"("retentionDays":3,"lockedSettings":["PromptTimeoutSeconds","HistoryRetentionDays"],)"
        R"("flowsDroppedUnasked":4021})"));
    // locks answers by membership in lockedSettings, matching the whole name.
    EXPECT_TRUE(status.locks("HistoryRetentionDays"));
    EXPECT_FALSE(status.locks("PromptFallback"));
    EXPECT_EQ(IPC::decode<FilterStatus>(IPC::encode(status)), status);
    // The changed fields must also change the hash, not only equality.
    EXPECT_NE(std::hash<FilterStatus>{}(status), std::hash<FilterStatus>{}(withFirstEight()));
}

} // namespace
} // namespace tervanquil
