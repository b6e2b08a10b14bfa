#include "TervanquilCore/Network/PropertyList.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tervanquil {
namespace {

TEST(PropertyListWriter, EveryKindOfValueReadsBackTheSame) {
    PlistDictionary nested;
    nested["empty"] = PlistArray{};
    PlistDictionary root;
    root["text"] = "a <b> & \"c\" ünï";
    root["negative"] = std::int64_t{-5};
    root["large"] = std::int64_t{65535};
    root["real"] = 2.5;
    root["flag"] = true;
    root["date"] = PlistDate{-86400}; // XML dates hold whole seconds
    root["data"] = PlistData{{0, 1, 255}};
    root["list"] = PlistArray{PlistValue("x"), PlistValue(std::move(nested))};
    const PlistValue value(std::move(root));

    std::string xml = xmlPropertyList(value);
    EXPECT_TRUE(xml.starts_with("<?xml")) << xml;
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    auto back = parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
}

TEST(PropertyListWriter, DatesBeyondThirtyTwoBitSecondsAreWrittenAsTheNearestOneHeld) {
    struct Case {
        double written;
        double readBack;
    };
    const Case cases[] = {
        {1e12, 2147483646.0}, // not wrapped round to 1932
        {-1e12, -2147483648.0},
        {std::nan(""), 0},
        {86400.25, 86400}, // XML dates hold whole seconds
    };
    for (const auto& c : cases) {
        const std::string xml = xmlPropertyList(PlistValue(PlistDate{c.written}));
        const auto back = parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
        ASSERT_TRUE(back) << c.written;
        EXPECT_EQ(*back, PlistValue(PlistDate{c.readBack})) << c.written << "\n" << xml;
    }
}

} // namespace
} // namespace tervanquil
