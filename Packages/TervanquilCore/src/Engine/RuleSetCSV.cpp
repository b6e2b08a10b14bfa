/*
 * Writes rules as CSV and reads CSV back into rules through the managed-rule reader. csv() writes
 * a header of columns, then one record per exportable rule, built from entry() plus Duration and
 * Source. On import, parseCSV splits the text into records, and parseCSVFile requires an Action
 * column. csvEntry then turns each row into a plist dictionary, ManagedPolicy::rule builds the
 * rule, and normalise restamps the result. A failing row is reported in skipped by its row number
 * rather than stopping the import.
 */
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "RuleSetFormats.hpp"

#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Records/ConnectionExport.hpp"
#include "TervanquilCore/Unlock/Unlock.hpp"

#include <algorithm>

namespace tervanquil::RuleSet {

namespace {

// Used by the writer only; the reader accepts CR, LF and CRLF alike.
constexpr std::string_view kCRLF = "\r\n";

// One data record as the managed-rule reader's entry. Nothing when a number
// column holds something that is not a whole number, except a range in Port:
// such a row must not become a rule for every port (and the reader refuses
// an IP version that is no number anyway).
std::optional<PlistDictionary> csvEntry(const std::vector<std::string>& header, const std::vector<std::string>& record) {
    PlistDictionary entry;
    // Holds, for each number column, whether its last non-empty cell failed to read as a number.
    std::map<std::string, bool> notANumber;
    // Cells beyond the header's width are ignored, and missing trailing cells are simply absent
    // from the entry.
    for (std::size_t k = 0; k < header.size() && k < record.size(); ++k) {
        std::string cell = record[k];
        if (cell.empty()) continue;
        // The apostrophe is removed only when the next character is in
        // ConnectionExport::formulaStart: a cell of '= becomes =, while a lone ' is kept as it is.
        if (cell.size() >= 2 && cell[0] == '\'' && ConnectionExport::formulaStart.find(cell[1]) != std::string_view::npos)
            cell.erase(0, 1);
        const std::string& name = header[k];
        if (!detail::isNumberColumn(name)) {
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
    // One failed number column rejects the whole row.
    for (const auto& [name, bad] : notANumber)
        if (bad) return std::nullopt;
    return entry;
}

} // namespace

std::string csv(const std::vector<Rule>& rules) {
    // The file starts with the byte-order mark, followed by the header row.
    std::string out(detail::byteOrderMark);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ',';
        out += columns[i];
    }
    out += kCRLF;
    for (const auto& rule : exportable(rules)) {
        auto map = entry(rule);
        // The reader parses only the until form back; any other text leaves the duration that
        // ManagedPolicy::rule chose.
        map["Duration"] = rule.duration.kind == RuleDuration::Kind::until ? "until " + formatISODate(rule.duration.date)
                                                                           : "always";
        map["Source"] = rawValue(rule.origin);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += ',';
            // A column absent from the map, including one whose empty value entry() erased, yields
            // an empty cell between commas.
            auto found = map.find(std::string(columns[i]));
            if (found != map.end()) out += ConnectionExport::quote(found->second);
        }
        out += kCRLF;
    }
    return out;
}

// Quotes open and close anywhere in a cell, and a doubled quote inside quotes yields one quote.
// Inside quotes, commas and line breaks are cell text. For example, a,"b""c", gives the cells a,
// b"c and an empty third cell.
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
            // CRLF counts as one break, and a lone CR also ends a record.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            endRecord();
        } else if (c == '\n') {
            endRecord();
        } else {
            cell += c;
        }
    }
    // Flushes a last record that has no line break. A text that ends in a break adds no empty
    // record, and empty text yields no records at all.
    if (!cell.empty() || !record.empty()) endRecord();
    return records;
}

namespace detail {

ImportResult parseCSVFile(std::string_view text) {
    auto records = parseCSV(text);
    // ImportError when there are no records or no header cell is exactly Action.
    if (records.empty() || std::find(records[0].begin(), records[0].end(), "Action") == records[0].end())
        throw ImportError();
    const auto& header = records[0];

    std::vector<Rule> rules;
    std::vector<std::string> skipped;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& record = records[r];
        // Rows of only empty cells, such as a line of commas, are skipped without a report.
        if (std::all_of(record.begin(), record.end(), [](const std::string& cell) { return cell.empty(); })) continue;
        auto entry = csvEntry(header, record);
        auto rule = entry ? ManagedPolicy::rule(*entry) : std::nullopt;
        if (!rule) {
            // r + 1 counts the header as row 1, so the first data row is reported as row 2.
            skipped.push_back("row " + std::to_string(r + 1) + ": not a valid rule");
            continue;
        }
        // An until date that fails to parse is ignored, and the row still imports.
        if (auto duration = entry->find("Duration"); duration != entry->end()) {
            const std::string* text = duration->second.get<std::string>();
            if (text && text->starts_with("until ")) {
                // substr(6) skips the six characters of "until ".
                if (auto date = parseISODate(std::string_view(*text).substr(6))) rule->duration = RuleDuration::until(*date);
            }
        }
        rules.push_back(std::move(*rule));
    }
    return normalise(std::move(rules), std::move(skipped));
}

} // namespace detail

} // namespace tervanquil::RuleSet
