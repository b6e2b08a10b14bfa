/*
 * Builds the English text shown for rules, reasons, prompt answers and matches, plus a quoted
 * structured form of matches. The summary overloads give short phrases, which destinationSummary
 * and oneLine combine into a rule's line. The label functions name the prompt choices for a given
 * flow. Local dates use ICU's medium-date, short-time format in the default locale, and describe
 * and quotedDescription give forms such as team("X") with escaped text.
 */
#include "TervanquilCore/Model/Descriptions.hpp"

#include "TervanquilCore/Model/ServiceCatalog.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>

namespace tervanquil {

std::string formatLocalDateTime(Date date) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
    // Falls back to ISO text when ICU cannot create the formatter.
    if (!format) return formatISODate(date);
    // Milliseconds since the epoch, the unit UDate counts in.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

namespace {

std::string destinationName(const Flow& flow) {
    const auto& destination = flow.destination;
    // A host name is preferred over an address, and a generic phrase is used when neither is
    // known.
    if (destination.host) return *destination.host;
    if (destination.address) return *destination.address;
    return "this destination";
}

} // namespace

std::string summary(const Reason& reason) {
    switch (reason.kind) {
    case Reason::Kind::rule:
        switch (reason.origin) {
        case RuleOrigin::managed: return "Managed rule";
        case RuleOrigin::user: return "Your rule";
        case RuleOrigin::baseline: return "Default rule";
        }
        // An origin outside the listed ones breaks out to the empty result, as does an unlisted
        // mode.
        break;
    case Reason::Kind::mode:
        switch (reason.modeKind) {
        case FilterMode::Kind::monitorOnly: return "Monitor only";
        case FilterMode::Kind::ask: return "Ask mode";
        case FilterMode::Kind::allowEverything: return "Allow everything";
        case FilterMode::Kind::blockEverything: return "Block everything";
        case FilterMode::Kind::blockList: return "Block list";
        }
        break;
    case Reason::Kind::promptAnswer: return "You answered";
    case Reason::Kind::promptTimeout: return "No answer in time";
    case Reason::Kind::noPromptApp: return "Tervanquil app not connected";
    case Reason::Kind::unlocked: return "Unlocked by helpdesk code";
    case Reason::Kind::lifeline: return "Management lifeline (always allowed)";
    case Reason::Kind::managedNoPrompt: return "Decided by policy, no prompt";
    }
    return {};
}

std::string summary(const AppMatch& app) {
    switch (app.kind) {
    case AppMatch::Kind::any: return "Every app";
    case AppMatch::Kind::apple: return "Programs from the distribution's packages";
    case AppMatch::Kind::team: return "All apps of team " + app.value;
    case AppMatch::Kind::identifier: return app.value;
    case AppMatch::Kind::path: return lastPathComponent(app.value);
    }
    return {};
}

std::string summary(const DestinationMatch& destination) {
    switch (destination.kind) {
    case DestinationMatch::Kind::anything: return "any destination";
    case DestinationMatch::Kind::domain: return destination.value + " and subdomains";
    case DestinationMatch::Kind::host: return destination.value;
    case DestinationMatch::Kind::network: return "network " + destination.value;
    }
    return {};
}

std::string durationSummary(const Rule& rule) {
    switch (rule.duration.kind) {
    case RuleDuration::Kind::always: return "Always";
    case RuleDuration::Kind::untilAppQuits: return "Until the app quits";
    case RuleDuration::Kind::until: return "Until " + formatLocalDateTime(rule.duration.date);
    }
    return {};
}

// The port text goes after the destination. For example, host example.org with port 8000 and
// portTo 8080 gives example.org:8000–8080. For any destination it gives a service name with the
// ports, or "any destination, port 443". The IP version and transport suffixes follow.
std::string destinationSummary(const Rule& rule) {
    std::string text = summary(rule.destination);
    if (rule.port) {
        std::string ports = std::to_string(*rule.port);
        // portTo is shown only alongside port, joined by an en dash.
        if (rule.portTo) ports += "\u2013" + std::to_string(*rule.portTo);
        if (rule.destination.kind == DestinationMatch::Kind::anything) {
            if (auto service = ServiceCatalog::name(*rule.port, rule.portTo, rule.transport)) {
                text += ", " + *service + " (" + ports + ")";
            } else {
                text += ", port " + ports;
            }
        } else {
            text += ":" + ports;
        }
    }
    if (rule.ipVersion) text += ", " + std::string(label(*rule.ipVersion)) + " only";
    if (rule.transport) text += " (" + rule.transport->displayName() + ")";
    return text;
}

std::string oneLine(const Rule& rule) {
    std::string verdict = rule.verdict == Verdict::allow ? "Allow" : "Deny";
    // The three parts are separated by middle dots.
    return verdict + " \u00B7 " + summary(rule.app) + " \u00B7 " + destinationSummary(rule);
}

std::string label(PromptAnswer::Lifetime lifetime) {
    switch (lifetime) {
    case PromptAnswer::Lifetime::once: return "Once";
    case PromptAnswer::Lifetime::untilAppQuits: return "Until app quits";
    case PromptAnswer::Lifetime::always: return "Always";
    }
    return {};
}

std::string label(PromptAnswer::Scope scope, const Flow& flow) {
    using Scope = PromptAnswer::Scope;
    const std::string name = destinationName(flow);
    const auto& host = flow.destination.host;
    // A numeric host has no domain, so domain scopes are labelled as the matching host scopes.
    if (hostIsNumeric(flow)) {
        if (scope == Scope::domain) scope = Scope::host;
        if (scope == Scope::anyAppDomain) scope = Scope::anyAppHost;
    }
    switch (scope) {
    case Scope::hostAndPort:
        // Without a port, hostAndPort shows just the name.
        return flow.destination.port ? name + ", port " + std::to_string(*flow.destination.port) : name;
    case Scope::host: return name + ", any port";
    case Scope::domain: return host ? PromptAnswer::registrableDomain(*host) + " and subdomains" : name;
    case Scope::anything: return "Any destination, this app only";
    case Scope::team:
        return flow.process.teamID ? "Any destination, all apps of team " + *flow.process.teamID
                                   : "All apps of this developer";
    case Scope::anyAppHost: return name + ", for every app";
    case Scope::anyAppDomain:
        return host ? PromptAnswer::registrableDomain(*host) + " and subdomains, for every app" : name;
    }
    return {};
}

// Keeps the order of allCases; domain scopes need a host and the team scope needs a teamID. A
// numeric host still lists the domain scopes, which label then names as host scopes.
std::vector<PromptAnswer::Scope> availableScopes(const Flow& flow) {
    std::vector<PromptAnswer::Scope> scopes;
    bool hasHost = flow.destination.host.has_value();
    bool hasTeam = flow.process.teamID.has_value();
    for (auto scope : allCases<PromptAnswer::Scope>()) {
        if (!hasHost && (scope == PromptAnswer::Scope::domain || scope == PromptAnswer::Scope::anyAppDomain)) continue;
        if (!hasTeam && scope == PromptAnswer::Scope::team) continue;
        scopes.push_back(scope);
    }
    return scopes;
}

std::string quotedDescription(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string describe(const AppMatch& app) {
    switch (app.kind) {
    case AppMatch::Kind::any: return "any";
    case AppMatch::Kind::apple: return "apple";
    case AppMatch::Kind::team: return "team(" + quotedDescription(app.value) + ")";
    case AppMatch::Kind::identifier:
        // Renders an absent team as nil and a present one as Optional("...").
        return "identifier(" + quotedDescription(app.value) +
               ", team: " + (app.team ? "Optional(" + quotedDescription(*app.team) + ")" : std::string("nil")) + ")";
    case AppMatch::Kind::path: return "path(" + quotedDescription(app.value) + ")";
    }
    return {};
}

std::string describe(const DestinationMatch& destination) {
    switch (destination.kind) {
    case DestinationMatch::Kind::anything: return "anything";
    case DestinationMatch::Kind::domain: return "domain(" + quotedDescription(destination.value) + ")";
    case DestinationMatch::Kind::host: return "host(" + quotedDescription(destination.value) + ")";
    case DestinationMatch::Kind::network: return "network(" + quotedDescription(destination.value) + ")";
    }
    return {};
}

} // namespace tervanquil
