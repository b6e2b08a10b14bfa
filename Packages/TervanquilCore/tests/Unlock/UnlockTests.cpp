/*
 * Tests unlock codes. `issue` signs the payload text `challenge|minutes|flag` over the domain
 * prefix followed by the payload, and writes `VK1.<payload>.<signature>` in unpadded URL Base64.
 * `verify` trims surrounding white space and checks the keys, the shape, the signature against
 * each 32-byte key, the fields and then the challenge, in that order. It either returns a `Grant`
 * with the position of the matching key or throws a `Failure` of one `Kind`. Helpers here build
 * signed codes over any payload, so each later check can be reached.
 */
#include "TervanquilCore/Unlock/Unlock.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace tervanquil;
using Kind = Unlock::Failure::Kind;

namespace {

Bytes fromHex(std::string_view hex) {
    Bytes bytes;
    // Reads two hex digits per byte; an odd last digit is dropped because the loop needs `i + 1 <
    // size`.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Unlock::PrivateKey keyFromByte(std::uint8_t fill) {
    // Different fill bytes give different seeds, which the tests use for a signing key and a
    // stranger.
    const Bytes seed(32, fill);
    return Unlock::PrivateKey(seed);
}

// A code over any payload text, signed the way issue() signs, so the checks
// that come after the signature can be reached with payloads issue() never makes.
std::string signedCode(std::string_view payload, const Unlock::PrivateKey& key) {
    // The message is the domain bytes followed by the payload. The case signed over the payload
    // alone shows that `verify` needs the prefix.
    Bytes message(Unlock::domain().begin(), Unlock::domain().end());
    const Bytes payloadBytes = bytesOf(payload);
    message.insert(message.end(), payloadBytes.begin(), payloadBytes.end());
    // A 64-byte signature becomes 86 unpadded URL characters: 64 × 4 / 3 = 85.33, rounded up.
    return "VK1." + Base64::encodeURL(payloadBytes) + "." + Base64::encodeURL(key.signature(message));
}

// Returns nothing when `verify` accepts. Exceptions other than `Failure` propagate to the test.
std::optional<Kind> failureOf(std::string_view code, const std::vector<Bytes>& keys, std::string_view challenge) {
    try {
        Unlock::verify(code, keys, challenge);
        return std::nullopt;
    } catch (const Unlock::Failure& failure) {
        return failure.kind();
    }
}

// Empty parts are kept: `"VK1.."` splits into three parts, and a trailing separator adds an empty
// last part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

// RFC 8032, section 7.1, TEST 1 to 3: the key handling derives the same public
// key and signature from the 32-byte private key as the reference.
TEST(UnlockPrivateKey, MatchesRfc8032Vectors) {
    struct Case { const char* secret; const char* publicKey; const char* message; const char* signature; };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        // Each vector checks that the raw key survives, then the derived public key, then the
        // signature.
        const Unlock::PrivateKey key(fromHex(c.secret));
        EXPECT_EQ(key.rawRepresentation(), fromHex(c.secret));
        EXPECT_EQ(key.publicKey(), fromHex(c.publicKey)) << c.secret;
        EXPECT_EQ(key.signature(fromHex(c.message)), fromHex(c.signature)) << c.secret;
        // A copy signs the same; the generator gives distinct keys.
        EXPECT_EQ(Unlock::PrivateKey(key).signature(fromHex(c.message)), fromHex(c.signature));
    }
    EXPECT_NE(Unlock::PrivateKey::generate().rawRepresentation(), Unlock::PrivateKey::generate().rawRepresentation());
    // A 31-byte seed is refused.
    EXPECT_THROW(Unlock::PrivateKey(Bytes(31, 1)), std::invalid_argument);
}

TEST(Unlock, DomainPrefixIsFixed) {
    // Changing these bytes makes every issued code fail on filters built before.
    EXPECT_EQ(std::string(Unlock::domain().begin(), Unlock::domain().end()), "Tervanquil unlock code");
}

