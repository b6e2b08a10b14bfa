/*
 * JSON writer tests cover jsonText's layout: two-space indent, sorted keys, " : " separators,
 * escaped slashes and empty containers kept on one line. They also check json and jsonList over
 * vectors of rules and connection records, a status document with its defaults, and the fallback
 * when a number cannot be written.
 */
#include "TervanquilApp/CLI/CLIJSON.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Model/Rule.hpp"

#include "Samples.hpp"

namespace tervanquil::CLI {
namespace {

TEST(CLIJSON, IndentsByTwoSortsKeysAndEscapesSlashes) {
    Json document = Json::object();
    // Keys go in as zeta, alpha, empty, none and come out alphabetically, so the output order does
    // not follow the insertion order.
    document["zeta"] = Json::array({1, 2.5, "a/b"});
    document["alpha"] = Json::object({{"y", true}, {"x", nullptr}});
    document["empty"] = Json::array();
    document["none"] = Json::object();
    EXPECT_EQ(jsonText(document),
              "{\n"
              "  \"alpha\" : {\n"
              "    \"x\" : null,\n"
              "    \"y\" : true\n"
              "  },\n"
              "  \"empty\" : [],\n"
              "  \"none\" : {},\n"
              "  \"zeta\" : [\n"
              "    1,\n"
              "    2.5,\n"
              "    \"a\\/b\"\n"
              "  ]\n"
              "}");
}

TEST(CLIJSON, AnEmptyListIsTwoBrackets) {
    // Both writers give "[]" for an empty list, with no line break.
    EXPECT_EQ(json(std::vector<Rule>()), "[]");
    EXPECT_EQ(jsonList(std::vector<Rule>()), "[]");
}

// A long list is written a record at a time, into the very text the whole
// document gives, hidden characters of a name from outside escaped alike.
TEST(CLIJSON, AListWrittenARecordAtATimeIsTheWholeDocumentsText) {
    std::vector<ConnectionRecord> records;
    for (const std::string host : {"a.example", "b\u202Eexample", "c/d.example"})
        records.push_back(testing::sampleRecord(host, Date(std::chrono::milliseconds(1700000000500))));
    // The process path carries a line break, so escaping is also checked inside a nested field.
    records[1].flow.process.path = "/opt/x\nline";
    EXPECT_EQ(jsonList(records), json(records));
    // A single record is compared as well, a list with no separator between records.
    EXPECT_EQ(jsonList(std::vector<ConnectionRecord>(records.begin(), records.begin() + 1)),
              json(std::vector<ConnectionRecord>(records.begin(), records.begin() + 1)));
}

TEST(CLIJSON, StatusIsWrittenWithItsDatesInUTC) {
    FilterStatus status;
    status.mode = FilterMode::allowEverything(Date(std::chrono::seconds(1767225600)));
    status.policy = PromptPolicy(45, Verdict::allow);
    status.ruleCount = 12;
    status.extensionVersion = "0.1.0 (1)";
    status.unlockedUntil = Date(std::chrono::seconds(1767229200) + std::chrono::milliseconds(700));
    // Fields the test leaves unset appear with their default values. The mode is written as a
    // nested object keyed by its case. The 700 ms in unlockedUntil are dropped, because the
    // written time has whole seconds only.
    EXPECT_EQ(json(status),
              "{\n"
              "  \"appConnected\" : false,\n"
              "  \"blockNotices\" : false,\n"
              "  \"endUserVisible\" : true,\n"
              "  \"extensionVersion\" : \"0.1.0 (1)\",\n"
              "  \"flowsDecided\" : 0,\n"
              "  \"flowsPending\" : 0,\n"
              "  \"historyAllowed\" : true,\n"
              "  \"managedPolicy\" : false,\n"
              "  \"managedRuleCount\" : 0,\n"
              "  \"mode\" : {\n"
              "    \"allowEverything\" : {\n"
              "      \"until\" : \"2026-01-01T00:00:00Z\"\n"
              "    }\n"
              "  },\n"
              "  \"modeLocked\" : false,\n"
              "  \"policy\" : {\n"
              "    \"fallback\" : \"allow\",\n"
              "    \"timeout\" : 45\n"
              "  },\n"
              "  \"ruleCount\" : 12,\n"
              "  \"unlockAvailable\" : false,\n"
              "  \"unlockedUntil\" : \"2026-01-01T01:00:00Z\"\n"
              "}");
}

TEST(CLIJSON, AValueThatCannotBeWrittenPrintsAsAnEmptyObject) {
    FilterStatus status;
    // A single NaN anywhere in the status turns the whole output into "{}" rather than a partial
    // document. A lone infinite number does the same.
    status.startedAfterBoot = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(json(status), "{}");
    EXPECT_EQ(jsonText(Json(std::numeric_limits<double>::infinity())), "{}");
}

} // namespace
} // namespace tervanquil::CLI
