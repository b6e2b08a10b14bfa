#include "TervanquilCore/Model/JSONCoding.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(ISODate, WritesUTCWholeSecondsWithZ) {
    Date date = Date(std::chrono::seconds(1738311300)) + std::chrono::milliseconds(999);
    EXPECT_EQ(formatISODate(date), "2025-01-31T08:15:00Z");
    EXPECT_EQ(formatISODate(Date(std::chrono::seconds(1738311300)), 3600), "2025-01-31T09:15:00+01:00");
    EXPECT_EQ(formatISODate(Date(std::chrono::seconds(1738311300)), -5 * 3600 - 1800), "2025-01-31T02:45:00-05:30");
    EXPECT_EQ(formatISODate(Date(std::chrono::seconds(-1))), "1969-12-31T23:59:59Z");
}

TEST(ISODate, ReadsZOrOffsetAndRejectsEverythingElse) {
    const Date expected = Date(std::chrono::seconds(1738311300));
    for (const char* text : {"2025-01-31T08:15:00Z", "2025-01-31T09:15:00+01:00", "2025-01-31T09:15:00+0100",
                             "2025-01-31T03:15:00-05:00"}) {
        EXPECT_EQ(parseISODate(text), expected) << text;
    }
    for (const char* text : {"2025-01-31T08:15:00.5Z", "2025-01-31T08:15:00", "2025-01-31 08:15:00Z",
                             "2025-02-30T08:15:00Z", "2025-01-31T24:15:00Z", "1738311300", "", "2025-01-31T08:15:00Z "}) {
        EXPECT_FALSE(parseISODate(text).has_value()) << text;
    }
}

TEST(ISODate, InstantsBeyondWhatADateHoldsSaturateInsteadOfWrapping) {
    EXPECT_EQ(parseISODate("2300-01-01T00:00:00Z"), Date::max());
    EXPECT_EQ(parseISODate("9999-12-31T23:59:59Z"), Date::max());
    EXPECT_EQ(parseISODate("1600-01-01T00:00:00Z"), Date::min());
    EXPECT_EQ(parseISODate("2262-01-01T00:00:00Z"), Date(std::chrono::seconds(9214646400)));
    EXPECT_EQ(clampedDate(1e30), Date::max());
    EXPECT_EQ(clampedDate(-1e30), Date::min());
    EXPECT_EQ(clampedDate(std::nan("")), std::nullopt);
}

TEST(UUIDText, WritesUpperCaseAndReadsEitherCase) {
    auto id = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
    for (const char* bad : {"E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
    EXPECT_NE(UUID::random(), UUID::random());
}

TEST(JSONReading, IntegersAreCheckedForTypeAndRange) {
    std::int32_t small = 0;
    std::int64_t large = 0;
    EXPECT_NO_THROW(fromJson(parseJSON("2147483647"), small));
    EXPECT_THROW(fromJson(parseJSON("2147483648"), small), DecodingError);
    EXPECT_THROW(fromJson(parseJSON("\"5\""), large), DecodingError);
    EXPECT_THROW(fromJson(parseJSON("5.5"), large), DecodingError);
    EXPECT_NO_THROW(fromJson(parseJSON("5.0"), large));
    EXPECT_EQ(large, 5);
    EXPECT_THROW(parseJSON("{\"a\":"), DecodingError);
}

TEST(JSONReading, EnumCaseNeedsExactlyOneKnownKeyHoldingAnObject) {
    struct Case {
        const char* json;
        std::optional<size_t> index; // nothing: fails
        bool oneKeyError = false;
    };
    const Case cases[] = {
        {R"({"b":{}})", 1},
        {R"({"b":{},"zzz":1})", 1},
        {R"({})", std::nullopt, true},
        {R"({"zzz":{}})", std::nullopt, true},
        {R"({"a":{},"b":{}})", std::nullopt, true},
        {R"({"a":null})", std::nullopt, false},
        {R"({"a":1})", std::nullopt, false},
        {R"("a")", std::nullopt, false},
    };
    for (const auto& c : cases) {
        Json json = parseJSON(c.json);
        if (c.index) {
            EXPECT_EQ(readEnumCase(json, {"a", "b"}).index, *c.index) << c.json;
            continue;
        }
        try {
            readEnumCase(json, {"a", "b"});
            ADD_FAILURE() << c.json << " was read";
        } catch (const DecodingError& error) {
            if (c.oneKeyError) EXPECT_EQ(error.what(), kInvalidNumberOfKeys) << c.json;
            else EXPECT_NE(error.what(), kInvalidNumberOfKeys) << c.json;
        }
    }
}

} // namespace
} // namespace tervanquil