TEST(Unlock, IssuedCodesVerifyWithTheSigningKeyAtItsPosition) {
    const auto key = keyFromByte(7);
    const auto other = keyFromByte(8);
    struct Case { std::string challenge; std::int64_t minutes; bool showUI; };
    const Case cases[] = {{"D3V1C3-ABCD2345", 15, false}, {"X-Y", 1, true}, {"tag-lower ünï", 9223372036854775807, true}};
    for (const auto& c : cases) {
        const std::string code = Unlock::issue(c.challenge, c.minutes, c.showUI, key);
        // The 31-byte entry is skipped but still counted, so `keyIndex` is the key's position in
        // the list given, 2, and not its place among valid keys.
        const auto grant = Unlock::verify(code, {other.publicKey(), Bytes(31, 0), key.publicKey()}, c.challenge);
        EXPECT_EQ(grant, (Unlock::Grant{c.challenge, c.minutes, c.showUI, 2})) << code;
        // The first matching key decides the index.
        EXPECT_EQ(Unlock::verify(code, {key.publicKey(), other.publicKey()}, c.challenge).keyIndex, 0);

        // The payload part is exactly the payload text.
        const auto parts = split(code, '.');
        ASSERT_EQ(parts.size(), 3u);
        Bytes payload;
        ASSERT_TRUE(Base64::decodeURL(parts[1], payload));
        // The flag is written as `1` or `0`, and the minutes in decimal.
        EXPECT_EQ(std::string(payload.begin(), payload.end()),
                  c.challenge + "|" + std::to_string(c.minutes) + "|" + (c.showUI ? "1" : "0"));
    }
}

TEST(Unlock, CodeTextUsesTheUrlAlphabetWithoutPadding) {
    // Enough different payloads that "+", "/" and "=" would turn up in standard Base64.
    const auto key = keyFromByte(3);
    for (int i = 0; i < 64; ++i) {
        // Multiplying by the prime 7919 varies the challenge text and payload length across the 64
        // codes.
        const std::string code = Unlock::issue("C?>~" + std::to_string(i * 7919), i, i % 2, key);
        const auto parts = split(code, '.');
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0], "VK1");
        EXPECT_EQ(parts[2].size(), 86u);
        EXPECT_EQ(code.find_first_of("+/="), std::string::npos) << code;
    }
}

TEST(Unlock, CodeInStandardBase64OrWithSurroundingSpaceStillVerifies) {
    const auto key = keyFromByte(5);
    const std::string code = Unlock::issue("ABC-23456789", 30, true, key);
    std::string standard;
    for (const auto& part : split(code, '.')) {
        Bytes bytes;
        // Rebuilds the code with each part re-encoded in standard padded Base64.
        if (part == "VK1") standard = "VK1";
        else {
            ASSERT_TRUE(Base64::decodeURL(part, bytes));
            standard += "." + Base64::encode(bytes);
        }
    }
    // Makes sure the rebuilt code really has padding, so the lenient decoding is exercised.
    ASSERT_NE(standard.find('='), std::string::npos);
    const Unlock::Grant expected{"ABC-23456789", 30, true, 0};
    EXPECT_EQ(Unlock::verify(standard, {key.publicKey()}, "ABC-23456789"), expected);
    EXPECT_EQ(Unlock::verify(" \t\r\n" + code + "\n ", {key.publicKey()}, "ABC-23456789"), expected);
    // Unicode white space around the code is also trimmed.
    EXPECT_EQ(Unlock::verify("\u00a0\u2028" + code + "\u3000", {key.publicKey()}, "ABC-23456789"), expected);
}

