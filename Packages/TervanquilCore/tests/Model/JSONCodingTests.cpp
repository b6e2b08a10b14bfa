#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/Destination.hpp"
#include "TervanquilCore/Model/JSONArrayReader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>

namespace tervanquil {
namespace {

// The date form itself is OrvCore's; here, what the model's coder makes of it.
TEST(DateCoding, EveryDateTheCoderWritesReadsBackUnchanged) {
    for (const char* text : {"0001-01-01T00:00:00Z", "2025-01-31T08:15:00Z", "2300-01-01T00:00:00Z",
                             "9999-12-31T23:59:59Z"}) {
        Date date{};
        fromJson(Json(text), date);
        EXPECT_EQ(toJson(date), Json(text));
    }
    Date date{};
    EXPECT_THROW(fromJson(Json("2025-01-31T09:15:00+0100"), date), DecodingError);
    EXPECT_EQ(clampedDate(1e30), Date::max());
    EXPECT_EQ(clampedDate(-1e30), Date::min());
    EXPECT_EQ(clampedDate(std::nan("")), std::nullopt);
    EXPECT_EQ(toJson(*clampedDate(1e30)), Json("9999-12-31T23:59:59Z"));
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

TEST(JSONReading, AnIntegerReadsOnlyWhenTheNumberIsExactlyOneInRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> large; // nothing: fails to read
        std::optional<std::int32_t> small;
    };
    const Case cases[] = {
        {"443", 443, 443},
        {"443.0", 443, 443},
        {"4.43e2", 443, 443},
        {"44300e-2", 443, 443},
        {"-0.0", 0, 0},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483648, {}},
        {"-9223372036854775808", INT64_MIN, {}},
        {"-9223372036854775808.0", INT64_MIN, {}},
        {"9223372036854775807", INT64_MAX, {}},
        // A double would make each of these a neighbouring integer.
        {"-9223372036854775809", {}, {}},
        {"9223372036854775808", {}, {}},
        {"18446744073709551616", {}, {}},
        {"443.0000000000000001", {}, {}},
        {"1e-400", {}, {}},
        {"5.5", {}, {}},
        {"\"5\"", {}, {}},
        {"true", {}, {}},
    };
    for (const auto& c : cases) {
        const Json json = parseJSON(c.text);
        std::int64_t large = 0;
        std::int32_t small = 0;
        if (c.large) {
            EXPECT_NO_THROW(fromJson(json, large)) << c.text;
            EXPECT_EQ(large, *c.large) << c.text;
        } else {
            EXPECT_THROW(fromJson(json, large), DecodingError) << c.text;
        }
        if (c.small) {
            EXPECT_NO_THROW(fromJson(json, small)) << c.text;
            EXPECT_EQ(small, *c.small) << c.text;
        } else {
            EXPECT_THROW(fromJson(json, small), DecodingError) << c.text;
        }
    }
    // The largest unsigned integers still read as the number they are.
    EXPECT_EQ(parseJSON("18446744073709551615.0"), Json(UINT64_MAX));
    // Reals stay reals for the fields that hold them.
    double real = 0;
    fromJson(parseJSON("0.25"), real);
    EXPECT_EQ(real, 0.25);
    fromJson(parseJSON("[1e-400]")[0], real);
    EXPECT_EQ(real, 0.0);
    // Numbers too large for a double are no JSON this system reads at all.
    for (const char* text : {"1e400", "-1e999999999999999999999", "{\"a\":", "1 2"}) {
        EXPECT_THROW(parseJSON(text), DecodingError) << text;
    }
}

// Objects are made at their end from the members gathered meanwhile, and the
// places they gather in serve one element after another: each document is
// still the one nlohmann's own parser makes, a key given twice in its first
// place with its last value, nothing left over from the element before.
TEST(JSONReading, DocumentsAreThoseOfNlohmannsOwnParser) {
    const std::string texts[] = {
        R"({"b":1,"a":{"y":[1,{"z":null}],"x":"a value longer than a short string"},"b":{"c":[true]}})",
        R"([{"a":{"b":{"c":{},"d":[]}},"e":[[],[{"f":"g"}]]},{"h":1},{"a":2,"a":{"i":false},"j":"k"},{},[{"l":{}}]])",
        R"({"key that is longer than a short string":{"m":1,"n":2,"m":3},"o":[{"p":1},{"p":2,"q":3}]})",
        R"([[{"a":1,"b":2,"c":3,"d":4,"e":5}],{"a":{"a":{"a":{}}}},{"z":[]}])",
    };
    for (const auto& text : texts) {
        const Json expected = Json::parse(text);
        EXPECT_EQ(parseJSON(text).dump(), expected.dump()) << text;
        if (!expected.is_array()) continue;
        std::vector<std::string> elements;
        readJSONArray(std::string_view(text), [&](const Json& element) { elements.push_back(element.dump()); });
        ASSERT_EQ(elements.size(), expected.size()) << text;
        for (std::size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i], expected[i].dump()) << text;
    }
}

