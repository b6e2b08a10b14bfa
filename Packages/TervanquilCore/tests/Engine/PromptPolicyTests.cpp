/*
 * Checks that the PromptPolicy constructor raises any timeout below 0.1 (zero, negatives and NaN)
 * to 0.1, while IPC decoding keeps the timeout exactly as written. Decoding also requires the
 * fallback key, and encoding refuses a timeout that is not finite.
 */
#include "TervanquilCore/Engine/PromptPolicy.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tervanquil {
namespace {

namespace IPC = TervanquilIPC;

TEST(PromptPolicy, InitialiserFloorsButDecodingDoesNot) {
    EXPECT_EQ(PromptPolicy(0, Verdict::deny).timeout, 0.1);
    EXPECT_EQ(PromptPolicy(-5, Verdict::deny).timeout, 0.1);
    EXPECT_EQ(PromptPolicy(std::nan(""), Verdict::deny).timeout, 0.1);
    EXPECT_EQ(PromptPolicy(0.1, Verdict::deny).timeout, 0.1);
    EXPECT_EQ(PromptPolicy(30, Verdict::allow).timeout, 30);
    EXPECT_EQ(IPC::decode<PromptPolicy>(R"({"timeout":0,"fallback":"allow"})").timeout, 0);
    // Whole-number timeouts encode without a fractional part (30), while 2.5 keeps its fraction.
    EXPECT_EQ(IPC::encode(PromptPolicy(30, Verdict::deny)), R"({"timeout":30,"fallback":"deny"})");
    EXPECT_EQ(IPC::encode(PromptPolicy(2.5, Verdict::deny)), R"({"timeout":2.5,"fallback":"deny"})");
    // A missing fallback is a decoding error rather than a default.
    EXPECT_THROW(IPC::decode<PromptPolicy>(R"({"timeout":1})"), DecodingError);
    // Assigning the field directly skips the constructor's floor, so the infinite value has to be
    // refused by encoding.
    PromptPolicy infinite;
    infinite.timeout = std::numeric_limits<double>::infinity();
    EXPECT_THROW(IPC::encode(infinite), EncodingError);
}

} // namespace
} // namespace tervanquil