// Each refusal, in the order verify() checks: the first failing step decides.
TEST(Unlock, RefusalsFollowTheOrderOfTheChecks) {
    const auto key = keyFromByte(1);
    const auto stranger = keyFromByte(2);
    const std::vector<Bytes> keys{key.publicKey()};
    const std::string good = Unlock::issue("REQ-1", 15, false, key);
    const auto parts = split(good, '.');
    const auto replacedPayload = [&](std::string_view payload) {
        return "VK1." + Base64::encodeURL(bytesOf(payload)) + "." + parts[2];
    };

    struct Case { const char* what; std::string code; std::vector<Bytes> keys; Kind expected; };
    // `noKey` comes before any parsing, even for garbage. The tag is case-sensitive, and there
    // must be exactly three parts. A line break inside the code is not trimmed. `VK1..` passes
    // parsing and fails only the signature. The signature is checked before the fields, and the
    // fields before the challenge. A signature cut to 84 characters still decodes but does not
    // verify.
    const Case cases[] = {
        {"no keys at all", "garbage", {}, Kind::noKey},
        {"no key of 32 bytes", good, {Bytes(31, 1), Bytes(33, 1), Bytes()}, Kind::noKey},
        {"tag in lower case", "vk1." + parts[1] + "." + parts[2], keys, Kind::malformed},
        {"two parts", "VK1." + parts[1], keys, Kind::malformed},
        {"four parts", good + ".", keys, Kind::malformed},
        {"line break inside", "VK1." + parts[1] + "\n." + parts[2], keys, Kind::malformed},
        {"payload not Base64", "VK1.*" + parts[1] + "." + parts[2], keys, Kind::malformed},
        {"payload of impossible length", "VK1.A." + parts[2], keys, Kind::malformed},
        {"signature padded wrongly", "VK1." + parts[1] + "." + parts[2] + "===", keys, Kind::malformed},
        {"empty parts", "VK1..", keys, Kind::badSignature},
        {"key that did not sign", good, {stranger.publicKey()}, Kind::badSignature},
        {"other minutes", replacedPayload("REQ-1|16|0"), keys, Kind::badSignature},
        {"other flag", replacedPayload("REQ-1|15|1"), keys, Kind::badSignature},
        {"other challenge", replacedPayload("REQ-2|15|0"), keys, Kind::badSignature},
        {"signature cut short", "VK1." + parts[1] + "." + parts[2].substr(0, 84), keys, Kind::badSignature},
        {"signed over the payload alone",
         "VK1." + parts[1] + "." + Base64::encodeURL(key.signature(bytesOf("REQ-1|15|0"))), keys, Kind::badSignature},
        {"bad signature beats wrong challenge", replacedPayload("REQ-2|15|0"), keys, Kind::badSignature},
        {"minutes 0", signedCode("REQ-1|0|0", key), keys, Kind::malformed},
        {"minutes -5", signedCode("REQ-1|-5|0", key), keys, Kind::malformed},
        {"minutes 3.5", signedCode("REQ-1|3.5|0", key), keys, Kind::malformed},
        {"minutes empty", signedCode("REQ-1||0", key), keys, Kind::malformed},
        {"minutes beyond 64 bits", signedCode("REQ-1|9223372036854775808|0", key), keys, Kind::malformed},
        {"minutes with a space", signedCode("REQ-1| 15|0", key), keys, Kind::malformed},
        {"two fields", signedCode("REQ-1|15", key), keys, Kind::malformed},
        {"four fields", signedCode("REQ-1|15|0|x", key), keys, Kind::malformed},
        {"bad minutes beat wrong challenge", signedCode("REQ-9|0|0", key), keys, Kind::malformed},
        {"signed for another request", Unlock::issue("REQ-2", 15, false, key), keys, Kind::wrongChallenge},
        {"challenge differs in case", Unlock::issue("req-1", 15, false, key), keys, Kind::wrongChallenge},
        {"challenge with spaces", Unlock::issue(" REQ-1", 15, false, key), keys, Kind::wrongChallenge},
    };
    // Every case is checked against the challenge `REQ-1`.
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.code, c.keys, "REQ-1"), c.expected) << c.what;
}

