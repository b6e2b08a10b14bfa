/*
 * Issues and checks signed unlock codes. issue joins challenge, minutes and a 1 or 0 UI flag with
 * '|', then signs the domain bytes followed by that payload with Ed25519. It writes "VK1." plus
 * the URL-safe Base64 payload, a dot and the signature. verify trims Unicode white space, splits
 * on dots, decodes both parts and tries each public key of the right size in order, then checks
 * the fields and the challenge. PrivateKey holds libsodium's 64-byte secret key and wipes it when
 * destroyed.
 */
#include "TervanquilCore/Unlock/Unlock.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

namespace tervanquil::Unlock {

namespace {

constexpr std::string_view codeTag = "VK1";
constexpr std::size_t signatureSize = crypto_sign_BYTES;

static_assert(crypto_sign_SEEDBYTES == PrivateKey::rawSize);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_PUBLICKEYBYTES == 32);

// sodium_init runs once, on the first call; its result is kept for every later call.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Empty parts are kept: "a..b" gives three parts and an empty text one, so a count check also
// catches stray separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The same 22 domain bytes go before the payload both when signing and when verifying.
Bytes signedMessage(std::span<const std::uint8_t> payload) {
    Bytes message(domain().size() + payload.size());
    std::copy(domain().begin(), domain().end(), message.begin());
    std::copy(payload.begin(), payload.end(), message.begin() + domain().size());
    return message;
}

// White space and line breaks as Unicode counts them: categories Zs, Zl, Zp
// and the controls U+0009 to U+000D and U+0085.
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point that text starts with and its length in bytes; nothing for
// bytes that are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> firstCodePoint(std::string_view text) {
    // Decodes by hand: "\xC2\xA0" has lead 0xC2, length 2 and c = 2, then (2 << 6) | 0x20 =
    // U+00A0.
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
    if ((lead & 0xE0) == 0xC0) length = 2, c = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) length = 3, c = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) length = 4, c = lead & 0x07;
    else return std::nullopt;
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8: an overlong space is no space.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // "\xC0\xA0" would decode to 0x20, below the two-byte minimum 0x80, so it is refused rather
    // than taken as a space.
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair{c, length};
}

}  // namespace

const std::array<std::uint8_t, 22>& domain() {
    // Built once from the 22 ASCII bytes of the text, without its terminating NUL.
    static const std::array<std::uint8_t, 22> bytes = [] {
        constexpr std::string_view text = "Tervanquil unlock code";
        static_assert(text.size() == 22);
        std::array<std::uint8_t, 22> result{};
        std::copy(text.begin(), text.end(), result.begin());
        return result;
    }();
    return bytes;
}

Failure::Failure(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

const char* Failure::description(Kind kind) {
    switch (kind) {
        case Kind::malformed: return "The code is not valid.";
        case Kind::badSignature: return "The code was not issued by your organisation.";
        case Kind::wrongChallenge:
            return "The code belongs to a different request. Ask for a new challenge and a new code.";
        case Kind::noKey: return "No unlock key is configured on this computer.";
    }
    // Reached only for a value outside the listed kinds.
    return "The code is not valid.";
}

PrivateKey PrivateKey::generate() {
    if (!sodiumReady()) throw SigningError("The cryptographic library could not be started.");
    std::array<std::uint8_t, rawSize> seed;
    // Only the 32-byte seed is random; the key pair is derived from it, and the local copy is
    // wiped afterwards.
    randombytes_buf(seed.data(), seed.size());
    PrivateKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

PrivateKey::PrivateKey(std::span<const std::uint8_t> raw) {
    if (raw.size() != rawSize) throw std::invalid_argument("An Ed25519 private key has 32 bytes.");
    if (!sodiumReady()) throw SigningError("The cryptographic library could not be started.");
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey;
    // libsodium's secret key is the seed followed by the public key, so secret_ holds both; the
    // separate public key array is not used again.
    crypto_sign_seed_keypair(publicKey.data(), secret_.data(), raw.data());
}

PrivateKey::PrivateKey(const PrivateKey& other) : secret_(other.secret_) {}

PrivateKey& PrivateKey::operator=(const PrivateKey& other) {
    secret_ = other.secret_;
    return *this;
}

// Each copy wipes its own bytes when it is destroyed.
PrivateKey::~PrivateKey() { sodium_memzero(secret_.data(), secret_.size()); }

// The first 32 bytes are the seed, the form the key is stored and rebuilt from; publicKey returns
// the last 32.
Bytes PrivateKey::rawRepresentation() const { return Bytes(secret_.begin(), secret_.begin() + rawSize); }

Bytes PrivateKey::publicKey() const { return Bytes(secret_.begin() + rawSize, secret_.end()); }

Bytes PrivateKey::signature(std::span<const std::uint8_t> message) const {
    Bytes signature(signatureSize);
    if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data()) != 0)
        throw SigningError("The unlock code could not be signed.");
    return signature;
}

