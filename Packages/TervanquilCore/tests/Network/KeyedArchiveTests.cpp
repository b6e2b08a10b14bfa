/*
 * Tests turning NSKeyedArchiver property lists into plain values, and the property-list reader
 * beneath that. resolveTop accepts bytes or a parsed value and needs both $objects and $top. It
 * replaces each reference, whether a binary UID or an integer CF$UID dictionary, with a copy of
 * the object it points to, and turns NS.keys and NS.objects objects into dictionaries and arrays.
 * References to $null, past the end or back into their own chain are dropped, and a chain stops
 * after ten objects. A budget on resolved values makes a huge fan-out fail instead of running for
 * ever. parsePropertyList reads the XML and binary forms, refuses deep nesting and texts holding a
 * NUL, and can report why.
 */
#include "TervanquilCore/Network/KeyedArchive.hpp"

#include "NetworkFixtures.hpp"

#include <gtest/gtest.h>


using namespace tervanquil;

namespace {

// Builds a minimal archive from an object table and a top dictionary, with the archiver key set.
PlistValue archive(PlistArray objects, PlistDictionary top) {
    return PlistDictionary{{"$archiver", "NSKeyedArchiver"}, {"$objects", std::move(objects)}, {"$top", std::move(top)}};
}

// The binary form of a reference, a UID.
PlistValue ref(std::uint64_t n) { return PlistUID{n}; }
// The XML form of a reference: a dictionary holding one CF$UID integer.
PlistValue cfRef(std::int64_t n) { return PlistDictionary{{"CF$UID", n}}; }
// An array object in archive form: its $class refers to object 1 and its elements sit under
// NS.objects.
PlistValue nsArray(PlistArray elements) { return PlistDictionary{{"$class", ref(1)}, {"NS.objects", std::move(elements)}}; }

// Raw bytes of a text, for the byte-taking overloads.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

} // namespace

TEST(KeyedArchive, ResolvesBinaryUIDsAndXMLReferencesAlike) {
    const auto binary = KeyedArchive::resolveTop(fixtures::fixtureBytes("ne-store.bplist"));
    const auto xml = KeyedArchive::resolveTop(fixtures::fixtureBytes("ne-store.xml"));
    ASSERT_TRUE(binary);
    ASSERT_TRUE(xml);
    // Both encodings of the fixture must resolve to equal values, which shows that the two
    // reference forms are treated alike.
    EXPECT_EQ(*binary, *xml);

    const auto& filter = binary->at("0E0D1C2B-3A49-4857-9665-748392A1B0C0");
    const auto& section = filter.get<PlistDictionary>()->at("ContentFilter");
    const auto& provider = section.get<PlistDictionary>()->at("Provider");
    EXPECT_EQ(provider.get<PlistDictionary>()->at("PluginType"), PlistValue("com.kestrelmoor.tervanquil"));
    // NS.string objects become their text; "$class" never shows.
    EXPECT_EQ(filter.get<PlistDictionary>()->at("ApplicationName"), PlistValue("Tervanquil"));
    EXPECT_FALSE(filter.get<PlistDictionary>()->contains("$class"));
}

