#pragma once

#include "TervanquilCore/Model/PromptAnswer.hpp"
#include "TervanquilCore/Model/Reason.hpp"
#include "TervanquilCore/Model/Rule.hpp"

#include <string>
#include <vector>

// The short English texts in which rules, reasons and prompt choices are
// shown to users and administrators. Values are inserted as stored.
namespace tervanquil {

// The date in the user's locale and time zone: medium (abbreviated) date,
// short time.
std::string formatLocalDateTime(Date date);

// "Managed rule", "Ask mode", "You answered", ...
std::string summary(const Reason& reason);
// "Every app", "Programs from the distribution's packages", "All apps of team T", the
// identifier alone, or the executable's name.
std::string summary(const AppMatch& app);
// "any destination", "v and subdomains", the host, "network c".
std::string summary(const DestinationMatch& destination);

// "Always", "Until the app quits", or "Until " and the date in the user's
// locale and time zone (medium date, short time).
std::string durationSummary(const Rule& rule);
// The destination, its ports (named from the service catalogue for any
// destination), the IP version and the transport.
std::string destinationSummary(const Rule& rule);
// "Allow · Every app · any destination".
std::string oneLine(const Rule& rule);

std::string label(PromptAnswer::Lifetime lifetime);
// The scope as offered for this flow. A numeric host is labelled with the
// host scope's text for the domain scopes, as makeRule treats it.
std::string label(PromptAnswer::Scope scope, const Flow& flow);
// The scopes offered for a flow, in order: the domain scopes only with a
// host, team only with a team identifier.
std::vector<PromptAnswer::Scope> availableScopes(const Flow& flow);

// The case name and its values in parentheses, in the stable form the
// managed-rule identifiers and audit lines are built from:
// identifier("i", team: Optional("t")), domain("d"), any.
std::string describe(const AppMatch& app);
std::string describe(const DestinationMatch& destination);
// A text between double quotes, with \\ \" \t \n \r \0 escaped.
std::string quotedDescription(std::string_view text);

} // namespace tervanquil
