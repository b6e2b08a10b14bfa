#include "Filter/Netfilter/TcpSequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tervanquil::netfilter;

// What one direction hands on, segment by segment: each byte once, and a
// gap wherever bytes of the stream may have gone by unseen. A segment from
// before what was followed (another socket's, or bytes never seen) is a
// gap, never bytes already seen; a SYN after the first restarts nothing.
TEST(TcpSequence, HandsOnEachByteOnceAndTellsEveryGap) {
    struct Step {
        TcpSegment segment;
        std::string payload;
        std::string fresh;
        bool gap = false;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const auto syn = [](std::uint32_t sequence) { return TcpSegment{sequence, true, false, false}; };
    const auto at = [](std::uint32_t sequence) { return TcpSegment{sequence, false, false, false}; };
    const Case cases[] = {
        {"retransmissions and overlaps",
         {{syn(100), "", ""}, {at(101), "abcd", "abcd"}, {at(101), "abcd", ""}, {at(103), "cdef", "ef"}}},
        {"the same SYN again", {{syn(100), "", ""}, {at(101), "ab", "ab"}, {syn(100), "", ""}, {at(103), "cd", "cd"}}},
        {"another SYN ahead, then the stream's own bytes",
         {{syn(100), "", ""}, {at(101), "ab", "ab"}, {syn(900), "", "", true}, {at(103), "cd", "", true}}},
        {"another SYN behind", {{syn(100), "", ""}, {at(101), "ab", "ab"}, {syn(40), "", "", true}, {at(103), "cd", "cd"}}},
        {"bytes from before the stream began",
         {{syn(100), "", ""}, {at(101), "ab", "ab"}, {at(50), "xy", "", true}, {at(103), "cd", "cd"}}},
        {"bytes missed", {{syn(100), "", ""}, {at(101), "ab", "ab"}, {at(110), "xy", "xy", true}, {at(112), "z", "z"}}},
        {"across the wrap of the numbers",
         {{syn(0xfffffffe), "", ""}, {at(0xffffffff), "abcd", "abcd"}, {at(1), "cdef", "ef"}, {at(0xfffffff0), "q", "", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpSequence sequence;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            const std::vector<std::uint8_t> payload(step.payload.begin(), step.payload.end());
            bool gap = false;
            const auto fresh = sequence.fresh(step.segment, payload, &gap);
            EXPECT_EQ(std::string(fresh.begin(), fresh.end()), step.fresh) << "segment " << i;
            EXPECT_EQ(gap, step.gap) << "segment " << i;
        }
    }
}
