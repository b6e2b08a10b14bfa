#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tervanquil {

// One certificate of a presented chain.
struct CertSummary {
    std::string name;        // subject summary
    std::string fingerprint; // SHA-256, 64 upper-case hex digits

    bool operator==(const CertSummary&) const = default;
};

// What the TLS probe observed for one host.
struct TLSCheck {
    std::string host;
    std::vector<CertSummary> chain; // server certificate first, root last
    bool trusted = false;
    std::optional<std::string> error;

    const std::string& id() const { return host; }

    bool operator==(const TLSCheck&) const = default;
};

namespace TLSInspection {

struct BuiltIn {
    std::string root;
    bool operator==(const BuiltIn&) const = default;
};
struct ReSigned {
    std::string root;
    std::string issuer;
    bool operator==(const ReSigned&) const = default;
};
struct Untrusted {
    std::string message;
    bool operator==(const Untrusted&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};

// The judgement on one check.
struct Verdict {
    std::variant<BuiltIn, ReSigned, Untrusted, Failed> value;

    std::string text() const;
    // Only a chain re-signed by a root installed on this machine.
    bool isSuspicious() const;

    bool operator==(const Verdict&) const = default;
};

// Tested in this order when the user names no site.
inline constexpr std::array<std::string_view, 4> defaultHosts{
    "www.debian.org", "www.google.com", "www.kernel.org", "www.wikipedia.org"};

// A chain ending in one of `installedRoots` (exact fingerprint text) is
// re-signed whether or not the system trusts it.
Verdict verdict(const TLSCheck& check, const std::set<std::string>& installedRoots);

} // namespace TLSInspection

} // namespace tervanquil