TEST(Unlock, SignedFieldsReadLeniently) {
    const auto key = keyFromByte(4);
    struct Case { std::string payload; std::int64_t minutes; bool showUI; };
    // Minutes may carry a leading `+` or zeros. In these cases only the flag `1` reads as true;
    // `true` and an empty flag read as false instead of being refused.
    const Case cases[] = {
        {"REQ|+15|1", 15, true},
        {"REQ|015|1", 15, true},
        {"REQ|9223372036854775807|0", 9223372036854775807, false},
        {"REQ|5|true", 5, false},
        {"REQ|5|", 5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Unlock::verify(signedCode(c.payload, key), {key.publicKey()}, "REQ"),
                  (Unlock::Grant{"REQ", c.minutes, c.showUI, 0}))
            << c.payload;
}

TEST(UnlockFailure, DescriptionsEqualityAndHashGoByCase) {
    const std::pair<Kind, const char*> cases[] = {
        {Kind::malformed, "The code is not valid."},
        {Kind::badSignature, "The code was not issued by your organisation."},
        {Kind::wrongChallenge, "The code belongs to a different request. Ask for a new challenge and a new code."},
        {Kind::noKey, "No unlock key is configured on this computer."},
    };
    // Failures compare and hash by kind alone, so the set ends with four entries.
    std::unordered_set<Unlock::Failure> seen;
    for (const auto& [kind, text] : cases) {
        const Unlock::Failure failure(kind);
        EXPECT_STREQ(failure.what(), text);
        EXPECT_EQ(failure.description(), text);
        EXPECT_EQ(failure, Unlock::Failure(kind));
        seen.insert(failure);
        seen.insert(Unlock::Failure(kind));
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_FALSE(Unlock::Failure(Kind::noKey) == Unlock::Failure(Kind::malformed));
}

TEST(Base64, StandardDecodingIsStrict) {
    struct Case { const char* text; std::optional<std::string> bytes; };
    // Standard decoding needs correct padding and refuses white space, URL characters and data
    // after the padding.
    const Case cases[] = {
        {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"+/+/", "\xfb\xff\xbf"},
        {"QQ", std::nullopt}, {"QQ=", std::nullopt}, {"Q===", std::nullopt}, {" QQ==", std::nullopt},
        {"QQ==\n", std::nullopt}, {"QU\nJD", std::nullopt}, {"-_-_", std::nullopt}, {"QQ==QQ==", std::nullopt},
    };
    for (const auto& c : cases) {
        // The preset byte shows that a failed decode leaves the output untouched, while a
        // successful one replaces it; the empty input gives empty bytes.
        Bytes out{9};
        const bool ok = Base64::decode(c.text, out);
        EXPECT_EQ(ok, c.bytes.has_value()) << c.text;
        if (c.bytes) EXPECT_EQ(out, bytesOf(*c.bytes)) << c.text;
        else EXPECT_EQ(out, Bytes{9}) << c.text;
    }
    EXPECT_EQ(Base64::encode(bytesOf("\xfb\xff\xbf" "A")), "+/+/QQ==");
    // URL encoding replaces `+` and `/` with `-` and `_` and drops the padding.
    EXPECT_EQ(Base64::encodeURL(bytesOf("\xfb\xff\xbf" "A")), "-_-_QQ");
}

TEST(UnlockTrimmed, RemovesUnicodeSpaceAtBothEndsOnly) {
    // ASCII and Unicode white space, including NEL, no-break space and paragraph separator, is
    // removed at both ends; the inner space stays.
    EXPECT_EQ(Unlock::trimmed(" \t\r\n\v\f a b \u0085\u00a0\u2029"), "a b");
    EXPECT_EQ(Unlock::trimmed("\u200b x"), "\u200b x");  // a zero-width space is no white space
    EXPECT_EQ(Unlock::trimmed("\xc0\xa0x\xc0\xa0"), "\xc0\xa0x\xc0\xa0");  // overlong spaces are not spaces
    EXPECT_EQ(Unlock::trimmed("x\xe2\x80"), "x\xe2\x80");  // a cut-off character stays
    // A string of only spaces trims to empty.
    EXPECT_EQ(Unlock::trimmed("  "), "");
}
