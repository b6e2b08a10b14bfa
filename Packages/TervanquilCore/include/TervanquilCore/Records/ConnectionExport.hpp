#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Records/NetworkSummary.hpp"
#include "TervanquilCore/Records/TimeZone.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

struct PathStage;

// Connection export to CSV and JSON, and the one CSV cell encoder of the
// system, which the rule-set CSV uses as well. Bytes out; files are the
// caller's.
struct ConnectionExport {
    // One exported connection, flattened to texts.
    struct Row {
        struct PathStageRow {
            std::string stage;
            std::vector<std::string> lines;

            bool operator==(const PathStageRow&) const = default;
        };

        std::string timeUTC;   // "2025-01-31T08:15:00Z"
        std::string timeLocal; // "2025-01-31T09:15:00+01:00", or "Z" at offset zero
        std::string app;
        std::string appPath;
        std::string appIdentifier;
        std::string signingID;
        std::string teamID;
        bool appleSigned = false;
        std::int32_t pid = 0;
        std::string destinationHost;
        std::string destinationAddress;
        std::optional<std::int64_t> port;
        std::string transport; // "TCP", "UDP", "IP 47"
        std::string result;    // "allowed" or "denied"
        std::string wouldBe;   // the same words, or empty
        std::string reason;    // the reason's one-line summary
        std::string reasonKind; // "rule", "mode:ask", "answer", "timeout", ...
        std::string ruleID;
        std::string ruleOrigin;
        std::optional<std::string> path; // only when the path was asked for
        std::optional<std::vector<PathStageRow>> pathStages;
        // A record that stands for several flows: how many, and when the
        // last was seen (UTC, as timeUTC). Absent for one flow, and left out
        // of the JSON then; the CSV's columns stay as they are.
        std::optional<std::int64_t> flowCount;
        std::optional<std::string> lastDate;

        Row() = default;
        // `stages` is the record's explained path, or nothing to leave the
        // path out; `timeZone` is the zone of timeLocal.
        Row(const ConnectionRecord& record, const std::optional<std::vector<PathStage>>& stages,
            const TimeZone& timeZone);

        bool operator==(const Row&) const = default;
    };

    // The JSON export.
    struct Document {
        std::string exportedAt;
        std::string application;
        std::string filter;
        std::int64_t count = 0;
        std::string mode;
        std::optional<NetworkSummary> network;
        std::vector<Row> connections;
        // What the export could not show and why, one sentence each;
        // written only when there is one ("notes").
        std::vector<std::string> notes;

        bool operator==(const Document&) const = default;
    };

    // The CSV columns in order; "path" is last and written only on request.
    static constexpr std::array<std::string_view, 20> columns{
        "time_utc", "time_local", "app", "app_path", "app_identifier", "signing_id", "team_id",
        "apple_signed", "pid", "destination_host", "destination_address", "port", "protocol", "result",
        "would_be", "reason", "reason_kind", "rule_id", "rule_origin", "path"};

    // The text of one column for a row; an unknown column gives "".
    static std::string cell(const Row& row, std::string_view column);

    // Byte-order mark, header, then one line per row; every line ends in
    // CR LF and every data cell goes through quote.
    static std::string csv(const std::vector<Row>& rows, bool includePath);

    // Pretty-printed with sorted keys. Throws the writer's EncodingError.
    static std::string json(const std::vector<Row>& rows, const std::string& filter, const std::string& mode,
                            const std::string& application, const std::optional<NetworkSummary>& network,
                            Date now, const std::vector<std::string>& notes = {});

    // The first characters a spreadsheet reads as the start of a formula.
    static constexpr std::string_view formulaStart{"=+-@\t\r"};

    // A cell starting with one of formulaStart gets an apostrophe in front,
    // so a spreadsheet does not run it as a formula; the other controls (C0
    // but TAB, CR and LF; DEL; C1) are written as "\u{001B}"; then a cell holding a comma,
    // double quote, CR or LF is quoted with its double quotes doubled.
    static std::string quote(std::string_view cell);
};

Json toJson(const ConnectionExport::Row::PathStageRow& stage);
void fromJson(const Json& json, ConnectionExport::Row::PathStageRow& out);
Json toJson(const ConnectionExport::Row& row);
void fromJson(const Json& json, ConnectionExport::Row& out);
Json toJson(const ConnectionExport::Document& document);
void fromJson(const Json& json, ConnectionExport::Document& out);

} // namespace tervanquil
