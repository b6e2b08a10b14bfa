#include "TervanquilCore/Network/PropertyList.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tervanquil {
namespace {

TEST(PropertyListWriter, EveryKindOfValueReadsBackTheSame) {
    PlistDictionary nested;
    nested["empty"] = PlistArray{};
    PlistDictionary root;
    root["text"] = "a <b> & \"c\" ünï";
    root["negative"] = std::int64_t{-5};
    root["large"] = std::int64_t{65535};
    root["least"] = std::numeric_limits<std::int64_t>::min();
    root["unsigned"] = PlistUnsigned{std::numeric_limits<std::uint64_t>::max()};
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

PlistValue read(std::string_view bytes) {
    const auto value = parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return value ? *value : PlistValue("unreadable");
}

std::string xml(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>\n";
}

// A binary list of one 16-byte integer: the high and the low 64 bits.
std::string wideBinary(std::uint64_t high, std::uint64_t low) {
    std::string out = "bplist00\x14";
    for (const std::uint64_t half : {high, low}) {
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(half >> shift);
    }
    out += '\x08'; // the offset table: the one object at offset 8
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 1;
    trailer[31] = 25;
    return out + trailer;
}

// An integer reads as itself however wide it is written: signed when it
// fits 64 bits so, unsigned up to 2^64 - 1, and beyond either as its real,
// never as the number its low 64 bits make.
TEST(PropertyListReader, IntegersReadAsThemselvesHoweverWideTheyAreWritten) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string bytes;
        PlistValue value;
    };
    const Case cases[] = {
        {xml("<integer>9223372036854775807</integer>"), PlistValue(max)},
        {xml("<integer>9223372036854775808</integer>"), PlistUnsigned{9223372036854775808ull}},
        {xml("<integer>18446744073709551615</integer>"), PlistUnsigned{18446744073709551615ull}},
        {xml("<integer>18446744073709551616</integer>"), 18446744073709551616.0},
        {xml("<integer>+100000000000000000000</integer>"), 1e20},
        {xml("<integer>-1</integer>"), PlistValue(std::int64_t{-1})},
        {xml("<integer>-9223372036854775808</integer>"), PlistValue(min)},
        // The nearest real would be -2^63, which fits: the next one out.
        {xml("<integer>-9223372036854775809</integer>"), std::nextafter(-9223372036854775808.0, -HUGE_VAL)},
        {xml("<integer>-18446744073709551615</integer>"), -18446744073709551615.0},
        {xml("<integer>000000000000000000000042</integer>"), PlistValue(std::int64_t{42})}, // not octal
        {xml("<integer>010</integer>"), PlistValue(std::int64_t{10})},
        {xml("<integer>-0</integer>"), PlistValue(std::int64_t{0})},
        {xml("<integer> -5\n</integer>"), PlistValue(std::int64_t{-5})},
        {wideBinary(0, 5), PlistValue(std::int64_t{5})},
        {wideBinary(0, 9223372036854775808ull), PlistUnsigned{9223372036854775808ull}},
        {wideBinary(0, ~0ull), PlistUnsigned{~0ull}},
        {wideBinary(~0ull, ~0ull), PlistValue(std::int64_t{-1})},
        {wideBinary(~0ull, 9223372036854775808ull), PlistValue(min)},
        {wideBinary(1, 0), 18446744073709551616.0},
        {wideBinary(1, 30), 18446744073709551646.0},
        {wideBinary(~0ull, 30), -18446744073709551586.0},
        {wideBinary(0x8000000000000000ull, 0), -1.7014118346046923e38},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.value) << c.bytes;

    // What reads as text stays text, in a comment or CDATA as anywhere.
    const std::string text = "<integer>-99999999999999999999</integer>";
    EXPECT_EQ(read(xml("<array><!-- <integer>-99999999999999999999</integer> --><string><![CDATA[" + text +
                       "]]></string><integer>-99999999999999999999</integer></array>")),
              PlistValue(PlistArray{PlistValue(text), PlistValue(-99999999999999999999.0)}));
}

