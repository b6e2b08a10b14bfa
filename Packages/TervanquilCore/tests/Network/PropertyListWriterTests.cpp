#include "TervanquilCore/Network/PropertyList.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tervanquil
