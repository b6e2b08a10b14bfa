/*
 * Checks the types that make up a flow. Destination normalises hosts and addresses and falls back
 * through its display names. ProcessIdentity falls back through its display names and encodes to a
 * fixed JSON shape. Transport and Verdict encode in their own exact forms, and a complete Flow
 * round-trips. Encoding leaves absent optionals out and escapes slashes, and decoding rejects
 * wrongly typed or missing fields. decodeError turns a failed decode into its message, so the
 * exact error text can be compared.
 */
#include "TervanquilCore/Model/Flow.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace IPC = TervanquilIPC;

// The type argument only carries the type to decode; its value is never read.
std::string decodeError(const char* json, auto type) {
    try {
        IPC::decode<decltype(type)>(json);
    } catch (const DecodingError& error) {
        return error.what();
    }
    return "(decoded)";
}

TEST(Destination, NormalizeLowersAndDropsTrailingDots) {
    const std::pair<const char*, const char*> cases[] = {
        {"Abc.DEF.", "abc.def"}, {"a.b..", "a.b"}, {"...", ""}, {"", ""}, {"A..B", "a..b"},
        {"ÄRZTE.Example.", "ärzte.example"}, {" Spaced .", " spaced "},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Destination::normalize(text), expected) << text;
}

TEST(Destination, ConstructorNormalisesButDecodingDoesNot) {
    // The constructor also lowers the address, not only the host.
    Destination built("X.Y.", "FE80::1", 443);
    EXPECT_EQ(built.host, "x.y");
    EXPECT_EQ(built.address, "fe80::1");
    EXPECT_EQ(built.port, 443);
    EXPECT_EQ(Destination(std::nullopt, std::nullopt, std::nullopt).displayName(), "unknown");
    // An empty host still counts as a host and wins over the address; only an absent host falls
    // back.
    EXPECT_EQ(Destination("", "1.2.3.4", std::nullopt).displayName(), "");
    EXPECT_EQ(Destination(std::nullopt, "1.2.3.4", std::nullopt).displayName(), "1.2.3.4");

    auto decoded = IPC::decode<Destination>(R"({"host":"X.Y.","address":"FE80::1","port":443})");
    EXPECT_EQ(decoded.host, "X.Y.");
    // Decoding keeps the text as written, so the decoded value differs from the built one.
    EXPECT_NE(decoded, built);
    EXPECT_EQ(IPC::encode(Destination()), "{}");
    EXPECT_EQ(IPC::decode<Destination>(R"({"host":null})"), Destination());
    // A port written as a string is rejected, not converted.
    EXPECT_THROW(IPC::decode<Destination>(R"({"port":"443"})"), DecodingError);
}

