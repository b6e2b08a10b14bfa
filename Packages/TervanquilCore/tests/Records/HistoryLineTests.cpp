#include "TervanquilCore/Records/HistoryLine.hpp"
#include "TervanquilCore/Records/HistoryStore.hpp"
#include "TervanquilCore/Model/JSONWriter.hpp"

#include <chrono>
#include <limits>

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

// What the JSON parser makes of a line; nothing when it refuses it.
std::optional<ConnectionRecord> parsed(std::string_view line) {
    try {
        ConnectionRecord record;
        fromJson(parseJSON(line), record);
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Records with every case of every part: each optional present and absent,
// every reason and transport, text with the writer's escapes.
std::vector<ConnectionRecord> everyShape() {
    const UUID ruleID = UUID::random();
    std::vector<ConnectionRecord> records;
    const Reason reasons[] = {Reason::rule(ruleID, RuleOrigin::managed), Reason::rule(ruleID, RuleOrigin::baseline),
                              Reason::mode(FilterMode::Kind::blockList), Reason::promptAnswer(),
                              Reason::promptTimeout(), Reason::noPromptApp(), Reason::unlocked(), Reason::lifeline(),
                              Reason::managedNoPrompt()};
    const Transport transports[] = {Transport::tcp(), Transport::udp(), Transport::other(1), Transport::other(-7)};
    const ProcessIdentity processes[] = {
        process(),
        process("/opt/a \"quoted\" \\ path", "org.bundle", "org.signing", "TEAM1", true, -1),
        process("/usr/bin/x", std::nullopt, std::nullopt, "T", false, 2147483647),
    };
    const Destination destinations[] = {Destination("a.example", "10.0.0.1", 443), Destination({}, {}, {}),
                                        Destination({}, "fe80::1", 0), Destination("b.example", {}, {})};
    std::size_t i = 0;
    for (const auto& reason : reasons) {
        for (const auto& transport : transports) {
            Flow f = flow(destinations[i % 4], processes[i % 3], transport);
            const std::optional<Verdict> wouldBe =
                i % 3 == 0 ? std::nullopt : std::optional(i % 2 ? Verdict::allow : Verdict::deny);
            ConnectionRecord record{f, i % 2 ? Verdict::deny : Verdict::allow, reason, wouldBe, std::nullopt,
                                    std::nullopt};
            // A record that stands for several flows, with and without the
            // last one's date.
            if (i % 4 == 1) record.flowCount = static_cast<std::int64_t>(i) * 1000;
            if (i % 8 == 1) record.lastDate = f.date + std::chrono::seconds(i);
            records.push_back(std::move(record));
            ++i;
        }
    }
    return records;
}

TEST(HistoryLine, IsWrittenAsTheRecordsSortedJSONDocumentIs) {
    auto records = everyShape();
    // Text the writer must escape or repair as the document writer does.
    const char* texts[] = {"b\xC3\xBC" "cher.example", "/tmp/\xFF\xFE" "bad", "ctl\x01\t\n\r\b\f\x7F", "a/b\"c\\d", ""};
    for (const char* text : texts) {
        ConnectionRecord record = records.at(0);
        record.flow.process.path = text;
        record.flow.process.teamID = text;
        record.flow.destination.host = text;
        record.flow.date += std::chrono::milliseconds(1500); // a fraction the line leaves out
        records.push_back(record);
    }
    for (const auto& record : records) {
        EXPECT_EQ(encodeHistoryLine(record), JSONWriter::compactSorted().write(toJson(record)));
    }
}

TEST(HistoryLine, ReadsEveryLineTheHistoryWritesAsTheJSONParserDoes) {
    for (const auto& record : everyShape()) {
        const std::string line = HistoryStore::encodeLine(record);
        const auto read = decodeWrittenHistoryLine(line);
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(*read, record) << line;
        EXPECT_EQ(parsed(line), read) << line;
        EXPECT_EQ(writtenHistoryLineDate(line), record.flow.date) << line;
    }
}

// A prune takes every line the store wrote as one that decodes, without
// reading it again: whatever a record holds, its line must decode.
TEST(HistoryLine, EveryLineTheWriterWritesDecodes) {
    ConnectionRecord hostile = everyShape().at(0);
    hostile.flow.process.path = "/tmp/\xFF\xFE\x01\n\"bad\"\\";
    hostile.flow.destination = Destination("\xC3", "\x7F", std::numeric_limits<std::int64_t>::min());
    hostile.flow.process.pid = std::numeric_limits<std::int32_t>::min();
    hostile.flow.transport = Transport::other(std::numeric_limits<std::int64_t>::max());
    for (const Date date : {Date::min(), Date::max(), Date{}}) {
        hostile.flow.date = date;
        const std::string line = HistoryStore::encodeLine(hostile);
        EXPECT_TRUE(decodeWrittenHistoryLine(line) || parsed(line)) << line;
    }
}

TEST(HistoryLine, LeavesEveryOtherShapeToTheJSONParser) {
    const std::string written = HistoryStore::encodeLine(everyShape().at(1));
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string line = written;
        const auto at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) line.replace(at, from.size(), to);
        return line;
    };
    // Valid JSON that reads as a record, and lines that are no record at all.
    const std::string others[] = {
        replaced("{\"flow\":", "{ \"flow\" : "),
        replaced("\"verdict\":\"deny\"", "\"verdict\":\"deny\",\"extra\":1"),
        replaced("\"verdict\":\"deny\"", "\"verdict\":\"deny\",\"wouldBe\":null"),
        replaced("\"pid\":-1", "\"pid\":-1.0"),
        replaced("\"pid\":-1", "\"pid\":-01"),
        replaced("\"pid\":-1", "\"pid\":2147483648"),
        replaced("\\/opt", "\\u002fopt"),
        replaced("\\/opt", "/\xC3\xA9opt"),
        replaced("\\/opt", "/\xC3opt"),
        replaced("\"udp\":{}", "\"udp\":{\"_0\":1}"),
        replaced("\"verdict\":\"deny\"", "\"verdict\":\"maybe\""),
        replaced("\"reason\":{", "\"reason\":{\"lifeline\":{},"),
        written + "x",
        written.substr(0, written.size() - 1),
        "",
    };
    for (const auto& line : others) EXPECT_FALSE(decodeWrittenHistoryLine(line)) << line;

    // The date alone is read only where the writer puts it.
    const std::string notTheDate[] = {
        replaced("{\"flow\":", "{ \"flow\" : "),
        replaced("{\"flow\":{\"date\":", "{\"flow\":{\"destination\":{},\"date\":"),
        replaced("\"date\":\"", "\"date\":\"x"),
        written.substr(0, written.size() - 1),
        written.substr(0, 20),
        "",
    };
    for (const auto& line : notTheDate) EXPECT_FALSE(writtenHistoryLineDate(line)) << line;
}

} // namespace
} // namespace tervanquil
