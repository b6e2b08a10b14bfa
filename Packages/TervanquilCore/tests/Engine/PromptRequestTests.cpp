/*
 * Tests the IPC JSON form of the prompt messages: PromptRequest, PromptReply and BlockNotice. Each
 * test builds values from the shared model fixtures, then either encodes them with IPC::encode or
 * writes an edited Json tree, and decodes the result. The checks cover round trips, which keys are
 * required, how an optional field tells absent from empty, and that malformed values raise
 * DecodingError.
 */
#include "TervanquilCore/Engine/BlockNotice.hpp"
#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace IPC = TervanquilIPC;

TEST(PromptRequest, AbsentAndEmptyConflictsDiffer) {
    const PromptRequest plain{flowTo("a.example"), std::nullopt, 30, Verdict::deny};
    PromptRequest empty = plain;
    // An engaged but empty vector differs from nullopt: it encodes as "conflictingRules":[] and
    // compares unequal, whereas nullopt leaves the key out.
    empty.conflictingRules = std::vector<Rule>{};
    PromptRequest conflict = plain;
    conflict.conflictingRules = std::vector<Rule>{userRule(Verdict::allow), userRule(Verdict::deny)};

    const std::string plainJSON = IPC::encode(plain);
    EXPECT_EQ(plainJSON.find("conflictingRules"), std::string::npos);
    EXPECT_NE(IPC::encode(empty).find(R"("conflictingRules":[])"), std::string::npos);
    EXPECT_NE(plain, empty);
    for (const auto& request : {plain, empty, conflict})
        EXPECT_EQ(IPC::decode<PromptRequest>(IPC::encode(request)), request);
}

TEST(PromptRequest, IsIdentifiedByItsFlow) {
    const Flow f = flowTo("a.example");
    const PromptRequest one{f, std::nullopt, 30, Verdict::deny};
    // Conflicts, timeout and fallback all differ, yet id() is the same, because a request's id is
    // its flow's id.
    const PromptRequest other{f, std::vector<Rule>{}, 5, Verdict::allow};
    EXPECT_EQ(one.id(), other.id());
    EXPECT_EQ(one.id(), f.id);
}

TEST(PromptRequest, ReadingIsStrict) {
    const PromptRequest request{flowTo("a.example"), std::nullopt, 30, Verdict::deny};
    Json json = toJson(request);
    // A null optional key reads as absent and an unknown key is ignored, so this edited JSON still
    // decodes to the original request.
    json["conflictingRules"] = nullptr;
    json["unknown"] = 1;
    EXPECT_EQ(IPC::decode<PromptRequest>(IPC::encoder().write(json)), request);

    // Each required key is removed in turn, and the key is streamed into the failure output to
    // show which one was not refused.
    for (const char* key : {"flow", "timeout", "fallback"}) {
        Json missing = toJson(request);
        missing.erase(key);
        EXPECT_THROW(IPC::decode<PromptRequest>(IPC::encoder().write(missing)), DecodingError) << key;
    }
    Json badFallback = toJson(request);
    badFallback["fallback"] = "maybe";
    EXPECT_THROW(IPC::decode<PromptRequest>(IPC::encoder().write(badFallback)), DecodingError);
}

TEST(PromptReply, AppAbsentIsRequiredAndTheAnswerOptional) {
    // A default reply writes only appAbsent as false; the absent answer adds no key.
    EXPECT_EQ(IPC::encode(PromptReply{}), R"({"appAbsent":false})");
    const PromptReply answered{PromptAnswer{Verdict::deny, PromptAnswer::Lifetime::always, PromptAnswer::Scope::host}, true};
    EXPECT_EQ(IPC::decode<PromptReply>(IPC::encode(answered)), answered);
    EXPECT_EQ(IPC::decode<PromptReply>(R"({"appAbsent":true,"answer":null})"), (PromptReply{std::nullopt, true}));
    // Without appAbsent the reply is refused, even though the answer itself is complete.
    EXPECT_THROW(IPC::decode<PromptReply>(R"({"answer":{"verdict":"allow","lifetime":"once","scope":"host"}})"),
                 DecodingError);
    // A string holding "false" is not accepted where a boolean is required.
    EXPECT_THROW(IPC::decode<PromptReply>(R"({"appAbsent":"false"})"), DecodingError);
}

TEST(BlockNotice, RoundTripsAndRequiresEveryKey) {
    const BlockNotice notice{"Blocked by IT.", "curl", "a.example", 3};
    EXPECT_EQ(IPC::encode(notice), R"({"message":"Blocked by IT.","appName":"curl","destination":"a.example","suppressed":3})");
    EXPECT_EQ(IPC::decode<BlockNotice>(IPC::encode(notice)), notice);
    // suppressed is required and must be an integer, so leaving it out and giving 1.5 are both
    // refused.
    EXPECT_THROW(IPC::decode<BlockNotice>(R"({"message":"m","appName":"a","destination":"d"})"), DecodingError);
    EXPECT_THROW(IPC::decode<BlockNotice>(R"({"message":"m","appName":"a","destination":"d","suppressed":1.5})"),
                 DecodingError);
}

} // namespace
} // namespace tervanquil
