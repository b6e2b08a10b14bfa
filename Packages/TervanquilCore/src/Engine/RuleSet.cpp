/*
 * Turns rules into the column-to-text entries that the export formats share, and picks an import
 * reader by looking at how a file starts. entry() is the common row shape: the CSV writer adds
 * Duration and Source to it, and the profile writer turns its number columns back into integers.
 * Before any export, exportable() drops managed rules and rules that last until an app quits; on
 * import, normalise() drops the latter again and restamps the rest as new user rules. parse()
 * repairs and trims the text only to choose a reader; the JSON and profile readers still receive
 * the original bytes.
 */
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "RuleSetFormats.hpp"

#include "TervanquilCore/Unlock/Unlock.hpp"

#include "OrvCore/UTF8.hpp"

#include <algorithm>

namespace tervanquil::RuleSet {

namespace {

// Column text for each app kind; the trailing return covers a value outside the listed
// enumerators, as does the one in destinationType.
std::string_view appType(AppMatch::Kind kind) {
    switch (kind) {
    case AppMatch::Kind::any: return "any";
    case AppMatch::Kind::apple: return "apple";
    case AppMatch::Kind::team: return "team";
    case AppMatch::Kind::identifier: return "identifier";
    case AppMatch::Kind::path: return "path";
    }
    return "any";
}

std::string_view destinationType(DestinationMatch::Kind kind) {
    switch (kind) {
    case DestinationMatch::Kind::anything: return "anything";
    case DestinationMatch::Kind::domain: return "domain";
    case DestinationMatch::Kind::host: return "host";
    case DestinationMatch::Kind::network: return "network";
    }
    return "anything";
}

// White space, line breaks and byte-order marks at either end, in any mix.
std::string_view trimmedForSniffing(std::string_view text) {
    // Loops because trimming and mark removal can each uncover the other. For space, mark, space,
    // text: the first pass trims the outer space and removes the mark, and the second pass trims
    // the inner space. The loop stops once a pass changes nothing.
    for (;;) {
        std::string_view before = text;
        text = Unlock::trimmed(text);
        if (text.starts_with(detail::byteOrderMark)) text.remove_prefix(detail::byteOrderMark.size());
        if (text.ends_with(detail::byteOrderMark)) text.remove_suffix(detail::byteOrderMark.size());
        if (text == before) return text;
    }
}

} // namespace

namespace detail {

bool isNumberColumn(std::string_view name) { return name == "Port" || name == "PortTo" || name == "IPVersion"; }

ImportResult normalise(std::vector<Rule> rules, std::vector<std::string> skipped) {
    // Read once, so every rule of one import gets the same createdAt.
    const Date now = currentDate();
    ImportResult result;
    result.skipped = std::move(skipped);
    for (auto& rule : rules) {
        // Dropped silently: nothing is added to skipped for these rules.
        if (rule.duration.kind == RuleDuration::Kind::untilAppQuits) continue;
        rule.id = UUID::random();
        rule.origin = RuleOrigin::user;
        rule.createdAt = now;
        result.rules.push_back(std::move(rule));
    }
    return result;
}

} // namespace detail

// Keeps input order and drops only managed rules and rules tied to a running process.
std::vector<Rule> exportable(const std::vector<Rule>& rules) {
    std::vector<Rule> result;
    std::copy_if(rules.begin(), rules.end(), std::back_inserter(result), [](const Rule& rule) {
        return rule.origin != RuleOrigin::managed && rule.duration.kind != RuleDuration::Kind::untilAppQuits;
    });
    return result;
}

std::map<std::string, std::string> entry(const Rule& rule) {
    std::map<std::string, std::string> map;
    map["Action"] = rule.verdict == Verdict::deny ? "deny" : "allow";
    map["AppType"] = appType(rule.app.kind);
    // The any and apple kinds carry no value, so AppValue is written only for team, identifier and
    // path.
    if (rule.app.kind != AppMatch::Kind::any && rule.app.kind != AppMatch::Kind::apple) map["AppValue"] = rule.app.value;
    // AppTeam is written only for identifier matches that have a team.
    if (rule.app.kind == AppMatch::Kind::identifier && rule.app.team) map["AppTeam"] = *rule.app.team;
    map["DestinationType"] = destinationType(rule.destination.kind);
    if (rule.destination.kind != DestinationMatch::Kind::anything) map["DestinationValue"] = rule.destination.value;
    if (rule.port) map["Port"] = std::to_string(*rule.port);
    if (rule.portTo) map["PortTo"] = std::to_string(*rule.portTo);
    // Written as the digits 4 or 6, so that the number-column readers can take them back as whole
    // numbers.
    if (rule.ipVersion) map["IPVersion"] = rule.ipVersion == IPVersion::v4 ? "4" : "6";
    // Any transport kind other than tcp or udp leaves the Protocol column out.
    if (rule.transport && rule.transport->kind == Transport::Kind::tcp) map["Protocol"] = "tcp";
    if (rule.transport && rule.transport->kind == Transport::Kind::udp) map["Protocol"] = "udp";
    if (rule.note && !rule.note->empty()) map["Note"] = *rule.note;
    // A cell the spreadsheet cannot show is worse than none: the empty text
    // stands for an absent value in every column.
    std::erase_if(map, [](const auto& item) { return item.second.empty(); });
    return map;
}

// Anything that does not start with {, [, <?xml or <plist goes to the CSV reader, which throws
// ImportError when the first record has no Action cell.
ImportResult parse(std::string_view bytes) {
    const std::string text = orv::repairUTF8(bytes);
    const std::string_view trimmed = trimmedForSniffing(text);
    // The JSON and profile readers get the untouched bytes; the CSV reader gets the repaired and
    // trimmed text.
    if (trimmed.starts_with("{") || trimmed.starts_with("[")) return detail::parseJSONFile(bytes);
    if (trimmed.starts_with("<?xml") || trimmed.starts_with("<plist")) return detail::parseProfile(bytes);
    return detail::parseCSVFile(trimmed);
}

} // namespace tervanquil::RuleSet
