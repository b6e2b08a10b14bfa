#pragma once

// Helpdesk unlock codes: "VK1." + Base64url(payload) + "." + Base64url(signature),
// where the payload is "challenge|minutes|flag" and the Ed25519 signature covers
// the domain prefix followed by the payload. The filter verifies what the unlock
// tool issues, so both must agree on every byte here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TervanquilCore/Unlock/Base64.hpp"

namespace tervanquil {

namespace Unlock {

// The 22 bytes put in front of every signed payload, so that a signature made
// for anything else never passes as an unlock code.
const std::array<std::uint8_t, 22>& domain();

struct Grant {
    std::string challenge;
    std::int64_t minutes = 0;
    bool showUI = false;
    std::int64_t keyIndex = 0;  // position in the list handed to verify(), unreadable entries counted

    friend bool operator==(const Grant&, const Grant&) = default;
};

class Failure : public std::runtime_error {
public:
    enum class Kind { malformed, badSignature, wrongChallenge, noKey };

    explicit Failure(Kind kind);

    Kind kind() const noexcept { return kind_; }
    std::string description() const { return what(); }
    static const char* description(Kind kind);

    friend bool operator==(const Failure& a, const Failure& b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// The library failed to sign (or to start at all); what() is its description.
class SigningError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An Ed25519 signing key kept as its 32-byte RFC 8032 private key (the seed).
// The expanded secret is wiped when the key goes away.
class PrivateKey {
public:
    static constexpr std::size_t rawSize = 32;

    // A new key from the system's secure random source. Throws SigningError.
    static PrivateKey generate();

    // Throws std::invalid_argument unless raw holds exactly 32 bytes, and
    // SigningError when the library cannot start.
    explicit PrivateKey(std::span<const std::uint8_t> raw);

    PrivateKey(const PrivateKey& other);
    PrivateKey& operator=(const PrivateKey& other);
    ~PrivateKey();

    Bytes rawRepresentation() const;
    // The raw 32-byte public key, as a profile's unlock key entry holds it.
    Bytes publicKey() const;
    // The 64-byte signature of message. Throws SigningError.
    Bytes signature(std::span<const std::uint8_t> message) const;

private:
    PrivateKey() = default;

    std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
};

// Signs challenge (as given), minutes (unchecked) and showUI into a code.
// Throws SigningError only.
std::string issue(std::string_view challenge, std::int64_t minutes, bool showUI, const PrivateKey& key);

// Checks a code as the user entered it against the profile's raw public keys,
// tried in order. Returns the grant or throws Failure, nothing else.
Grant verify(std::string_view code, const std::vector<Bytes>& publicKeys, std::string_view expectedChallenge);

// An optional "+" or "-" and then decimal digits only, within 64 bits: how a
// code's minutes are read, and how the unlock tool reads its numbers.
std::optional<std::int64_t> wholeNumber(std::string_view text);

// text without white space and line breaks at both ends, as verify() trims a code.
std::string_view trimmed(std::string_view text);

}  // namespace Unlock

}  // namespace tervanquil

template <>
struct std::hash<tervanquil::Unlock::Failure> {
    std::size_t operator()(const tervanquil::Unlock::Failure& failure) const noexcept {
        return std::hash<int>()(static_cast<int>(failure.kind()));
    }
};
