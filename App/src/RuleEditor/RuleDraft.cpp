/*
 * Holds a filter rule as editable strings and choices, checks it, and turns it back into rules. A
 * draft starts from fresh() or from an existing rule through of(). problem() returns the first
 * message that blocks saving, checking the app, then the destination, then the port text. save()
 * builds one rule per port range of a chosen service, or one rule from the typed ports, and packs
 * them into a RuleSave whose sendTo() hands them to the FilterModel. The label functions and
 * serviceCaption() give the texts the editor shows for each choice.
 */
#include "TervanquilApp/RuleEditor/RuleDraft.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilCore/Model/Destination.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"

namespace tervanquil {

namespace {

using AppKind = RuleDraft::AppKind;
using DestinationKind = RuleDraft::DestinationKind;
using Lasts = RuleDraft::Lasts;

// Strips spaces and tabs from both ends, but no other whitespace. Text of blanks only gives an
// empty view, not a substring whose end lies before its start.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts one decimal port with surrounding blanks and at most one leading '+', so " +443 " gives
// 443. The digit check refuses text that from_chars would stop early at. A number too big for 64
// bits fails inside from_chars instead of wrapping, and 0 or 65536 fail the range test.
std::optional<std::int64_t> portNumber(std::string_view piece) {
    piece = trimmed(piece);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), isDigit)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The address as the filter writes a flow's address (inet_ntop), which is
// what a host rule's value is compared with, letter case aside.
std::optional<std::string> canonicalAddress(std::string_view text) {
    auto bytes = addressBytes(text);
    if (!bytes) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    // Four bytes are written as IPv4; any other count is written as IPv6.
    const int family = bytes->size() == 4 ? AF_INET : AF_INET6;
    if (!inet_ntop(family, bytes->data(), buffer, sizeof buffer)) return std::nullopt;
    return std::string(buffer);
}

enum class NameProblem { none, empty, notAscii, badCharacter, badLabel, tooLong, numeric };

// A DNS name as flows carry it: ASCII labels of letters, digits, hyphens and
// underscores, 63 characters at most each, 253 in all; matching ignores
// letter case and trailing dots, and so does this. A name whose last label
// is a number is an address or a mistyped one, never a name.
NameProblem nameProblem(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    // A name made only of dots, such as "..", is empty once its trailing dots are gone.
    if (text.empty()) return NameProblem::empty;
    if (text.size() > 253) return NameProblem::tooLong;
    std::string_view lastLabel;
    size_t start = 0;
    // Walks the labels between dots. start passes the end only after the last label, so two dots
    // in a row, as in "a..b", leave an empty label and are refused as badLabel.
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || label.size() > 63) return NameProblem::badLabel;
        for (char c : label) {
            // Bytes above 0x7F are checked before the allowed set, so a UTF-8 name gets the
            // message asking for its xn-- form rather than the generic one.
            if (static_cast<unsigned char>(c) >= 0x80) return NameProblem::notAscii;
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_';
            if (!allowed) return NameProblem::badCharacter;
        }
        lastLabel = label;
        start = dot + 1;
    }
    if (std::all_of(lastLabel.begin(), lastLabel.end(), isDigit)) return NameProblem::numeric;
    return NameProblem::none;
}

// Maps a name problem to the message shown, with what naming the kind of name. none gives no
// message, and the empty, character, label and numeric cases share one generic text.
std::optional<std::string> nameText(NameProblem problem, std::string_view what) {
    switch (problem) {
    case NameProblem::none: return std::nullopt;
    case NameProblem::notAscii:
        return "Write an international " + std::string(what) + " in its ASCII form (xn--...), as it is looked up.";
    case NameProblem::tooLong: return "This " + std::string(what) + " is longer than 253 characters.";
    case NameProblem::empty:
    case NameProblem::badCharacter:
    case NameProblem::badLabel:
    case NameProblem::numeric: break;
    }
    return "This is not a " + std::string(what) +
           ": use letters, digits, hyphens and dots between parts, such as example.com.";
}

std::optional<std::string> domainProblem(std::string_view text) {
    // Checked before the name rules, which would otherwise refuse the '*' as a bad character with
    // a less useful message.
    if (text.starts_with("*.")) return "Leave out \"*.\": a domain rule covers its subdomains already.";
    if (isNumericAddress(text) || nameProblem(text) == NameProblem::numeric) {
        return "An address is not a domain: choose \"Host or address\" or \"Network (CIDR)\".";
    }
    return nameText(nameProblem(text), "domain name");
}