TEST(KeyedArchive, UnusableBytesGiveNothing) {
    // Empty bytes, text that is no property list, a root that is not a dictionary, and an archive
    // missing $top or $objects all give nothing. An archive whose objects and top are both empty
    // still resolves.
    EXPECT_FALSE(KeyedArchive::resolveTop(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(KeyedArchive::resolveTop(bytes("not a property list")));
    EXPECT_FALSE(KeyedArchive::resolveTop(bytes(R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)")));
    EXPECT_FALSE(KeyedArchive::resolveTop(PlistValue(PlistDictionary{{"$objects", PlistArray{}}})));
    EXPECT_FALSE(KeyedArchive::resolveTop(PlistValue(PlistDictionary{{"$top", PlistDictionary{}}})));
    EXPECT_TRUE(KeyedArchive::resolveTop(archive({}, {})));
}

TEST(KeyedArchive, ReferenceForms) {
    // A CF$UID dictionary is a reference whatever else it holds, but only
    // when it holds an integer.
    PlistDictionary extraKeys{{"CF$UID", 2}, {"note", "ignored"}};
    PlistDictionary textUID{{"CF$UID", "2"}};
    // Object 2 is "two". References to $null, to index 3 past the end and to a negative index all
    // drop their keys, while a plain value passes through unchanged.
    const auto top = KeyedArchive::resolveTop(archive(
        {"$null", PlistDictionary{{"$classname", "NSArray"}}, "two"},
        {{"binary", ref(2)}, {"xml", cfRef(2)}, {"extra", extraKeys}, {"text", textUID}, {"negative", cfRef(-1)},
         {"pastEnd", ref(3)}, {"null", ref(0)}, {"plain", 5}}));
    ASSERT_TRUE(top);
    const PlistDictionary expected{{"binary", "two"}, {"xml", "two"}, {"extra", "two"},
                                   {"text", PlistDictionary{{"CF$UID", "2"}}}, {"plain", 5}};
    EXPECT_EQ(*top, expected);
}

TEST(KeyedArchive, DictionariesArraysAndNull) {
    const PlistArray objects{
        "$null",
        PlistDictionary{{"$classname", "NSDictionary"}},
        // 3 keys but 2 objects; the second key is no text, so 1 pair stays,
        // and a "$null" value drops its pair.
        PlistDictionary{{"$class", ref(1)},
                        {"NS.keys", PlistArray{ref(3), ref(4), ref(5)}},
                        {"NS.objects", PlistArray{ref(6), ref(0)}}},
        "first", 42, "third", nsArray({ref(0), "inline", ref(0), ref(7)}), "last",
    };
    // The list key reaches object 6 directly and resolves to the same array seen inside root, with
    // its $null elements dropped.
    const auto top = KeyedArchive::resolveTop(archive(objects, {{"root", ref(2)}, {"list", ref(6)}}));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->at("root"), PlistValue(PlistDictionary{{"first", PlistArray{"inline", "last"}}}));
    EXPECT_EQ(top->at("list"), PlistValue(PlistArray{"inline", "last"}));
}

TEST(KeyedArchive, SelfReferenceIsDropped) {
    // Object 1 lists itself through both reference forms; both references drop and only the inline
    // texts remain.
    const auto top = KeyedArchive::resolveTop(archive({"$null", nsArray({"a", ref(1), cfRef(1), "b"})}, {{"root", ref(1)}}));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->at("root"), PlistValue(PlistArray{"a", "b"}));
}

TEST(KeyedArchive, LongChainStopsAfterTenObjects) {
    // Object k holds the level k and a reference to object k + 1: 11 objects.
    PlistArray objects;
    for (int k = 0; k < 11; ++k) objects.push_back(PlistDictionary{{"level", k}, {"next", ref(k + 1)}});
    // The last object has no next, so without the limit the chain would be eleven objects long.
    objects.back() = PlistDictionary{{"level", 10}};
    const auto top = KeyedArchive::resolveTop(archive(objects, {{"root", ref(0)}}));
    ASSERT_TRUE(top);

    int depth = 0;
    const PlistValue* node = &top->at("root");
    while (node) {
        const auto& dictionary = *node->get<PlistDictionary>();
        EXPECT_EQ(dictionary.at("level"), PlistValue(depth));
        ++depth;
        auto next = dictionary.find("next");
        node = next == dictionary.end() ? nullptr : &next->second;
    }
    // Ten levels remain. The tenth has no next key because its reference to the eleventh was
    // dropped.
    EXPECT_EQ(depth, 10);
}

// Object 2 is reached three times, twice inside the array and once from top. Each copy resolves in
// full, so reuse is not taken for a cycle.
TEST(KeyedArchive, SharedObjectsAreCopiedPerChain) {
    const auto top = KeyedArchive::resolveTop(
        archive({"$null", nsArray({ref(2), ref(2)}), "shared"}, {{"a", ref(1)}, {"b", ref(2)}}));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->at("a"), PlistValue(PlistArray{"shared", "shared"}));
    EXPECT_EQ(top->at("b"), PlistValue("shared"));
}

TEST(KeyedArchive, FanOutStopsAtTheBudget) {
    // Object k is a list of `width` references to object k + 1: the result
    // would have width^depth leaves, each resolved along its own chain.
    auto fanOut = [](int width, int depth) {
        // Index 0 is $null and index 1 is the class dictionary, so the first list is object 2.
        // Each level's references point to the index right after it, and the leaf comes last.
        PlistArray objects{"$null", PlistDictionary{{"$classname", "NSArray"}}};
        for (int level = 0; level < depth; ++level) {
            PlistArray references(width, ref(objects.size() + 1));
            objects.push_back(nsArray(std::move(references)));
        }
        objects.push_back("leaf");
        return archive(objects, {{"root", ref(2)}});
    };

    // 4^0 + ... + 4^8 = 87,381 values: within the budget, resolved in full.
    const auto within = KeyedArchive::resolveTop(fanOut(4, 8));
    ASSERT_TRUE(within);

    // 10 wide and 9 deep would be a billion leaves: without the budget this
    // test would not end.
    EXPECT_FALSE(KeyedArchive::resolveTop(fanOut(10, 9)));
}

TEST(PropertyList, ReadsBothEncodingsAndRefusesAbsurdNesting) {
    // Data is read from base64, and the date becomes seconds past the property-list reference
    // moment, so one minute past it is 60.
    const auto xml = parsePropertyList(bytes(R"(<?xml version="1.0"?><plist version="1.0"><dict>
        <key>n</key><integer>-3</integer><key>r</key><real>1.5</real><key>b</key><false/>
        <key>d</key><data>AAE=</data><key>t</key><date>2001-01-01T00:01:00Z</date></dict></plist>)"));
    ASSERT_TRUE(xml);
    const PlistDictionary expected{{"n", -3}, {"r", 1.5}, {"b", false}, {"d", PlistData{{0, 1}}}, {"t", PlistDate{60}}};
    EXPECT_EQ(*xml, PlistValue(expected));

    // Three hundred nested arrays go past the reader's nesting limit, so parsing fails instead of
    // recursing that deep.
    std::string nested = R"(<?xml version="1.0"?><plist version="1.0">)";
    for (int i = 0; i < 300; ++i) nested += "<array>";
    for (int i = 0; i < 300; ++i) nested += "</array>";
    nested += "</plist>";
    EXPECT_FALSE(parsePropertyList(bytes(nested)));
}

namespace {

// Turns pairs of hex digits into bytes; a trailing odd digit is ignored.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

} // namespace

TEST(PropertyList, RefusesTextsHoldingANulWithAReasonInsteadOfAborting) {
    // {"k": ["x" * 20]}: the text's length follows its marker as an integer.
    const auto longText = hex("62706c6973743030d10102516ba1035f10147878787878787878787878787878787878787878080b0d0f"
                              "0000000000000101000000000000000400000000000000000000000000000026");
    const auto parsed = parsePropertyList(longText);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, PlistValue(PlistDictionary{{"k", PlistArray{std::string(20, 'x')}}}));

    auto lengthPastTheEnd = longText;
    lengthPastTheEnd[17] = 0x7f; // 127 characters announced, 20 there
    // Altering the final byte puts the table outside the data; both broken copies must be refused
    // with the generic reason.
    auto tableOutside = longText;
    tableOutside[tableOutside.size() - 1] = 0xff;

    // An explicit '\0' appended to a std::string stays in the text, whereas a C string literal
    // would end there.
    const std::string rawNulXML = std::string(R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a)") + '\0' +
                                  "b</key><integer>1</integer></dict></plist>";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string why;
    };
    const Case cases[] = {
        // libplist asserted on this one: a UTF-16 key "\u00e9\0b".
        {"UTF-16 key", fixtures::fixtureBytes("../engine/nul-in-key.binary.plist"), "a text in it holds a NUL character"},
        {"ASCII key", hex("62706c6973743030d10102536100621001080b0f000000000000010100000000000000030000000000000000"
                          "0000000000000011"),
         "a text in it holds a NUL character"},
        {"XML key", bytes(rawNulXML), "a text in it holds a NUL character"},
        {"text longer than the list", lengthPastTheEnd, "it is not a property list"},
        {"offset table outside", tableOutside, "it is not a property list"},
        {"neither form", bytes("StartMode=block"), "it is not a property list"},
    };
    for (const auto& c : cases) {
        // parsePropertyList writes its reason into why when it refuses, and each case checks that
        // exact text.
        std::string why;
        EXPECT_FALSE(parsePropertyList(c.bytes, &why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}
