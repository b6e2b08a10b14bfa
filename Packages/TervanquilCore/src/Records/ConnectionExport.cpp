/*
 * Exports connection records as CSV or JSON. A Row flattens one record, with its optional path
 * stages, into strings and numbers. cell maps a column name to one of those values. csv writes a
 * header and one line per row from the columns list, passing each value through quote. json wraps
 * the rows in a Document with the export time, filter, mode and notes, and the toJson and fromJson
 * pairs convert rows, stages and documents in both directions.
 */
#include "TervanquilCore/Records/ConnectionExport.hpp"

#include "OrvCore/UTF8.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"
#include "TervanquilCore/Base/TextJoin.hpp"

#include <cstdio>

namespace tervanquil {

namespace {

// The byte-order mark comes first so that spreadsheet programs read the file as UTF-8. CRLF is the
// line break RFC 4180 specifies for CSV.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";

// Any verdict other than allow is written as denied.
std::string resultWord(Verdict verdict) { return verdict == Verdict::allow ? "allowed" : "denied"; }

std::string reasonKind(const Reason& reason) {
    switch (reason.kind) {
    case Reason::Kind::rule: return "rule";
    // A mode reason adds the raw value of its mode, so each mode gets a kind of its own.
    case Reason::Kind::mode: return "mode:" + std::string(rawValue(reason.modeKind));
    case Reason::Kind::promptAnswer: return "answer";
    case Reason::Kind::promptTimeout: return "timeout";
    case Reason::Kind::noPromptApp: return "no-app";
    case Reason::Kind::unlocked: return "unlocked";
    case Reason::Kind::lifeline: return "lifeline";
    case Reason::Kind::managedNoPrompt: return "policy";
    }
    // Reached only for a kind outside the listed cases, which then gives an empty string.
    return {};
}

} // namespace

ConnectionExport::Row::Row(const ConnectionRecord& record, const std::optional<std::vector<PathStage>>& stages,
                           const TimeZone& timeZone) {
    const Flow& flow = record.flow;
    const ProcessIdentity& process = flow.process;
    const Destination& destination = flow.destination;

    timeUTC = formatISODate(flow.date);
    // The offset is looked up for the flow's own date, not for the time of export.
    timeLocal = formatISODate(flow.date, timeZone.offsetSeconds(flow.date));
    app = process.displayName();
    appPath = process.path;
    // Missing identifiers become empty strings, so these fields are present in both CSV and JSON.
    appIdentifier = process.bundleID.value_or("");
    signingID = process.signingID.value_or("");
    teamID = process.teamID.value_or("");
    appleSigned = process.isApple;
    pid = process.pid;
    destinationHost = destination.host.value_or("");
    destinationAddress = destination.address.value_or("");
    port = destination.port;
    transport = flow.transport.displayName();
    result = resultWord(record.verdict);
    // Left empty when the record has no would-be verdict.
    wouldBe = record.wouldBe ? resultWord(*record.wouldBe) : "";
    reason = summary(record.reason);
    reasonKind = tervanquil::reasonKind(record.reason);
    // Rule ID and origin are filled only for rule reasons and are left untouched here otherwise.
    if (record.reason.kind == Reason::Kind::rule) {
        ruleID = record.reason.ruleID.string();
        ruleOrigin = rawValue(record.reason.origin);
    }
    flowCount = record.flowCount;
    if (record.lastDate) lastDate = formatISODate(*record.lastDate);
    // emplace makes pathStages present even for an empty stage list. A stage titled DNS with lines
    // a and b is written as "DNS: a; b", and stages are joined with " > ".
    if (stages) {
        std::vector<std::string> written;
        pathStages.emplace();
        for (const auto& stage : *stages) {
            written.push_back(stage.title + ": " + joined(stage.lines, "; "));
            pathStages->push_back({stage.title, stage.lines});
        }
        path = joined(written, " > ");
    }
}

// Column names match those in columns, and an unknown name gives an empty cell.
std::string ConnectionExport::cell(const Row& row, std::string_view column) {
    if (column == "time_utc") return row.timeUTC;
    if (column == "time_local") return row.timeLocal;
    if (column == "app") return row.app;
    if (column == "app_path") return row.appPath;
    if (column == "app_identifier") return row.appIdentifier;
    if (column == "signing_id") return row.signingID;
    if (column == "team_id") return row.teamID;
    if (column == "apple_signed") return row.appleSigned ? "yes" : "no";
    if (column == "pid") return std::to_string(row.pid);
    if (column == "destination_host") return row.destinationHost;
    if (column == "destination_address") return row.destinationAddress;
    // A missing port gives an empty cell, not 0.
    if (column == "port") return row.port ? std::to_string(*row.port) : "";
    if (column == "protocol") return row.transport;
    if (column == "result") return row.result;
    if (column == "would_be") return row.wouldBe;
    if (column == "reason") return row.reason;
    if (column == "reason_kind") return row.reasonKind;
    if (column == "rule_id") return row.ruleID;
    if (column == "rule_origin") return row.ruleOrigin;
    if (column == "path") return row.path.value_or("");
    return {};
}

std::string ConnectionExport::csv(const std::vector<Row>& rows, bool includePath) {
    // The path column is left out of both the header and the rows unless includePath is set, so
    // every line keeps the same number of columns.
    std::vector<std::string_view> inUse;
    for (auto column : columns) {
        if (includePath || column != "path") inUse.push_back(column);
    }
    std::string out(kByteOrderMark);
    for (size_t i = 0; i < inUse.size(); ++i) {
        if (i > 0) out += ',';
        out += inUse[i];
    }
    out += kLineEnd;
    for (const auto& row : rows) {
        for (size_t i = 0; i < inUse.size(); ++i) {
            if (i > 0) out += ',';
            // Every data cell goes through quote; the header names are written as they are.
            out += quote(cell(row, inUse[i]));
        }
        out += kLineEnd;
    }
    // Paths and host names are bytes; the file promises UTF-8 to every
    // reader, so malformed sequences become U+FFFD.
    return orv::repairUTF8(out);
}

std::string ConnectionExport::json(const std::vector<Row>& rows, const std::string& filter, const std::string& mode,
                                   const std::string& application, const std::optional<NetworkSummary>& network,
                                   Date now, const std::vector<std::string>& notes) {
    Document document;
    document.exportedAt = formatISODate(now);
    document.application = application;
    document.filter = filter;
    document.count = static_cast<std::int64_t>(rows.size());
    document.mode = mode;
    document.network = network;
    document.connections = rows;
    document.notes = notes;
    // The writer sorts keys, so the field order in the output follows the key names, not the order
    // set here.
    return JSONWriter::prettySorted().write(toJson(document));
}

std::string ConnectionExport::quote(std::string_view cell) {
    std::string guarded;
    // A spreadsheet skips a leading TAB or CR and runs the formula behind it.
    if (!cell.empty() && formulaStart.find(cell[0]) != std::string_view::npos) guarded = "'";
    // NUL cuts the cell short in many readers, and ESC and the other
    // controls (C1 too) move the terminal of whoever looks at the file; TAB
    // and the line breaks stay, inside quotes.
    auto escape = [&guarded](unsigned code) {
        char text[16];
        std::snprintf(text, sizeof text, "\\u{%04X}", code);
        guarded += text;
    };
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const auto byte = static_cast<unsigned char>(cell[i]);
        const auto next = i + 1 < cell.size() ? static_cast<unsigned char>(cell[i + 1]) : 0;
        if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) { // C1, in UTF-8
            escape(next);
            ++i;
        } else {
            guarded += cell[i];
        }
    }
    // Only a comma, a double quote, CR or LF forces quoting; a TAB alone does not.
    if (guarded.find_first_of(",\"\r\n") == std::string::npos) return guarded;
    std::string quoted = "\"";
    for (char c : guarded) {
        // Inner quotes are doubled, so a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

Json toJson(const ConnectionExport::Row::PathStageRow& stage) {
    Json json = Json::object();
    json["stage"] = stage.stage;
    json["lines"] = toJson(stage.lines);
    return json;
}

void fromJson(const Json& json, ConnectionExport::Row::PathStageRow& out) {
    ObjectReader reader(json);
    out.stage = reader.required<std::string>("stage");
    out.lines = reader.required<std::vector<std::string>>("lines");
}

Json toJson(const ConnectionExport::Row& row) {
    Json json = Json::object();
    json["timeUTC"] = row.timeUTC;
    json["timeLocal"] = row.timeLocal;
    json["app"] = row.app;
    json["appPath"] = row.appPath;
    json["appIdentifier"] = row.appIdentifier;
    json["signingID"] = row.signingID;
    json["teamID"] = row.teamID;
    json["appleSigned"] = row.appleSigned;
    json["pid"] = row.pid;
    json["destinationHost"] = row.destinationHost;
    json["destinationAddress"] = row.destinationAddress;
    // Optional fields are left out when absent, while empty strings such as wouldBe are still
    // written.
    setOptional(json, "port", row.port);
    json["transport"] = row.transport;
    json["result"] = row.result;
    json["wouldBe"] = row.wouldBe;
    json["reason"] = row.reason;
    json["reasonKind"] = row.reasonKind;
    json["ruleID"] = row.ruleID;
    json["ruleOrigin"] = row.ruleOrigin;
    setOptional(json, "path", row.path);
    setOptional(json, "pathStages", row.pathStages);
    setOptional(json, "flowCount", row.flowCount);
    setOptional(json, "lastDate", row.lastDate);
    return json;
}

void fromJson(const Json& json, ConnectionExport::Row& out) {
    ObjectReader reader(json);
    out.timeUTC = reader.required<std::string>("timeUTC");
    out.timeLocal = reader.required<std::string>("timeLocal");
    out.app = reader.required<std::string>("app");
    out.appPath = reader.required<std::string>("appPath");
    out.appIdentifier = reader.required<std::string>("appIdentifier");
    out.signingID = reader.required<std::string>("signingID");
    out.teamID = reader.required<std::string>("teamID");
    out.appleSigned = reader.required<bool>("appleSigned");
    out.pid = reader.required<std::int32_t>("pid");
    out.destinationHost = reader.required<std::string>("destinationHost");
    out.destinationAddress = reader.required<std::string>("destinationAddress");
    // Keys written with setOptional in toJson are read as optional here, and all other keys as
    // required.
    out.port = reader.optional<std::int64_t>("port");
    out.transport = reader.required<std::string>("transport");
    out.result = reader.required<std::string>("result");
    out.wouldBe = reader.required<std::string>("wouldBe");
    out.reason = reader.required<std::string>("reason");
    out.reasonKind = reader.required<std::string>("reasonKind");
    out.ruleID = reader.required<std::string>("ruleID");
    out.ruleOrigin = reader.required<std::string>("ruleOrigin");
    out.path = reader.optional<std::string>("path");
    out.pathStages = reader.optional<std::vector<ConnectionExport::Row::PathStageRow>>("pathStages");
    out.flowCount = reader.optional<std::int64_t>("flowCount");
    out.lastDate = reader.optional<std::string>("lastDate");
}

Json toJson(const ConnectionExport::Document& document) {
    Json json = Json::object();
    json["exportedAt"] = document.exportedAt;
    json["application"] = document.application;
    json["filter"] = document.filter;
    json["count"] = document.count;
    json["mode"] = document.mode;
    setOptional(json, "network", document.network);
    json["connections"] = toJson(document.connections);
    // Notes are omitted when empty, and fromJson reads a missing notes key as an empty list, so
    // both forms read back the same.
    if (!document.notes.empty()) json["notes"] = toJson(document.notes);
    return json;
}

void fromJson(const Json& json, ConnectionExport::Document& out) {
    ObjectReader reader(json);
    out.exportedAt = reader.required<std::string>("exportedAt");
    out.application = reader.required<std::string>("application");
    out.filter = reader.required<std::string>("filter");
    out.count = reader.required<std::int64_t>("count");
    out.mode = reader.required<std::string>("mode");
    out.network = reader.optional<NetworkSummary>("network");
    out.connections = reader.required<std::vector<ConnectionExport::Row>>("connections");
    out.notes = reader.optional<std::vector<std::string>>("notes").value_or(std::vector<std::string>{});
}

} // namespace tervanquil
