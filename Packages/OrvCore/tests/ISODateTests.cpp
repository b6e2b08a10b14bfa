/*
 * Tests conversion between instants and strict ISO 8601 text. formatISODate takes an instant, an
 * offset in seconds and a count of fraction digits. parseISODate accepts only whole seconds with a
 * Z or a colon offset and returns an empty optional for anything else. Years outside 0001–9999 are
 * written as the nearest second that fits, and they are rejected when parsing.
 */
#include "OrvCore/ISODate.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono;

// Builds an instant from seconds since 1970; negative counts fall before 1970.
ISODate at(long long secondsSince1970) { return ISODate(seconds(secondsSince1970)); }

TEST(ISODate, WritesTheInstantOnTheClockOfTheOffset) {
    // The 999999 extra microseconds show that fewer digits truncate rather than round: zero digits
    // drops them, and three digits give .999.
    const ISODate date = at(1738311300) + microseconds(999'999);
    EXPECT_EQ(formatISODate(date), "2025-01-31T08:15:00Z");
    EXPECT_EQ(formatISODate(date, 0, 3), "2025-01-31T08:15:00.999Z");
    EXPECT_EQ(formatISODate(date, 0, 6), "2025-01-31T08:15:00.999999Z");
    // A positive offset moves the shown clock forward and is written +hh:mm; -5*3600-1800 seconds
    // gives 02:45 and -05:30.
    EXPECT_EQ(formatISODate(at(1738311300), 3600), "2025-01-31T09:15:00+01:00");
    EXPECT_EQ(formatISODate(at(1738311300), -5 * 3600 - 1800), "2025-01-31T02:45:00-05:30");
    // Before 1970, seconds and fractions round down, so one millisecond before 1970 shows the
    // previous second with .999.
    EXPECT_EQ(formatISODate(at(-1)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(formatISODate(at(0) - milliseconds(1), 0, 3), "1969-12-31T23:59:59.999Z");
}

TEST(ISODate, ReadsZOrAnOffsetWithItsColonAndNothingElse) {
    for (const char* text : {"2025-01-31T08:15:00Z", "2025-01-31t08:15:00z", "2025-01-31T09:15:00+01:00",
                             "2025-01-31T03:15:00-05:00"}) {
        EXPECT_EQ(parseISODate(text), at(1738311300)) << text;
    }
    // Rejected inputs: an offset without a colon, any fraction, no zone, a space separator, an
    // impossible day or hour, a 24-hour offset, unpadded fields, surrounding spaces, a signed
    // year, bare seconds, and empty text.
    for (const char* text : {"2025-01-31T09:15:00+0100", "2025-01-31T08:15:00.5Z", "2025-01-31T08:15:00",
                             "2025-01-31 08:15:00Z", "2025-02-30T08:15:00Z", "2025-01-31T24:15:00Z",
                             "2025-01-31T08:15:00+24:00", "2025-1-31T08:15:00Z", " 2025-01-31T08:15:00Z",
                             "+2025-01-31T08:15:00Z", "1738311300", "", "2025-01-31T08:15:00Z "}) {
        EXPECT_FALSE(parseISODate(text).has_value()) << text;
    }
}

TEST(ISODate, EveryYearFrom0001To9999ReadsBackUnchanged) {
    for (const char* text : {"0001-01-01T00:00:00Z", "1600-02-29T12:00:00Z", "2262-04-11T23:47:17Z",
                             "2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        const auto date = parseISODate(text);
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(formatISODate(*date), text);
    }
    // Parsed instants keep their order even far from 1970.
    EXPECT_LT(*parseISODate("2262-04-11T23:47:16Z"), *parseISODate("2300-01-01T00:00:00Z"));
    // Instants an offset moves out of those years have no text of their own.
    EXPECT_FALSE(parseISODate("9999-12-31T23:59:59-00:01"));
    EXPECT_FALSE(parseISODate("0001-01-01T00:00:00+00:01"));
    EXPECT_FALSE(parseISODate("0000-12-31T23:59:59Z"));
}

TEST(ISODate, InstantsBeyondTheYearsTheFormHoldsAreWrittenAsTheNearest) {
    // Out-of-range instants keep the last or first representable clock reading, and an offset
    // changes only the suffix.
    EXPECT_EQ(formatISODate(ISODate::max()), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatISODate(ISODate::min()), "0001-01-01T00:00:00Z");
    EXPECT_EQ(formatISODate(ISODate::max(), 3600), "9999-12-31T23:59:59+01:00");
}

} // namespace
} // namespace orv
