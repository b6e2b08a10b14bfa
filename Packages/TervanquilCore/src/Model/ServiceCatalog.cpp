/*
 * Holds a fixed catalog of well-known network services, each with a name, a short description, an
 * optional transport and one or more port ranges. It turns a service into firewall rules, or a
 * rule's ports back into a service name. The catalog is built once and read through all(), which
 * service() and name() both scan in catalog order, so the first matching entry wins. A service
 * with no transport matches both TCP and UDP.
 */
#include "TervanquilCore/Model/ServiceCatalog.hpp"

#include <chrono>

namespace tervanquil {

// Emits one rule per port range, so SMTP with three ranges yields three rules, each with its own
// random id and creation time; every rule matches any destination, lasts always and is marked as
// made by the user.
std::vector<Rule> Service::rules(Verdict verdict, const AppMatch& app, std::optional<IPVersion> ipVersion,
                                 std::optional<std::string> note) const {
    std::vector<Rule> made;
    for (const auto& range : ports) {
        Rule rule;
        rule.id = UUID::random();
        rule.origin = RuleOrigin::user;
        rule.verdict = verdict;
        rule.app = app;
        rule.destination = DestinationMatch::anything();
        rule.port = range.lower;
        // A single-port range such as 443–443 leaves portTo unset, while FTP's 20–21 sets port 20
        // and portTo 21.
        if (range.upper != range.lower) rule.portTo = range.upper;
        rule.ipVersion = ipVersion;
        rule.transport = transport;
        rule.duration = RuleDuration::always();
        rule.createdAt = currentDate();
        // Without a note from the caller, the rule is labelled with the service name.
        rule.note = note ? *note : name;
        made.push_back(std::move(rule));
    }
    return made;
}

namespace ServiceCatalog {

const std::vector<Service>& all() {
    using P = Service::PortRange;
    // Function-local static, built on the first call and returned by reference after that, so
    // pointers into it stay valid for the rest of the program.
    static const std::vector<Service> services{
        {"HTTP", "web, unencrypted", Transport::tcp(), {P{80, 80}}},
        {"HTTPS", "web, encrypted (also QUIC)", std::nullopt, {P{443, 443}}},
        {"SSH", "secure shell, SFTP, SCP", Transport::tcp(), {P{22, 22}}},
        {"Telnet", "remote shell, unencrypted", Transport::tcp(), {P{23, 23}}},
        {"FTP", "file transfer, unencrypted", Transport::tcp(), {P{20, 21}}},
        {"SMTP", "sending mail", Transport::tcp(), {P{25, 25}, P{465, 465}, P{587, 587}}},
        {"IMAP", "reading mail", Transport::tcp(), {P{143, 143}, P{993, 993}}},
        {"POP3", "fetching mail", Transport::tcp(), {P{110, 110}, P{995, 995}}},
        {"DNS", "name lookups", std::nullopt, {P{53, 53}}},
        {"DNS over TLS", "encrypted name lookups", Transport::tcp(), {P{853, 853}}},
        {"NTP", "time sync", Transport::udp(), {P{123, 123}}},
        {"SMB", "Windows file sharing", Transport::tcp(), {P{139, 139}, P{445, 445}}},
        {"AFP", "Mac file sharing (old)", Transport::tcp(), {P{548, 548}}},
        {"NFS", "Unix file sharing", std::nullopt, {P{2049, 2049}}},
        {"RDP", "Windows remote desktop", std::nullopt, {P{3389, 3389}}},
        {"VNC", "screen sharing", Transport::tcp(), {P{5900, 5900}}},
        {"LDAP", "directory", Transport::tcp(), {P{389, 389}, P{636, 636}}},
        {"Kerberos", "sign-in tickets", std::nullopt, {P{88, 88}}},
        {"mDNS", "Bonjour", Transport::udp(), {P{5353, 5353}}},
        {"SSDP", "UPnP discovery", Transport::udp(), {P{1900, 1900}}},
        {"IPP", "printing", Transport::tcp(), {P{631, 631}}},
    };
    return services;
}

// Exact, case-sensitive match on the name; returns null when no entry has it.
const Service* service(std::string_view name) {
    for (const auto& candidate : all()) {
        if (candidate.name == name) return &candidate;
    }
    return nullptr;
}

std::optional<std::string> name(std::int64_t port, std::optional<std::int64_t> portTo,
                                const std::optional<Transport>& transport) {
    // A missing portTo, or one not above port, is read as a single port, so (443, nullopt) and
    // (443, 443) both look up 443–443.
    std::int64_t upper = portTo && *portTo > port ? *portTo : port;
    for (const auto& candidate : all()) {
        // An absent transport on either side agrees with anything, so UDP 53 and TCP 53 both
        // resolve to DNS.
        bool transportAgrees = !candidate.transport || !transport || *candidate.transport == *transport;
        if (!transportAgrees) continue;
        for (const auto& range : candidate.ports) {
            // Only an exact range matches: port 20 alone finds nothing because FTP covers 20–21,
            // while port 465 finds SMTP through its second range.
            if (range.lower == port && range.upper == upper) return candidate.name;
        }
    }
    return std::nullopt;
}

} // namespace ServiceCatalog

} // namespace tervanquil