TEST(ProcessIdentity, DisplayNameFallsBackToBundleThenPid) {
    struct Case {
        ProcessIdentity process;
        const char* expected;
    };
    // The last path component is used, ignoring a trailing slash. An empty path falls back to the
    // bundle ID, even an empty one, and only with no bundle ID to "pid N". A path of "/" stays as
    // it is.
    const Case cases[] = {
        {process("/usr/bin/curl"), "curl"},
        {process("/usr/bin/"), "bin"},
        {process("", "com.example.app"), "com.example.app"},
        {process("", ""), ""},
        {process("", std::nullopt, std::nullopt, std::nullopt, false, 42), "pid 42"},
        {process("/"), "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.process.displayName(), c.expected) << c.process.path;
}

TEST(ProcessIdentity, OptionalIdentifiersAreLeftOutOfJSON) {
    EXPECT_EQ(IPC::encode(process("/usr/bin/curl", "com.x")),
              R"({"pid":42,"path":"\/usr\/bin\/curl","bundleID":"com.x","isApple":false})");
    EXPECT_EQ(IPC::encode(process("/a", std::nullopt, "s", "T", true, 7)),
              R"({"pid":7,"path":"\/a","signingID":"s","teamID":"T","isApple":true})");
    // 2147483648 is one past the largest 32-bit signed integer, so the pid must fit that range.
    EXPECT_THROW(IPC::decode<ProcessIdentity>(R"({"pid":2147483648,"path":"\/a","isApple":false})"), DecodingError);
    // isApple is required, unlike the identifiers.
    EXPECT_THROW(IPC::decode<ProcessIdentity>(R"({"pid":1,"path":"\/a"})"), DecodingError);
}

TEST(Transport, CaseDecidesEqualityAndJSON) {
    // other(6) and other(17) differ from tcp and udp, because the case, not the protocol number,
    // decides equality.
    EXPECT_NE(Transport::other(6), Transport::tcp());
    EXPECT_NE(Transport::other(17), Transport::udp());
    EXPECT_EQ(Transport::other(6).displayName(), "IP 6");
    EXPECT_EQ(Transport::udp().displayName(), "UDP");
    // The value of other is encoded under the positional key _0.
    EXPECT_EQ(IPC::encode(Transport::other(6)), R"({"other":{"_0":6}})");
    EXPECT_EQ(IPC::encode(Transport::tcp()), R"({"tcp":{}})");
    // Keys inside the payload and unknown keys beside it are ignored.
    EXPECT_EQ(IPC::decode<Transport>(R"({"tcp":{"ignored":1},"nope":{}})"), Transport::tcp());
    EXPECT_EQ(decodeError("{}", Transport{}), kInvalidNumberOfKeys);
    EXPECT_EQ(decodeError(R"({"tcp":{},"udp":{}})", Transport{}), kInvalidNumberOfKeys);
    // other needs its _0 value, and a null payload is rejected for any case.
    EXPECT_THROW(IPC::decode<Transport>(R"({"other":{}})"), DecodingError);
    EXPECT_THROW(IPC::decode<Transport>(R"({"tcp":null})"), DecodingError);
}

TEST(Verdict, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<Verdict>("allow"), Verdict::allow);
    EXPECT_EQ(fromRawValue<Verdict>("Allow"), std::nullopt);
    // Decoding uses the same exact raw-value match as fromRawValue.
    EXPECT_THROW(IPC::decode<Verdict>(R"("Allow")"), DecodingError);
    EXPECT_EQ(IPC::encode(Verdict::deny), R"("deny")");
}

TEST(Flow, RoundTripsWithUpperCaseIdAndWholeSecondDate) {
    Flow original = flow(Destination("example.com", "93.184.216.34", 443),
                         process("/usr/bin/curl", std::nullopt, "curl", "T1", false, 9), Transport::udp());
    // The id is parsed from lower case and is encoded in upper case.
    original.id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    std::string json = IPC::encode(original);
    EXPECT_EQ(json, R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":"2025-01-31T08:15:00Z",)"
                    R"("process":{"pid":9,"path":"\/usr\/bin\/curl","signingID":"curl","teamID":"T1","isApple":false},)"
                    R"("destination":{"host":"example.com","address":"93.184.216.34","port":443},"transport":{"udp":{}}})");
    EXPECT_EQ(IPC::decode<Flow>(json), original);

    Flow fractional = original;
    fractional.date += std::chrono::milliseconds(750);
    // Encoding truncates the date to whole seconds: 08:15:00.750 is written as 08:15:00, so the
    // decoded flow equals the original.
    EXPECT_EQ(IPC::decode<Flow>(IPC::encode(fractional)), original);

    // A numeric date is rejected; only the text form decodes.
    EXPECT_THROW(IPC::decode<Flow>(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":759997000,)"
                                   R"("process":{"pid":9,"path":"\/a","isApple":false},"destination":{},"transport":{"udp":{}}})"),
                 DecodingError);
    // The lower-case id is accepted, as the next case shows, so this fails only on the fractional
    // second.
    EXPECT_THROW(IPC::decode<Flow>(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","date":"2025-01-31T08:15:00.5Z",)"
                                   R"("process":{"pid":9,"path":"\/a","isApple":false},"destination":{},"transport":{"udp":{}}})"),
                 DecodingError);
    // A numeric UTC offset is accepted in place of Z.
    EXPECT_NO_THROW(IPC::decode<Flow>(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","date":"2025-01-31T09:15:00+01:00",)"
                                      R"("process":{"pid":9,"path":"\/a","isApple":false},"destination":{},"transport":{"udp":{}}})"));
}

} // namespace
} // namespace tervanquil