// An XML number is taken only as the format writes one, however its tags
// are spelt; any other text makes the whole list unreadable, never the 0 or
// the leading digits libplist would read it as.
TEST(PropertyListReader, XMLNumbersAreTakenOnlyInTheFormatsOwnSyntax) {
    const std::string unreadable[] = {
        "<integer/>", "<integer />", "<integer></integer>", "<integer> </integer>", "<integer>abc</integer>",
        "<integer>1,000</integer>", "<integer>1 000</integer>", "<integer>1e3</integer>", "<integer>1.0</integer>",
        "<integer>0x</integer>", "<integer>--1</integer>", "<integer>0xG</integer>", "<integer>\uFF11</integer>",
        "<integer><![CDATA[30]]></integer>", "<integer>3<!-- days -->0</integer>", "<integer>&#51;0</integer>",
        "<integer>1<?x?></integer>", "<integer>1<b/></integer>", "<integer>1</integerx>", "<integer>1</real>",
        "<real/>", "<real></real>", "<real>abc</real>", "<real>1,5</real>", "<real>0x10</real>", "<real>.</real>",
        "<real>1e</real>", "<real>e5</real>", "<real>infinite</real>",
        "<array><integer>5</integer><integer>x</integer></array>", // one is enough
        "<dict><key>a</key><integer>1</integer><key>a</key><integer>y</integer></dict>",
        "<integer>5", "<integer>5</integer", // markup that does not end
    };
    for (const auto& body : unreadable) {
        std::string whyNot;
        const auto document = xml(body);
        EXPECT_FALSE(parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()),
                                       &whyNot))
            << body;
        EXPECT_FALSE(whyNot.empty()) << body;
    }

    const double inf = HUGE_VAL;
    // A number no real holds keeps its text, for a warning to name.
    const auto asWritten = [](double value, std::string text) {
        PlistValue number(value);
        number.written = std::move(text);
        return number;
    };
    struct Case {
        std::string body;
        PlistValue value;
    };
    const Case taken[] = {
        {"<integer >-18446744073709551615</integer>", -18446744073709551615.0},
        {"<integer\n\ttype='x>'\n>7</integer\t>", PlistValue(7)},
        {"<integer>\n\t+0x1F </integer>", PlistValue(31)},
        {"<integer>-0X10</integer>", PlistValue(-16)},
        {"<integer>0xFFFFFFFFFFFFFFFF</integer>", PlistUnsigned{~0ull}},
        {"<integer>-0xFFFFFFFFFFFFFFFF</integer>", -18446744073709551615.0},
        {"<real>2.5</real>", 2.5},
        {"<real> -.5e1 </real>", -5.0},
        {"<real>7.</real>", 7.0},
        {"<real>+1E+3</real>", 1000.0},
        {"<real>-infinity</real>", asWritten(-inf, "-infinity")},
        {"<real>+Inf</real>", asWritten(inf, "+Inf")},
        {"<integer>" + std::string(400, '9') + "</integer>", asWritten(inf, std::string(400, '9'))},
        {"<real>-1e999</real>", asWritten(-inf, "-1e999")},
        {"<!-- <integer>x</integer> --><?pi <real>?><integer>3</integer>", PlistValue(3)},
        {"<array><string><![CDATA[<integer>x</integer>]]></string><real>1</real></array>",
         PlistArray{PlistValue("<integer>x</integer>"), PlistValue(1.0)}},
        // Duplicate keys: the last counts, as libplist reads them.
        {"<dict><key>a</key><integer>1</integer><key>a</key><real>2</real></dict>", PlistDictionary{{"a", 2.0}}},
    };
    for (const auto& c : taken) EXPECT_EQ(read(xml(c.body)), c.value) << c.body;

    // The writer's own output reads back, non-finite reals among it.
    const PlistValue written(PlistArray{PlistValue(inf), PlistValue(-inf), PlistValue(std::int64_t{-7}), PlistValue(1e300)});
    const auto back = read(xmlPropertyList(written));
    ASSERT_TRUE(back.is<PlistArray>()) << xmlPropertyList(written);
    const auto& items = *back.get<PlistArray>();
    EXPECT_EQ(items[0].get<double>() ? *items[0].get<double>() : 0, inf);
    EXPECT_EQ(items[1].get<double>() ? *items[1].get<double>() : 0, -inf);
    EXPECT_EQ(items[2], PlistValue(std::int64_t{-7}));
    EXPECT_EQ(items[3], PlistValue(1e300));
}

namespace nesting {

std::string bigEndian32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
    return out;
}

// A container's marker and count, as a binary list writes them: the count in
// the marker up to 14, else after it as a 4-byte integer.
std::string containerHead(std::uint8_t kind, std::uint32_t count) {
    if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
    return std::string(1, static_cast<char>(kind << 4 | 0xF)) + "\x12" + bigEndian32(count);
}

std::string arrayOf(const std::vector<std::uint32_t>& refs) {
    std::string out = containerHead(0xA, static_cast<std::uint32_t>(refs.size()));
    for (const auto ref : refs) out += bigEndian32(ref);
    return out;
}

// A binary list of these objects, the first one at the top, with 4-byte
// references and offsets.
std::string binaryList(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::string table;
    for (const auto& object : objects) {
        table += bigEndian32(static_cast<std::uint32_t>(out.size()));
        out += object;
    }
    const auto tableOffset = static_cast<std::uint32_t>(out.size());
    std::string trailer(32, '\0');
    trailer[6] = 4;
    trailer[7] = 4;
    trailer.replace(12, 4, bigEndian32(static_cast<std::uint32_t>(objects.size())));
    trailer.replace(28, 4, bigEndian32(tableOffset));
    return out + table + trailer;
}

