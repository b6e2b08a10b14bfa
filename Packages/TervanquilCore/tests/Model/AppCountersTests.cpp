#include "TervanquilCore/Model/AppCounters.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace IPC = TervanquilIPC;

Flow flowAt(ProcessIdentity proc, Date date) {
    Flow f = flow(Destination("h", {}, 1), std::move(proc));
    f.date = date;
    return f;
}

TEST(AppCounters, CountsUnderTheFirstFlowsIdentity) {
    AppCounters counters(kNow);
    EXPECT_TRUE(counters.all().empty());
    const Date later = kNow + std::chrono::seconds(60);
    counters.note(flowAt(process("/Applications/A/first", "com.a"), later), Verdict::allow);
    counters.note(flowAt(process("/other/second", "com.a", {}, "T9"), kNow), Verdict::deny);
    counters.note(flowAt(process("/usr/bin/tool", {}, "tool"), kNow), Verdict::allow);
    counters.note(flowAt(process("/usr/bin/bare"), kNow), Verdict::deny);

    ASSERT_EQ(counters.counts.size(), 3u);
    const AppCount& a = counters.counts.at("com.a");
    EXPECT_EQ(a, (AppCount{"com.a", "first", "/Applications/A/first", std::nullopt, false, 2, 1, later}));
    EXPECT_EQ(counters.counts.at("tool").hits, 1);
    EXPECT_EQ(counters.counts.at("tool").denied, 0);
    EXPECT_EQ(counters.counts.at("/usr/bin/bare").denied, 1);
    EXPECT_EQ(counters.since, kNow);
    EXPECT_EQ(counters.all().size(), 3u);
}

TEST(AppCounters, JSONRoundTripAndRequiredKeys) {
    AppCounters counters(kNow);
    counters.note(flowAt(process("/a", "com.a"), kNow), Verdict::allow);
    counters.note(flowAt(process("/b", {}, {}, "T", true), kNow), Verdict::deny);
    std::string json = IPC::encode(counters);
    EXPECT_NE(json.find(R"("com.a":{"id":"com.a","name":"a","path":"\/a","isApple":false,"hits":1,"denied":0,)"
                        R"("last":"2025-01-31T08:15:00Z"})"),
              std::string::npos)
        << json;
    EXPECT_EQ(IPC::decode<AppCounters>(json), counters);
    EXPECT_THROW(IPC::decode<AppCounters>(R"({"since":"2025-01-31T08:15:00Z"})"), DecodingError);
    EXPECT_THROW(IPC::decode<AppCounters>(R"({"since":"2025-01-31T08:15:00Z","counts":{"x":{"id":"x"}}})"),
                 DecodingError);
    EXPECT_EQ(IPC::decode<AppCounters>(R"({"since":"2025-01-31T08:15:00Z","counts":{}})"), AppCounters(kNow));
}

// One user runs a program under ever new names, short ones (many entries)
// or long ones (much text each): the counters and their file stay within
// their bounds, the names seen least recently going first, and a program
// that keeps connecting meanwhile keeps its tally.
TEST(AppCounters, EndlessNewNamesStayWithinTheBoundsAndTheLeastRecentlySeenGiveWay) {
    struct Case {
        const char* what;
        std::size_t nameLength;
        std::size_t names;
    };
    const Case cases[] = {
        {"short names", 8, AppCounters::maxEntries + 1000},
        {"long names", 4000, 3 * AppCounters::maxBytes / 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppCounters counters(kNow);
        AppCountersText text;
        const auto name = [&](std::size_t i) {
            std::string number = std::to_string(i);
            return "/home/u/" + std::string(c.nameLength - number.size(), 'x') + number;
        };
        Date date = kNow;
        std::int64_t honest = 0;
        for (std::size_t i = 0; i < c.names; ++i) {
            date += std::chrono::seconds(1);
            counters.note(flowAt(process(name(i)), date), Verdict::deny);
            if (i % 64 == 0) {
                counters.note(flowAt(process("/usr/bin/curl"), date), Verdict::allow);
                ++honest;
            }
        }
        EXPECT_LE(counters.counts.size(), AppCounters::maxEntries);
        EXPECT_LE(text.update(counters).size(), AppCounters::maxBytes);
        ASSERT_TRUE(counters.counts.contains("/usr/bin/curl"));
        EXPECT_EQ(counters.counts.at("/usr/bin/curl").hits, honest);
        EXPECT_TRUE(counters.counts.contains(name(c.names - 1)));
        EXPECT_FALSE(counters.counts.contains(name(0)));
        // Read back as they were written: nothing more is dropped.
        EXPECT_EQ(IPC::decode<AppCounters>(text.text()), counters);
    }
}

// A file written before the counters had bounds still loads: the entries
// seen most recently, within the bounds.
TEST(AppCounters, AFileOverTheBoundsLoadsItsMostRecentEntries) {
    AppCounters unbounded(kNow);
    const std::size_t written = AppCounters::maxEntries + 500;
    for (std::size_t i = 0; i < written; ++i) {
        const std::string key = "/opt/p" + std::to_string(i);
        // Seen in an order other than that of their names.
        const Date last = kNow + std::chrono::seconds((i * 7919) % written);
        unbounded.counts.emplace(key, AppCount{key, "p", key, std::nullopt, false, 1, 0, last});
    }
    const AppCounters read = IPC::decode<AppCounters>(IPC::encode(unbounded));
    EXPECT_LE(read.counts.size(), AppCounters::maxEntries);
    EXPECT_GE(read.counts.size(), AppCounters::maxEntries / 2);
    Date oldestKept = kNow + std::chrono::hours(24);
    for (const auto& [key, entry] : read.counts) {
        EXPECT_EQ(entry, unbounded.counts.at(key));
        oldestKept = std::min(oldestKept, entry.last);
    }
    for (const auto& [key, entry] : unbounded.counts) {
        if (!read.counts.contains(key)) {
            EXPECT_LT(entry.last, oldestKept) << key;
        }
    }
}

// The kept text must stay the full encoding through every kind of change:
// an entry counted again, one added before and after the others, keys that
// need escapes, a clear, and counters read back with other names under the
// same keys.
TEST(AppCounters, KeptTextIsTheFullEncodingAfterEveryChange) {
    AppCounters counters(kNow);
    AppCountersText text;
    const Date later = kNow + std::chrono::seconds(5);
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"empty", [] {}},
        {"first", [&] { counters.note(flowAt(process("/m/middle"), kNow), Verdict::allow); }},
        {"counted again", [&] { counters.note(flowAt(process("/m/middle"), later), Verdict::deny); }},
        {"unchanged", [] {}},
        {"before and after",
         [&] {
             counters.note(flowAt(process("/a/\"quoted\"\n"), kNow), Verdict::allow);
             counters.note(flowAt(process("/z/last", "com.z", {}, "T9"), kNow), Verdict::deny);
         }},
        {"one of several", [&] { counters.note(flowAt(process("/z/other", "com.z"), later), Verdict::allow); }},
        {"cleared", [&] { counters = AppCounters(later); }},
        {"after a clear", [&] { counters.note(flowAt(process("/m/middle"), later), Verdict::allow); }},
        {"read back renamed",
         [&] {
             AppCounters read = counters;
             read.counts.at("/m/middle").name = "renamed";
             counters = read;
         }},
    };
    for (const auto& [name, change] : steps) {
        change();
        EXPECT_EQ(text.update(counters), IPC::encode(counters)) << name;
        EXPECT_EQ(IPC::decode<AppCounters>(text.text()), counters) << name;
    }
}

} // namespace
} // namespace tervanquil
