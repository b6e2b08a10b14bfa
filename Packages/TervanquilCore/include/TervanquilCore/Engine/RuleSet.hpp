#pragma once

#include "TervanquilCore/Model/Rule.hpp"

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Rule-set files: a list of rules written as CSV, as JSON or as a
// configuration profile, and read back from any of the three (and from a
// bare JSON array of rules or a plain managed-preferences property list).
// Export leaves out what cannot move to another machine; every imported rule
// becomes a new user rule. Bytes in, bytes out: files are the caller's.
namespace tervanquil::RuleSet {

// The JSON rule-set file.
struct Document {
    std::string format;     // "tervanquil-rules"
    std::int64_t version = 0; // 1
    std::string exportedAt; // ISO-8601 text
    std::vector<Rule> rules;

    bool operator==(const Document&) const = default;
};

Json toJson(const Document& document);
void fromJson(const Json& json, Document& out);

struct ImportResult {
    std::vector<Rule> rules;          // normalised, in file order
    std::vector<std::string> skipped; // one text per part left out, in file order

    bool operator==(const ImportResult&) const = default;
};

// The one error of an import.
class ImportError : public std::runtime_error {
public:
    enum class Kind { unreadable };

    explicit ImportError(Kind kind = Kind::unreadable)
        : std::runtime_error("The file is not a Tervanquil rule set (CSV, JSON or profile)."), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The CSV columns, in order. All but Duration and Source are also the keys of
// a rule's flat key map and of a profile's rule entries.
inline constexpr std::array<std::string_view, 13> columns{
    "Action", "AppType", "AppValue", "AppTeam", "DestinationType", "DestinationValue", "Port",
    "PortTo", "IPVersion", "Protocol", "Duration", "Note", "Source"};

// The rules, in order, that are neither managed nor until an app quits.
std::vector<Rule> exportable(const std::vector<Rule>& rules);

// The rule's flat key map; keys whose cell would be empty are absent.
std::map<std::string, std::string> entry(const Rule& rule);

// Byte-order mark, header, one CR LF ended line per exportable rule, every
// data cell through the CSV cell guard and quoting.
std::string csv(const std::vector<Rule>& rules);

// Pretty-printed with sorted keys; `now` becomes exportedAt.
std::string json(const std::vector<Rule>& rules, Date now);

// A configuration profile (XML property list) whose one payload carries the
// exportable rules as managed rules; `name` is both payloads' display name.
// Profiles carry no durations: the rules arrive lasting always.
std::string profile(const std::vector<Rule>& rules, const std::string& name);

// Reads any of the accepted formats; throws ImportError otherwise. Rows and
// entries that do not make rules are reported in `skipped`.
ImportResult parse(std::string_view bytes);

// The records of a CSV text, each a list of cells. Quoted cells may hold
// commas, double quotes (doubled) and line breaks.
std::vector<std::vector<std::string>> parseCSV(std::string_view text);

} // namespace tervanquil::RuleSet