std::string issue(std::string_view challenge, std::int64_t minutes, bool showUI, const PrivateKey& key) {
    // Challenge "ABC", 30 minutes and the UI shown give the payload "ABC|30|1".
    const std::string payload =
        std::string(challenge) + "|" + std::to_string(minutes) + "|" + (showUI ? "1" : "0");
    const std::span<const std::uint8_t> payloadBytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                     payload.size());
    const Bytes signature = key.signature(signedMessage(payloadBytes));
    return std::string(codeTag) + "." + Base64::encodeURL(payloadBytes) + "." + Base64::encodeURL(signature);
}

Grant verify(std::string_view code, const std::vector<Bytes>& publicKeys, std::string_view expectedChallenge) {
    sodiumReady();  // verifying works without it; it only picks faster routines

    // A profile without a usable key cannot unlock anything, whatever was typed.
    if (std::none_of(publicKeys.begin(), publicKeys.end(),
                     [](const Bytes& key) { return key.size() == crypto_sign_PUBLICKEYBYTES; }))
        throw Failure(Failure::Kind::noKey);

    const auto parts = split(trimmed(code), '.');
    if (parts.size() != 3 || parts[0] != codeTag) throw Failure(Failure::Kind::malformed);

    Bytes payload, signature;
    if (!Base64::decodeURL(parts[1], payload) || !Base64::decodeURL(parts[2], signature))
        throw Failure(Failure::Kind::malformed);

    std::optional<std::int64_t> keyIndex;
    // A signature of the wrong size never reaches the keys and ends as badSignature, not
    // malformed.
    if (signature.size() == signatureSize) {
        const Bytes message = signedMessage(payload);
        // The first key that verifies wins, and its index goes into the Grant.
        for (std::size_t i = 0; i < publicKeys.size() && !keyIndex; ++i) {
            const Bytes& key = publicKeys[i];
            if (key.size() == crypto_sign_PUBLICKEYBYTES &&
                crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0)
                keyIndex = static_cast<std::int64_t>(i);
        }
    }
    if (!keyIndex) throw Failure(Failure::Kind::badSignature);

    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto fields = split(text, '|');
    if (fields.size() != 3) throw Failure(Failure::Kind::malformed);
    // wholeNumber takes an optional sign, so "+30" is 30; zero and negatives are malformed.
    const auto minutes = wholeNumber(fields[1]);
    if (!minutes || *minutes < 1) throw Failure(Failure::Kind::malformed);
    // The challenge is compared only after the signature holds, so a code edited to match another
    // challenge fails as badSignature.
    if (fields[0] != expectedChallenge) throw Failure(Failure::Kind::wrongChallenge);

    // expectedChallenge equals fields[0] here. Only "1" shows the UI; any other flag text means
    // hidden.
    return Grant{std::string(expectedChallenge), *minutes, fields[2] == "1", *keyIndex};
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative end, which has the larger magnitude.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        // Only ASCII digits after the sign: spaces, an empty number or a second sign all fail.
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Stops before value * 10 - digit would pass the lowest value, so "-9223372036854775808"
        // parses while the same digits without a sign overflow and fail at the negation check
        // below.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

std::string_view trimmed(std::string_view text) {
    // Stops at the first code point that is not a space or is not valid UTF-8.
    while (const auto first = firstCodePoint(text)) {
        if (!isSpace(first->first)) break;
        text.remove_prefix(first->second);
    }
    while (!text.empty()) {
        // Step back to the lead byte of the last code point.
        std::size_t start = text.size() - 1;
        // Steps back over at most three continuation bytes, the most a UTF-8 code point has.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto last = firstCodePoint(text.substr(start));
        // Stops when the tail is not valid UTF-8 or when the decoded code point does not end
        // exactly at the end of the text.
        if (!last || start + last->second != text.size() || !isSpace(last->first)) break;
        text.remove_suffix(last->second);
    }
    return text;
}

}  // namespace tervanquil::Unlock
