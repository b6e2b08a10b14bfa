/*
 * Checks ConnectionRecord's JSON form. An absent wouldBe is left out entirely. The compact sorted
 * form used for history lines puts the flow and its date first. A record that stands for several
 * flows also carries flowCount and lastDate. Each encoded form is decoded and compared with the
 * original.
 */
#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace IPC = TervanquilIPC;

TEST(ConnectionRecord, JSONLeavesAbsentWouldBeOutAndSortsForHistoryLines) {
    ConnectionRecord record{flowTo("h.example", "1.2.3.4", 443), Verdict::allow, Reason::mode(FilterMode::Kind::ask),
                            std::nullopt};
    std::string json = IPC::encode(record);
    // With wouldBe empty, the key does not appear at all, not even as null.
    EXPECT_EQ(json.find("wouldBe"), std::string::npos);
    EXPECT_EQ(IPC::decode<ConnectionRecord>(json), record);
    EXPECT_EQ(record.id(), record.flow.id);

    record.wouldBe = Verdict::deny;
    std::string line = JSONWriter::compactSorted().write(toJson(record));
    // Sorted keys put "flow" first and "date" first inside it, so every history line begins with
    // the flow's date.
    EXPECT_TRUE(line.starts_with(R"({"flow":{"date":"2025-01-31T08:15:00Z","destination":{"address":"1.2.3.4")")) << line;
    EXPECT_NE(line.find(R"("reason":{"mode":{"_0":"ask"}},"verdict":"allow","wouldBe":"deny"})"), std::string::npos) << line;
    EXPECT_EQ(IPC::decode<ConnectionRecord>(line), record);
    // A record that has no flow fails to decode.
    EXPECT_THROW(IPC::decode<ConnectionRecord>(R"({"verdict":"allow","reason":{"lifeline":{}}})"), DecodingError);
}

TEST(ConnectionRecord, ARecordOfSeveralFlowsSaysHowManyAndWhenTheLastCame) {
    ConnectionRecord record{flowTo("h.example", "1.2.3.4", 443), Verdict::deny, Reason::mode(FilterMode::Kind::ask),
                            std::nullopt, std::nullopt, std::nullopt};
    // With flowCount unset, flows() reports a single flow.
    EXPECT_EQ(record.flows(), 1);
    record.flowCount = 40;
    record.lastDate = record.flow.date + std::chrono::seconds(3);
    EXPECT_EQ(record.flows(), 40);
    const std::string line = JSONWriter::compactSorted().write(toJson(record));
    // After "flow", where the history reads a line's date.
    EXPECT_TRUE(line.starts_with(R"({"flow":{"date":"2025-01-31T08:15:00Z")")) << line;
    // flowCount and lastDate fall between "flow" and "reason" in sorted order.
    EXPECT_NE(line.find(R"(},"flowCount":40,"lastDate":"2025-01-31T08:15:03Z","reason":)"), std::string::npos) << line;
    EXPECT_EQ(IPC::decode<ConnectionRecord>(line), record);
}

} // namespace
} // namespace tervanquil