std::optional<std::string> hostProblem(std::string_view text) {
    if (auto canonical = canonicalAddress(text)) {
        // Only the form inet_ntop writes is accepted. "::0001" parses but is written "::1", so it
        // is refused and "::1" suggested. "FE80::1" passes because the input is lowercased first.
        if (lowercased(text) != *canonical) return "This address is never written so in a connection: enter it as " + *canonical + ".";
        return std::nullopt;
    }
    // Text with a colon that did not parse as an address is treated as carrying a scheme, a port
    // or brackets.
    if (text.find(':') != std::string_view::npos) {
        return "This is neither a host name nor an address: leave out any scheme or port, and write an IPv6 "
               "address without brackets.";
    }
    const NameProblem problem = nameProblem(text);
    if (problem == NameProblem::numeric) return "This is not a valid IPv4 address.";
    return nameText(problem, "host name");
}

// The core's network test must accept the text, and the network must hold at
// least its own address: a prefix wider than the family matches nothing.
std::optional<std::string> networkProblem(std::string_view text) {
    std::string_view address = text.substr(std::min(text.find_first_not_of('/'), text.size()));
    address = address.substr(0, address.find('/'));
    const auto contains = cidrContains(text, address);
    if (!contains) return "Write the network as an address, \"/\" and a prefix length, such as 192.168.0.0/16.";
    if (!*contains) return "The prefix length is too long: at most 32 for IPv4 and 128 for IPv6.";
    return std::nullopt;
}

std::optional<std::string> destinationProblem(DestinationKind kind, std::string_view text) {
    switch (kind) {
    case DestinationKind::anything: return std::nullopt;
    case DestinationKind::domain: return domainProblem(text);
    case DestinationKind::host: return hostProblem(text);
    case DestinationKind::network: return networkProblem(text);
    }
    return std::nullopt;
}

AppMatch appMatch(const RuleDraft& draft) {
    // Trimmed as problem() trims, so the value saved is the one that was checked.
    const std::string text(trimmed(draft.appText));
    switch (draft.appKind) {
    case AppKind::identifier:
        // An empty team field means no team, and a field with text is trimmed. A field of blanks
        // only never gets here, because problem() refuses it.
        return AppMatch::identifier(text, draft.teamText.empty() ? std::nullopt
                                                                 : std::optional<std::string>(trimmed(draft.teamText)));
    case AppKind::team: return AppMatch::teamID(text);
    case AppKind::path: return AppMatch::path(text);
    case AppKind::apple: return AppMatch::apple();
    case AppKind::any: return AppMatch::any();
    }
    return AppMatch::any();
}

DestinationMatch destinationMatch(const RuleDraft& draft) {
    const std::string text(trimmed(draft.destinationText));
    switch (draft.destinationKind) {
    case DestinationKind::anything: return DestinationMatch::anything();
    case DestinationKind::domain: return DestinationMatch::domain(text);
    case DestinationKind::host: return DestinationMatch::host(text);
    case DestinationKind::network: return DestinationMatch::network(text);
    }
    return DestinationMatch::anything();
}

// Relative durations count from now at saving, not from when the editor opened. keep returns the
// edited rule's own duration as it is, or always when there is no edited rule.
RuleDuration duration(const RuleDraft& draft, const std::optional<Rule>& edited, Date now) {
    using std::chrono::seconds;
    switch (draft.lasts) {
    case Lasts::always: return RuleDuration::always();
    case Lasts::hour: return RuleDuration::until(now + seconds(3600));
    case Lasts::day: return RuleDuration::until(now + seconds(86400));
    case Lasts::week: return RuleDuration::until(now + seconds(604800));
    case Lasts::until: return RuleDuration::until(draft.untilDate);
    case Lasts::keep: return edited ? edited->duration : RuleDuration::always();
    }
    return RuleDuration::always();
}

std::string decimal(std::int64_t number) { return std::to_string(number); }

} // namespace

// Splits on '-' and drops empty pieces, so "-80" and "80-" both read as port 80 and "80--90" as 80
// to 90. No numbers, or three, fail. Two numbers are put in order: "8100-8000" gives 8000 to 8100.
// A single number leaves to empty.
std::optional<PortRange> parsePorts(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t hyphen = text.find('-', start);
        if (hyphen == std::string_view::npos) hyphen = text.size();
        if (hyphen > start) pieces.push_back(text.substr(start, hyphen - start));
        start = hyphen + 1;
    }
    if (pieces.empty() || pieces.size() > 2) return std::nullopt;
    std::vector<std::int64_t> numbers;
    for (auto piece : pieces) {
        auto number = portNumber(piece);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    if (numbers.size() == 1) return PortRange{numbers[0], std::nullopt};
    return PortRange{std::min(numbers[0], numbers[1]), std::max(numbers[0], numbers[1])};
}

