/*
 * Reads and writes rule lists in three outside forms: a JSON document or bare array, a
 * property-list profile, and CSV. parse picks the form from the first text after trimming, and
 * every reader ends in normalise, which gives each rule a new id, user origin and the current
 * time, and drops rules that last until their app quits. On export, exportable leaves out managed
 * and session rules, and entry turns a rule into the column texts that csv and profile both use.
 * The CSV and profile readers build rules through ManagedPolicy, so both forms take the same keys.
 */
#include "TervanquilCore/Model/RuleSet.hpp"

#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Engine/Unlock.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilCore/Network/PropertyList.hpp"
#include "TervanquilCore/Records/ConnectionExport.hpp"

#include "OrvCore/UTF8.hpp"

#include <algorithm>
#include <span>

namespace tervanquil::RuleSet {

namespace {

// Written at the start of every CSV export, and stripped again when an import is sniffed.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kCRLF = "\r\n";

// The return after the switch covers a value outside the enumerators; export then writes the
// catch-all type.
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
    // Each round strips one layer, so "space, mark, space" takes two rounds. The view only shrinks
    // or the loop returns, so it always ends.
    for (;;) {
        std::string_view before = text;
        text = Unlock::trimmed(text);
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        if (text.ends_with(kByteOrderMark)) text.remove_suffix(kByteOrderMark.size());
        if (text == before) return text;
    }
}

// Every imported rule becomes a new user rule of this moment; rules for a
// process of another machine's run have no meaning here and are dropped.
ImportResult normalise(std::vector<Rule> rules, std::vector<std::string> skipped) {
    const Date now = currentDate();
    ImportResult result;
    result.skipped = std::move(skipped);
    for (auto& rule : rules) {
        // Dropped before anything is counted, so these rules are neither imported nor listed as
        // skipped.
        if (rule.duration.kind == RuleDuration::Kind::untilAppQuits) continue;
        rule.id = UUID::random();
        rule.origin = RuleOrigin::user;
        rule.createdAt = now;
        result.rules.push_back(std::move(rule));
    }
    return result;
}

// The document form is tried first, then a bare array. Only when both fail is the error thrown,
// and the decoding errors themselves are not kept.
ImportResult parseJSONFile(std::string_view bytes) {
    try {
        return normalise(TervanquilIPC::decode<Document>(bytes).rules, {});
    } catch (const std::exception&) {
    }
    try {
        return normalise(TervanquilIPC::decode<std::vector<Rule>>(bytes), {});
    } catch (const std::exception&) {
        throw ImportError();
    }
}

// A profile, a bare managed-preferences file or anything in between: the
// first payload that carries ManagedRules, else the top level, read exactly as
// the filter reads its managed preferences.
ImportResult parseProfile(std::string_view bytes) {
    auto value = tervanquil::parsePropertyList(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const PlistDictionary* top = value ? value->get<PlistDictionary>() : nullptr;
    if (!top) throw ImportError();

    const PlistDictionary* settings = top;
    // PayloadContent is searched only when every element is a dictionary. If none holds
    // ManagedRules, or the array is mixed, the top level is read instead.
    if (const PlistArray* payloads = plistValue<PlistArray>(*top, "PayloadContent");
        payloads && std::all_of(payloads->begin(), payloads->end(),
                                [](const PlistValue& payload) { return payload.is<PlistDictionary>(); })) {
        for (const auto& payload : *payloads) {
            if (payload.get<PlistDictionary>()->contains("ManagedRules")) {
                settings = payload.get<PlistDictionary>();
                break;
            }
        }
    }
    ManagedPolicy policy(*settings);
    // A file that yields neither rules nor warnings is no rule file. Warnings without rules still
    // give a result that lists only the skipped reasons.
    if (policy.rules.empty() && policy.warnings.empty()) throw ImportError();
    return normalise(std::move(policy.rules), std::move(policy.warnings));
}

// These columns hold numbers. The CSV reader turns them into integers, and profile turns them back
// from their text.
bool isNumberColumn(std::string_view name) { return name == "Port" || name == "PortTo" || name == "IPVersion"; }

// One data record as the managed-rule reader's entry. Nothing when a number
// column holds something that is not a whole number, except a range in Port:
// such a row must not become a rule for every port (and the reader refuses
// an IP version that is no number anyway).
std::optional<PlistDictionary> csvEntry(const std::vector<std::string>& header, const std::vector<std::string>& record) {
    PlistDictionary entry;
    std::map<std::string, bool> notANumber;
    // Cells beyond the header are ignored, and a short record simply lacks its trailing columns.
    for (std::size_t k = 0; k < header.size() && k < record.size(); ++k) {
        std::string cell = record[k];
        if (cell.empty()) continue;
        // A leading apostrophe is dropped only before one of "=+-@", so the cell '=x is read as
        // =x.
        if (cell.size() >= 2 && cell[0] == '\'' && std::string_view("=+-@").find(cell[1]) != std::string_view::npos)
            cell.erase(0, 1);
        const std::string& name = header[k];
        if (!isNumberColumn(name)) {
            entry[name] = std::move(cell);
            continue;
        }
        // The later non-empty cell of a repeated column wins, its verdict too.
        notANumber[name] = false;
        if (auto number = Unlock::wholeNumber(cell)) {
            entry[name] = *number;
        } else if (name == "Port" && cell.find('-') != std::string::npos) {
            entry[name] = std::move(cell); // the reader reads "8000-8080" as a range
        } else {
            notANumber[name] = true;
        }
    }
    // One bad number column refuses the whole record.
    for (const auto& [name, bad] : notANumber)
        if (bad) return std::nullopt;
    return entry;
}

ImportResult parseCSVFile(std::string_view text) {
    auto records = parseCSV(text);
    // The header row must have a cell that reads exactly "Action"; without one, the text is no
    // rule list.
    if (records.empty() || std::find(records[0].begin(), records[0].end(), "Action") == records[0].end())
        throw ImportError();
    const auto& header = records[0];

    std::vector<Rule> rules;
    std::vector<std::string> skipped;
    // The row number counts records with the header as row 1. A quoted cell that holds a line
    // break makes it differ from the file's line number.
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& record = records[r];
        // Blank rows are passed over without a skipped entry.
        if (std::all_of(record.begin(), record.end(), [](const std::string& cell) { return cell.empty(); })) continue;
        auto entry = csvEntry(header, record);
        auto rule = entry ? ManagedPolicy::rule(*entry) : std::nullopt;
        if (!rule) {
            skipped.push_back("row " + std::to_string(r + 1) + ": not a valid rule");
            continue;
        }
        if (auto duration = entry->find("Duration"); duration != entry->end()) {
            const std::string* text = duration->second.get<std::string>();
            // Only "until " followed by a date that parses changes the duration. Any other text
            // keeps the duration ManagedPolicy::rule gave.
            if (text && text->starts_with("until ")) {
                if (auto date = parseISODate(std::string_view(*text).substr(6))) rule->duration = RuleDuration::until(*date);
            }
        }
        rules.push_back(std::move(*rule));
    }
    return normalise(std::move(rules), std::move(skipped));
}

} // namespace

