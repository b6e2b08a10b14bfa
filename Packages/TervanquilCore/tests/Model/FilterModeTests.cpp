/*
 * Checks the timed allow-everything mode and the JSON shape of FilterMode. A mode encodes as an
 * object with one key naming its kind, and that key holds an object of the mode's fields. Decoding
 * ignores unknown keys, both beside the kind and inside its payload. It still needs exactly one
 * known kind, and dates must be whole seconds.
 */
#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace IPC = TervanquilIPC;

TEST(FilterMode, TimedAllowEverythingBecomesAskAtItsEnd) {
    // An end equal to now counts as already passed, so the mode falls back to ask.
    EXPECT_EQ(FilterMode::allowEverything(kNow).effective(kNow), FilterMode::ask());
    auto later = FilterMode::allowEverything(kNow + std::chrono::seconds(1));
    EXPECT_EQ(later.effective(kNow), later);
    EXPECT_EQ(FilterMode::allowEverything().effective(Date::max()), FilterMode::allowEverything());
    EXPECT_EQ(FilterMode::allowEverything(kNow).kind, FilterMode::Kind::allowEverything);
    // The end date takes part in equality, although the kind is allowEverything in both.
    EXPECT_NE(FilterMode::allowEverything(kNow), FilterMode::allowEverything());
}

TEST(FilterMode, JSONShapes) {
    struct Case {
        FilterMode mode;
        const char* json;
    };
    const Case cases[] = {
        {FilterMode::ask(), R"({"ask":{}})"},
        {FilterMode::monitorOnly(), R"({"monitorOnly":{}})"},
        {FilterMode::allowEverything(), R"({"allowEverything":{}})"},
        {FilterMode::allowEverything(kNow), R"({"allowEverything":{"until":"2025-01-31T08:15:00Z"}})"},
        {FilterMode::blockEverything(), R"({"blockEverything":{}})"},
        {FilterMode::blockList(), R"({"blockList":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPC::encode(c.mode), c.json);
        EXPECT_EQ(IPC::decode<FilterMode>(c.json), c.mode);
    }
    EXPECT_EQ(IPC::decode<FilterMode>(R"({"ask":{},"later":{}})"), FilterMode::ask());
    // A null until means the mode has no end.
    EXPECT_EQ(IPC::decode<FilterMode>(R"({"allowEverything":{"until":null,"x":1}})"), FilterMode::allowEverything());
    for (const char* oneKey : {R"({"ask":{},"blockList":{}})", "{}"}) {
        try {
            IPC::decode<FilterMode>(oneKey);
            ADD_FAILURE() << oneKey;
        } catch (const DecodingError& error) {
            // Two known kinds and no kind at all both give the same kInvalidNumberOfKeys message.
            EXPECT_EQ(error.what(), kInvalidNumberOfKeys) << oneKey;
        }
    }
    EXPECT_THROW(IPC::decode<FilterMode>(R"({"ask":null})"), DecodingError);
    // A fractional second in the date is rejected.
    EXPECT_THROW(IPC::decode<FilterMode>(R"({"allowEverything":{"until":"2025-01-31T08:15:00.1Z"}})"), DecodingError);
}

TEST(FilterModeKind, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<FilterMode::Kind>("blockEverything"), FilterMode::Kind::blockEverything);
    // Matching is case-sensitive and needs the whole name.
    EXPECT_EQ(fromRawValue<FilterMode::Kind>("Ask"), std::nullopt);
    EXPECT_EQ(fromRawValue<FilterMode::Kind>("block"), std::nullopt);
}

} // namespace
} // namespace tervanquil