void RuleSave::sendTo(FilterModel& model) const {
    // The edited rule is updated before any further rules from a multi-port service are added.
    if (update) model.update(*update);
    if (!additions.empty()) model.replace({}, additions);
}

RuleDraft RuleDraft::fresh(Date now) {
    RuleDraft draft;
    // A new draft's date starts one day after now, so choosing "Until a date" first shows a future
    // date.
    draft.untilDate = now + std::chrono::seconds(86400);
    return draft;
}

RuleDraft RuleDraft::of(const Rule& rule, Date now) {
    // Built on fresh() so fields the rule does not set keep their defaults. No service is chosen,
    // so the rule's ports come back as typed port text.
    RuleDraft draft = fresh(now);
    draft.verdict = rule.verdict;
    switch (rule.app.kind) {
    case AppMatch::Kind::team:
        draft.appKind = AppKind::team;
        draft.appText = rule.app.value;
        break;
    case AppMatch::Kind::identifier:
        draft.appKind = AppKind::identifier;
        draft.appText = rule.app.value;
        draft.teamText = rule.app.team.value_or("");
        break;
    case AppMatch::Kind::path:
        draft.appKind = AppKind::path;
        draft.appText = rule.app.value;
        break;
    case AppMatch::Kind::apple: draft.appKind = AppKind::apple; break;
    case AppMatch::Kind::any: draft.appKind = AppKind::any; break;
    }
    switch (rule.destination.kind) {
    case DestinationMatch::Kind::anything: draft.destinationKind = DestinationKind::anything; break;
    case DestinationMatch::Kind::domain: draft.destinationKind = DestinationKind::domain; break;
    case DestinationMatch::Kind::host: draft.destinationKind = DestinationKind::host; break;
    case DestinationMatch::Kind::network: draft.destinationKind = DestinationKind::network; break;
    }
    if (rule.destination.kind != DestinationMatch::Kind::anything) draft.destinationText = rule.destination.value;
    if (rule.port) {
        // Writes ports in the form parsePorts reads: "443", or "8000-8100" for a range.
        draft.portText = decimal(*rule.port);
        if (rule.portTo) draft.portText += "-" + decimal(*rule.portTo);
    }
    draft.ipVersion = rule.ipVersion;
    draft.transport = rule.transport;
    switch (rule.duration.kind) {
    case RuleDuration::Kind::always: draft.lasts = Lasts::always; break;
    case RuleDuration::Kind::until:
        draft.lasts = Lasts::until;
        draft.untilDate = rule.duration.date;
        break;
    // save() turns keep back into the edited rule's own duration, so an until-the-app-quits rule
    // keeps it.
    case RuleDuration::Kind::untilAppQuits: draft.lasts = Lasts::keep; break;
    }
    draft.note = rule.note.value_or("");
    return draft;
}

// Returns only the first problem, checked in the order the form shows its fields: app text, a team
// of blanks, destination, then ports.
std::optional<std::string> RuleDraft::problem() const {
    if (appKind != AppKind::apple && appKind != AppKind::any && isBlank(appText)) {
        switch (appKind) {
        case AppKind::identifier: return "Enter the program's signing identifier.";
        case AppKind::team: return "Enter the team identifier.";
        // Only path reaches this default, since apple and any need no text.
        default: return "Enter the program's path.";
        }
    }
    // A team of blanks would be sent as the team a program must carry, and
    // none does.
    if (appKind == AppKind::identifier && !teamText.empty() && isBlank(teamText)) {
        return "The team identifier holds only spaces: clear it or enter one.";
    }
    if (destinationKind != DestinationKind::anything) {
        const auto text = trimmed(destinationText);
        if (text.empty()) {
            switch (destinationKind) {
            case DestinationKind::domain: return "Enter a domain.";
            case DestinationKind::host: return "Enter a host name or an address.";
            default: return "Enter a network, such as 192.168.0.0/16.";
            }
        }
        if (auto problem = destinationProblem(destinationKind, text)) return problem;
    }
    // With a service chosen the typed ports are not used, so they are not checked; empty port text
    // means any port.
    if (service() || portText.empty()) return std::nullopt;
    if (!parsePorts(portText)) return "The port must be a number from 1 to 65535, or two such numbers joined by \"-\".";
    return std::nullopt;
}

const Service* RuleDraft::service() const { return ServiceCatalog::service(serviceName); }