Json toJson(const Document& document) {
    Json json = Json::object();
    json["format"] = document.format;
    json["version"] = document.version;
    json["exportedAt"] = document.exportedAt;
    json["rules"] = tervanquil::toJson(document.rules);
    return json;
}

// All four keys are required, so a document missing any one of them fails to decode.
void fromJson(const Json& json, Document& out) {
    ObjectReader reader(json);
    out.format = reader.required<std::string>("format");
    out.version = reader.required<std::int64_t>("version");
    out.exportedAt = reader.required<std::string>("exportedAt");
    out.rules = reader.required<std::vector<Rule>>("rules");
}

// Managed rules and rules lasting until their app quits never leave through any export form.
std::vector<Rule> exportable(const std::vector<Rule>& rules) {
    std::vector<Rule> result;
    std::copy_if(rules.begin(), rules.end(), std::back_inserter(result), [](const Rule& rule) {
        return rule.origin != RuleOrigin::managed && rule.duration.kind != RuleDuration::Kind::untilAppQuits;
    });
    return result;
}

// Every value is text, so csv can quote each one and profile can convert the number columns.
std::map<std::string, std::string> entry(const Rule& rule) {
    std::map<std::string, std::string> map;
    map["Action"] = rule.verdict == Verdict::deny ? "deny" : "allow";
    map["AppType"] = appType(rule.app.kind);
    if (rule.app.kind != AppMatch::Kind::any && rule.app.kind != AppMatch::Kind::apple) map["AppValue"] = rule.app.value;
    if (rule.app.kind == AppMatch::Kind::identifier && rule.app.team) map["AppTeam"] = *rule.app.team;
    map["DestinationType"] = destinationType(rule.destination.kind);
    if (rule.destination.kind != DestinationMatch::Kind::anything) map["DestinationValue"] = rule.destination.value;
    if (rule.port) map["Port"] = std::to_string(*rule.port);
    if (rule.portTo) map["PortTo"] = std::to_string(*rule.portTo);
    // Any version other than v4 is written as "6".
    if (rule.ipVersion) map["IPVersion"] = rule.ipVersion == IPVersion::v4 ? "4" : "6";
    if (rule.transport && rule.transport->kind == Transport::Kind::tcp) map["Protocol"] = "tcp";
    if (rule.transport && rule.transport->kind == Transport::Kind::udp) map["Protocol"] = "udp";
    if (rule.note && !rule.note->empty()) map["Note"] = *rule.note;
    // A cell the spreadsheet cannot show is worse than none: the empty text
    // stands for an absent value in every column.
    std::erase_if(map, [](const auto& item) { return item.second.empty(); });
    return map;
}