// Arrays nested `levels` deep, each holding the next: the innermost empty.
std::string nestedBinaryArrays(std::uint32_t levels) {
    std::vector<std::string> objects;
    objects.reserve(levels);
    for (std::uint32_t i = 0; i + 1 < levels; ++i) objects.push_back(arrayOf({i + 1}));
    objects.push_back(arrayOf({}));
    return binaryList(objects);
}

// Dictionaries nested `levels` deep, each holding the next under "k" (the
// last object), the innermost empty.
std::string nestedBinaryDictionaries(std::uint32_t levels) {
    std::vector<std::string> objects;
    for (std::uint32_t i = 0; i + 1 < levels; ++i) objects.push_back("\xD1" + bigEndian32(levels) + bigEndian32(i + 1));
    objects.push_back("\xD0");
    objects.push_back("\x51k");
    return binaryList(objects);
}

std::string nestedXMLArrays(std::size_t levels) {
    std::string body;
    body.reserve(levels * 15);
    for (std::size_t i = 0; i < levels; ++i) body += "<array>";
    for (std::size_t i = 0; i < levels; ++i) body += "</array>";
    return xml(body);
}

PlistValue nestedArrays(int levels) {
    PlistValue value(PlistArray{});
    for (int i = 1; i < levels; ++i) value = PlistValue(PlistArray{std::move(value)});
    return value;
}

PlistValue nestedDictionaries(int levels) {
    PlistValue value(PlistDictionary{});
    for (int i = 1; i < levels; ++i) value = PlistValue(PlistDictionary{{"k", std::move(value)}});
    return value;
}

// The processor time this thread spent, which a busy machine does not
// stretch as it does the time on the clock.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace nesting

// libplist reads both formats by recursion, one call a level, in time that
// grows with the square of the depth: the reader refuses what it would not
// follow before libplist reads it, at once, whatever the depth. Lists that
// nest as deep as it follows read as before.
TEST(PropertyListReader, NestingDeeperThanTheReaderFollowsIsRefusedBeforeLibplistReadsIt) {
    using namespace nesting;
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<PlistValue> value; // none: refused
        std::string whyNot;
    };
    const std::string tooDeep = "its containers nest too deeply";
    const std::string overAndOver = "its containers are referred to more often than it can hold";
    const Case cases[] = {
        {"binary, 257 levels", nestedBinaryArrays(257), nestedArrays(257), ""},
        {"binary, 258 levels", nestedBinaryArrays(258), std::nullopt, tooDeep},
        {"binary dictionaries, 257 levels", nestedBinaryDictionaries(257), nestedDictionaries(257), ""},
        {"binary dictionaries, 258 levels", nestedBinaryDictionaries(258), std::nullopt, tooDeep},
        {"binary, 100,000 levels", nestedBinaryArrays(100'000), std::nullopt, tooDeep},
        {"binary, an array that holds itself", binaryList({arrayOf({0})}), std::nullopt, overAndOver},
        {"XML, 257 levels", nestedXMLArrays(257), nestedArrays(257), ""},
        {"XML, 258 levels", nestedXMLArrays(258), std::nullopt, tooDeep},
        {"XML, 1,000,000 levels", nestedXMLArrays(1'000'000), std::nullopt, tooDeep},
    };
    for (const auto& c : cases) {
        std::string whyNot;
        const double from = threadSeconds();
        const auto value =
            parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), &whyNot);
        const double spent = threadSeconds() - from;
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(whyNot, c.whyNot) << c.what;
        if (!c.value) {
            EXPECT_LT(spent, 1.0) << c.what;
        }
    }
}

// libplist reads a container again at every reference to it. A value a list
// holds many times over reads as it always did; containers that each hold
// the next one twice would read as more values than any memory holds, and
// are refused at once.
TEST(PropertyListReader, ContainersReferredToOverAndOverAreRefused) {
    using namespace nesting;
    // 40 arrays, each holding the next twice: 2^40 values from 200 bytes.
    std::vector<std::string> doubling;
    for (std::uint32_t i = 0; i + 1 < 40; ++i) doubling.push_back(arrayOf({i + 1, i + 1}));
    doubling.push_back(arrayOf({}));
    const std::string refused = binaryList(doubling);
    std::string whyNot;
    const double from = threadSeconds();
    EXPECT_FALSE(parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(refused.data()), refused.size()),
                                   &whyNot));
    EXPECT_LT(threadSeconds() - from, 1.0);
    EXPECT_EQ(whyNot, "its containers are referred to more often than it can hold");

    // One text held 200,000 times, and one small array held twice.
    const std::string text = binaryList({arrayOf(std::vector<std::uint32_t>(200'000, 1)), "\x51x"});
    EXPECT_EQ(read(text), PlistValue(PlistArray(200'000, PlistValue("x"))));
    const std::string twice = binaryList({arrayOf({1, 1}), arrayOf({2, 2}), "\x10\x07"});
    const PlistValue pair(PlistArray{PlistValue(7), PlistValue(7)});
    EXPECT_EQ(read(twice), PlistValue(PlistArray{pair, pair}));
}

} // namespace
} // namespace tervanquil