TEST(JSONReading, ARecordWithAPortThatIsNoExactIntegerFailsToRead) {
    for (const char* port : {"-9223372036854775809", "443.0000000000000001", "1e-400", "\"443\""}) {
        const std::string text = std::string(R"({"host":"a.example","port":)") + port + "}";
        Destination destination;
        EXPECT_THROW(fromJson(parseJSON(text), destination), DecodingError) << port;
    }
    Destination destination;
    fromJson(parseJSON(R"({"host":"a.example","port":443.0})"), destination);
    EXPECT_EQ(destination.port, 443);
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

// Whatever the cuts, an array split into runs holds exactly the elements a
// reader of the whole text finds, in order; and no text that is not a JSON
// array comes through a split whose every run reads.
TEST(JSONArraySplit, RunsHoldTheWholeArraysElementsAndNothingThatIsNotOne) {
    const std::string valid[] = {
        "[]",
        " [ ] ",
        "[1]",
        "[1,2,3]",
        R"( [ {"a":[1,{"b":"],}"}]} , "x\"],[" , [[],[]] , "\\" , null ,true,-1.5e3] )",
        R"([{"note":"a,b]c}d\"e\\"},{"k":{}},[",",","],"\\\"",{}])",
        "[\"\xC3\xA9t\xC3\xA9\", \"\\u00e9\"]\n",
    };
    const std::string invalid[] = {
        "", "   ", "{}", "42", "\"a\"", "[", "]", "[1,]", "[,1]", "[1,,2]", "[1 2]", "[1]]", "[1] x",
        "[1],", "[1}", "[{]}", "[{\"a\":1]", "[\"a]", "[\"a\\\"]", "[[1,2],]", "[1,\n]", "[\\1]", "[1][2]",
    };
    // Run lengths from a cut at every comma to none at all.
    for (const std::size_t runBytes : {std::size_t{1}, std::size_t{4}, std::size_t{16}, std::size_t{1} << 20}) {
        const auto split = [&](const std::string& text, std::vector<Json>& elements) {
            std::istringstream input(text);
            std::mutex lock;
            std::map<std::size_t, std::vector<Json>> runs;
            const auto count = splitJSONArray(
                input, runBytes, 3, [](std::size_t) { return true; },
                [&](const JSONArrayRun& run) {
                    std::vector<Json> read;
                    readJSONArray(run.text, [&](const Json& element) { read.push_back(element); });
                    EXPECT_EQ(read.size(), run.count) << run.text;
                    std::lock_guard guard(lock);
                    runs.emplace(run.first, std::move(read));
                });
            for (auto& [first, read] : runs) {
                EXPECT_EQ(first, elements.size());
                elements.insert(elements.end(), read.begin(), read.end());
            }
            return count;
        };
        for (const auto& text : valid) {
            std::vector<Json> elements;
            const auto count = split(text, elements);
            ASSERT_TRUE(count) << text << " in runs of " << runBytes;
            EXPECT_EQ(*count, elements.size()) << text;
            EXPECT_EQ(Json(elements), parseJSON(text)) << text << " in runs of " << runBytes;
        }
        for (const auto& text : invalid) {
            const bool anArray = [&] {
                try {
                    return parseJSON(text).is_array();
                } catch (const DecodingError&) {
                    return false;
                }
            }();
            EXPECT_FALSE(anArray) << text;
            std::vector<Json> elements;
            bool split_ = false;
            try {
                split_ = split(text, elements).has_value();
            } catch (const DecodingError&) {
                // A run that is not JSON.
            }
            EXPECT_FALSE(split_) << text << " in runs of " << runBytes;
        }
    }
}

// The reading thread is asked before each run whether its elements may come:
// a refusal ends the split with nothing, and a failed run ends it with its
// own exception.
TEST(JSONArraySplit, ARefusalOrAFailedRunEndsTheSplit) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + std::to_string(i);
    text += "]";
    std::istringstream refused(text);
    std::size_t asked = 0;
    EXPECT_FALSE(splitJSONArray(
        refused, 64, 2, [&](std::size_t elements) { return (asked = elements) < 100; }, [](const JSONArrayRun&) {}));
    EXPECT_GE(asked, 100u);
    EXPECT_LT(asked, 1000u);

    std::istringstream failing(text);
    EXPECT_THROW(splitJSONArray(
                     failing, 64, 2, [](std::size_t) { return true; },
                     [](const JSONArrayRun& run) {
                         if (run.first > 200) throw std::runtime_error("no room");
                     }),
                 std::runtime_error);
}

} // namespace
} // namespace tervanquil
