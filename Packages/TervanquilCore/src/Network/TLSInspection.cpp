/*
 * Classifies a TLS certificate chain by its last certificate, the root. A root whose fingerprint
 * is among the installed roots makes the chain re-signed; otherwise the system's trust picks
 * between a built-in root and an untrusted chain, and an empty chain counts as no answer. text
 * turns each case into a sentence, and isSuspicious is true only for the re-signed case.
 */
#include "TervanquilCore/Network/TLSInspection.hpp"

namespace tervanquil::TLSInspection {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the overload that matches the
// held alternative.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

Verdict verdict(const TLSCheck& check, const std::set<std::string>& installedRoots) {
    if (check.chain.empty()) return {Failed{check.error.value_or("no certificate received")}};
    const auto& root = check.chain.back();
    // This is checked before trust, so a re-signed chain is reported as such whether or not the
    // system accepts it.
    if (installedRoots.contains(root.fingerprint)) {
        // A one-certificate chain has no issuer above the root, so the root serves as its own
        // issuer.
        const auto& issuer = check.chain.size() >= 2 ? check.chain[check.chain.size() - 2] : root;
        return {ReSigned{root.name, issuer.name}};
    }
    if (!check.trusted) return {Untrusted{check.error.value_or("the system does not trust this chain")}};
    return {BuiltIn{root.name}};
}

std::string Verdict::text() const {
    return std::visit(Overloaded{
                          [](const BuiltIn& v) { return "normal: the chain ends in " + v.root + ", a root that ships with the distribution"; },
                          [](const ReSigned& v) {
                              return "re-signed: issued by " + v.issuer + ", root " + v.root + " was installed on this computer";
                          },
                          [](const Untrusted& v) { return "not trusted: " + v.message; },
                          [](const Failed& v) { return "no answer: " + v.message; },
                      },
                      value);
}

bool Verdict::isSuspicious() const { return std::holds_alternative<ReSigned>(value); }

} // namespace tervanquil::TLSInspection