RuleSave RuleDraft::save(const std::optional<Rule>& edited, Date now) const {
    Rule base;
    if (edited) {
        // An edited rule keeps its id, origin, creation time and every field the draft does not
        // overwrite.
        base = *edited;
    } else {
        base.id = UUID::random();
        base.origin = RuleOrigin::user;
        base.createdAt = now;
    }
    base.verdict = verdict;
    base.app = appMatch(*this);
    base.destination = destinationMatch(*this);
    base.ipVersion = ipVersion;
    base.duration = duration(*this, edited, now);
    base.note = note.empty() ? std::nullopt : std::optional<std::string>(note);

    std::vector<Rule> rules;
    if (const Service* chosen = service()) {
        for (const auto& range : chosen->ports) {
            Rule rule = base;
            // The first rule keeps the base id, which is the edited rule's id when editing; each
            // further range gets a new one. With ports 80 and 443 on an edited rule, port 80
            // updates it and port 443 is added.
            if (!rules.empty()) rule.id = UUID::random();
            rule.port = range.lower;
            // A range such as 53 to 53 is stored as a single port with no upper end.
            rule.portTo = range.upper == range.lower ? std::nullopt : std::optional<std::int64_t>(range.upper);
            rule.transport = chosen->transport;
            // A rule without its own note is labelled with the service's name.
            if (!rule.note) rule.note = chosen->name;
            rules.push_back(std::move(rule));
        }
    } else {
        Rule rule = base;
        const auto ports = parsePorts(portText);
        // Port text that does not parse, which problem() allows only when empty, leaves the rule
        // without a port.
        rule.port = ports ? std::optional<std::int64_t>(ports->from) : std::nullopt;
        rule.portTo = ports ? ports->to : std::nullopt;
        rule.transport = transport;
        rules.push_back(std::move(rule));
    }

    RuleSave save;
    if (edited) {
        // The first rule replaces the edited one; for a new rule every rule is an addition.
        save.update = std::move(rules.front());
        rules.erase(rules.begin());
    }
    save.additions = std::move(rules);
    return save;
}

std::string_view label(RuleDraft::AppKind kind) {
    switch (kind) {
    case AppKind::identifier: return "Signing identifier";
    case AppKind::team: return "Team identifier (from another system)";
    case AppKind::path: return "File path";
    case AppKind::apple: return "Programs from the distribution's packages";
    case AppKind::any: return "Every app";
    }
    return {};
}

std::string_view label(RuleDraft::DestinationKind kind) {
    switch (kind) {
    case DestinationKind::anything: return "Any destination";
    case DestinationKind::domain: return "Domain";
    case DestinationKind::host: return "Host or address";
    case DestinationKind::network: return "Network (CIDR)";
    }
    return {};
}

std::string_view label(RuleDraft::Lasts lasts) {
    switch (lasts) {
    case Lasts::always: return "Always";
    case Lasts::hour: return "For one hour";
    case Lasts::day: return "For one day";
    case Lasts::week: return "For one week";
    case Lasts::until: return "Until a date";
    case Lasts::keep: return "Until the app quits";
    }
    return {};
}

// Gives the caption of each kind's text field. Kinds without a text field get an empty caption,
// and refresh() hides that row.
std::string_view textLabel(RuleDraft::AppKind kind) {
    switch (kind) {
    case AppKind::identifier: return "Signing identifier (package name)";
    case AppKind::team: return "Team identifier";
    case AppKind::path: return "Path";
    case AppKind::apple:
    case AppKind::any: return {};
    }
    return {};
}

std::string_view textLabel(RuleDraft::DestinationKind kind) {
    switch (kind) {
    case DestinationKind::network: return "e.g. 192.168.0.0/16";
    // A domain rule compares host names only: an address there matches nothing.
    case DestinationKind::domain: return "Name";
    case DestinationKind::host: return "Name or address";
    case DestinationKind::anything: return {};
    }
    return {};
}

// "Until the app quits" is offered only when editing a rule that already lasts that way, never for
// a new rule.
bool offersKeep(const std::optional<Rule>& edited) {
    return edited && edited->duration.kind == RuleDuration::Kind::untilAppQuits;
}

// Builds the line under the service picker. Ports 80 and 443 give "Ports 80, 443", then ", " and
// the transport's display name if it has one, then ". One rule is made for each." A range shows as
// 8000–8100 with an en dash.
std::string serviceCaption(const Service& service) {
    std::string caption = "Ports ";
    for (size_t i = 0; i < service.ports.size(); ++i) {
        const auto& range = service.ports[i];
        if (i > 0) caption += ", ";
        caption += decimal(range.lower);
        if (range.upper != range.lower) caption += "\u2013" + decimal(range.upper);
    }
    if (service.transport) caption += ", " + service.transport->displayName();
    caption += ". ";
    if (service.ports.size() >= 2) caption += "One rule is made for each.";
    return caption;
}

} // namespace tervanquil
