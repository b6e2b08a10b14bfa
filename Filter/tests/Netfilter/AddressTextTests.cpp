#include "Filter/Netfilter/AddressText.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <random>
#include <string>

using namespace tervanquil::netfilter;

namespace addresstext {

std::string systemText(int family, const std::array<std::uint8_t, 16>& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes.data(), text, sizeof text);
    return text;
}

std::array<std::uint8_t, 16> bytesOf(int family, const char* text) {
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

} // namespace addresstext

// The rules and the history match addresses by their text: it must be the
// system's own, to the character, where zero groups are shortened and where
// an IPv4 address is written inside an IPv6 one.
TEST(AddressText, WritesWhatInetNtopWrites) {
    const char* const v4[] = {"0.0.0.0", "10.0.0.1", "127.0.0.1", "192.168.100.200", "255.255.255.255"};
    for (const char* text : v4) EXPECT_EQ(addressText(AF_INET, addresstext::bytesOf(AF_INET, text)), text);
    const char* const v6[] = {
        "::",                    "::1",                 "1::",
        "::2:3",                 "1:0:2::",             "fe80::1",
        "2001:db8::1:0:0:1",     "2001:db8:0:1:1:1:1:1", // a single zero group stays
        "1:0:0:2:0:0:0:3",       "1:0:0:2:0:0:3:4",     // the first of two equal runs
        "::ffff:192.0.2.1",      "::192.0.2.1",          // IPv4-mapped and -compatible
        "::ffff:0:192.0.2.1",    "::1:ffff:c000:201",    "0:0:0:0:0:fffe:c000:201",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"};
    for (const char* text : v6) {
        const auto bytes = addresstext::bytesOf(AF_INET6, text);
        EXPECT_EQ(addressText(AF_INET6, bytes), addresstext::systemText(AF_INET6, bytes)) << text;
    }
    // Groups drawn from few values, so that runs of zeros of every length
    // fall everywhere, and IPv4 tails come too.
    std::mt19937 random(7);
    const std::uint16_t values[] = {0, 0, 0, 1, 0xffff, 0x00ab, 0x0c00};
    for (int i = 0; i < 20000; ++i) {
        std::array<std::uint8_t, 16> bytes{};
        for (std::size_t group = 0; group < 8; ++group) {
            const std::uint16_t value = values[random() % std::size(values)];
            bytes[2 * group] = static_cast<std::uint8_t>(value >> 8);
            bytes[2 * group + 1] = static_cast<std::uint8_t>(value);
        }
        ASSERT_EQ(addressText(AF_INET6, bytes), addresstext::systemText(AF_INET6, bytes));
    }
}