// A header row and then one row per exportable rule, each ending in CRLF. A column the rule lacks
// stays empty between its commas, so every row has as many commas as the header.
std::string csv(const std::vector<Rule>& rules) {
    std::string out(kByteOrderMark);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ',';
        out += columns[i];
    }
    out += kCRLF;
    for (const auto& rule : exportable(rules)) {
        auto map = entry(rule);
        // Duration and Source are added only here, so a profile carries neither. Every duration
        // other than until is written as "always".
        map["Duration"] = rule.duration.kind == RuleDuration::Kind::until ? "until " + formatISODate(rule.duration.date)
                                                                           : "always";
        map["Source"] = rawValue(rule.origin);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += ',';
            auto found = map.find(std::string(columns[i]));
            if (found != map.end()) out += ConnectionExport::quote(found->second);
        }
        out += kCRLF;
    }
    return out;
}

std::string json(const std::vector<Rule>& rules, Date now) {
    // The format name and version 1 are fixed, and exportedAt is the time passed in, not the
    // clock.
    Document document{"tervanquil-rules", 1, formatISODate(now), exportable(rules)};
    return JSONWriter::prettySorted().write(toJson(document));
}

// One outer Configuration payload wraps a single rules payload. Its ManagedRules key is the one
// parseProfile looks for when the file is read back.
std::string profile(const std::vector<Rule>& rules, const std::string& name) {
    const auto portable = exportable(rules);
    // Sized up front with empty dictionaries, which the loop then fills in place.
    PlistArray entries(portable.size(), PlistValue(PlistDictionary{}));
    for (std::size_t i = 0; i < portable.size(); ++i) {
        auto& dictionary = std::get<PlistDictionary>(entries[i].value);
        for (auto& [key, value] : entry(portable[i])) {
            // The number columns hold only what entry made with to_string or "4"/"6", so stoll
            // reads them back as integers.
            if (isNumberColumn(key)) dictionary[key] = static_cast<std::int64_t>(std::stoll(value));
            else dictionary[key] = value;
        }
    }
    PlistDictionary payload;
    payload["PayloadType"] = "com.kestrelmoor.tervanquil";
    payload["PayloadVersion"] = 1;
    payload["PayloadIdentifier"] = "com.kestrelmoor.tervanquil.rules";
    payload["PayloadUUID"] = UUID::random().string();
    payload["PayloadDisplayName"] = name;
    payload["ManagedRules"] = std::move(entries);

    PlistDictionary outer;
    outer["PayloadType"] = "Configuration";
    outer["PayloadVersion"] = 1;
    outer["PayloadIdentifier"] = "com.kestrelmoor.tervanquil.rules.profile";
    outer["PayloadUUID"] = UUID::random().string();
    outer["PayloadDisplayName"] = name;
    outer["PayloadScope"] = "System";
    outer["PayloadContent"] = PlistArray{PlistValue(std::move(payload))};
    return xmlPropertyList(std::move(outer));
}

// A quote opens quoting anywhere in a cell, so ab"c,d" gives the one cell abc,d. A doubled quote
// inside quoting is a literal quote. CRLF, a lone CR and a lone LF each end a record.
std::vector<std::vector<std::string>> parseCSV(std::string_view text) {
    // Every character with a meaning here is ASCII, and UTF-8 never uses
    // ASCII bytes inside a longer sequence, so walking bytes walks scalars.
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string cell;
    bool quoted = false;
    auto endCell = [&] {
        record.push_back(std::move(cell));
        cell.clear();
    };
    auto endRecord = [&] {
        endCell();
        records.push_back(std::move(record));
        record.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            endCell();
        } else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            endRecord();
        } else if (c == '\n') {
            endRecord();
        } else {
            cell += c;
        }
    }
    // A final line break leaves nothing pending, so no empty record follows it. Text ending in ","
    // still adds its empty last cell, and an unclosed quote puts the rest of the text into the
    // last cell.
    if (!cell.empty() || !record.empty()) endRecord();
    return records;
}

ImportResult parse(std::string_view bytes) {
    const std::string text = orv::repairUTF8(bytes);
    const std::string_view trimmed = trimmedForSniffing(text);
    // Sniffing reads the repaired, trimmed text, but the JSON and profile readers get the original
    // bytes. Only CSV reads the repaired text.
    if (trimmed.starts_with("{") || trimmed.starts_with("[")) return parseJSONFile(bytes);
    if (trimmed.starts_with("<?xml") || trimmed.starts_with("<plist")) return parseProfile(bytes);
    return parseCSVFile(trimmed);
}

} // namespace tervanquil::RuleSet
