#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TervanquilCore/Network/TLSInspection.hpp"

// Whether this computer's TLS connections are intercepted: a proxy that
// decrypts traffic re-signs every server certificate with a root that was
// installed here, so a site's chain then ends in such a root instead of one
// the distribution ships. For each site the probe does a TLS handshake, takes
// the chain the server presents with the system's judgement of it, and
// hangs up: nothing is ever requested from the site.
//
// Everything here blocks the calling thread, each site at most for the
// request time-out; callers that must stay responsive run it elsewhere.
namespace tervanquil::TLSProbe {

// How long one site may take, from the name lookup to the end of the
// handshake.
inline constexpr double requestTimeout = 8.0;

// Where this computer keeps its roots, under a file system root so tests
// can hand in a scratch one. On Debian the system trusts the bundle that
// update-ca-certificates writes; the roots the ca-certificates package ships
// are the system's own, and every other root in the bundle, as well as
// every certificate in the local directory, was installed here.
struct TrustStore {
    std::string root = "/";

    static constexpr std::string_view bundle = "etc/ssl/certs/ca-certificates.crt";
    static constexpr std::string_view localDirectory = "usr/local/share/ca-certificates";
    static constexpr std::string_view packageFiles = "var/lib/dpkg/info/ca-certificates.list";
};

// One site's check and its verdict, as the window and the command line show
// them.
struct Result {
    TLSCheck check;
    TLSInspection::Verdict verdict;

    bool operator==(const Result&) const = default;
};

// One site: "host", "host:port", "[address]" or "[address]:port" (port 443
// when none is named). A text that names no host gives the error "not a host
// name" without any connection. Never throws.
TLSCheck check(const std::string& site, const TrustStore& trust = {}, double timeout = requestTimeout);
// The same for a host taken as it is, at a port; what the live test uses.
TLSCheck check(const std::string& host, std::uint16_t port, const TrustStore& trust = {},
               double timeout = requestTimeout);

// The sites one after another, in the order given, each with its verdict;
// the installed roots are read once, before the first site.
std::vector<Result> checkAll(const std::vector<std::string>& sites, const TrustStore& trust = {});

// SHA-256 fingerprints (64 upper-case hexadecimal digits) of the roots that
// were installed on this computer rather than shipped with the distribution.
// Read anew on every call; a file that cannot be read contributes nothing.
std::set<std::string> installedRootFingerprints(const TrustStore& trust = {});

// The fingerprint of a certificate's DER bytes, in the form above.
std::string fingerprint(std::string_view der);

// A site text taken apart; nothing when it names no host.
struct Site {
    std::string host;
    std::uint16_t port = 443;

    bool operator==(const Site&) const = default;
};
std::optional<Site> parseSite(std::string_view text);

} // namespace tervanquil::TLSProbe
