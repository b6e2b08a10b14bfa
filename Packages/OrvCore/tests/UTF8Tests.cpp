/*
 * Checks repairUTF8 and isValidUTF8 on a table of inputs: valid text comes back unchanged, and
 * each bad sequence becomes U+FFFD.
 */
#include "OrvCore/UTF8.hpp"

#include <gtest/gtest.h>

TEST(UTF8, RepairReplacesEachMaximalBadSequenceOnce) {
    struct Case { std::string in, out; bool valid; };
    const std::string fffd = "\xEF\xBF\xBD";
    // The surrogate expects three replacements: after ED no byte from A0 up may follow, so each
    // byte is a bad sequence of its own.
    const Case cases[] = {
        {"plain", "plain", true},
        {"\xE2\x9C\x93", "\xE2\x9C\x93", true},
        {"ab\xE2\x9C", "ab" + fffd, false},           // cut off at the end
        {"\xC3\x28", fffd + "(", false},               // bad continuation
        {"\xFF\xFE", fffd + fffd, false},              // never valid
        {"\xED\xA0\x80", fffd + fffd + fffd, false},   // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", fffd + fffd, false},              // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orv::repairUTF8(c.in), c.out);
        EXPECT_EQ(orv::isValidUTF8(c.in), c.valid);
    }
}
