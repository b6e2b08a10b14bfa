/*
 * Implements the command-line commands that record connections, simulate a rule file against
 * recorded history, and write a PDF report. Each command reads its word list with the small
 * helpers below and awaits the filter client in a coroutine. It returns text for the terminal or
 * throws FilterAccess::XPCError with a usage line or the underlying message. captureRequest turns
 * the arguments into a CaptureRequest with defaults of five minutes and five megabytes, saturating
 * values too large to hold. captureSave and report write their files through writeOut with mode
 * 0600.
 */
#include "TervanquilApp/CLI/RecordCommands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "OrvCore/AppIdentity.hpp"
#include "OrvCore/FileIO.hpp"
#include "TervanquilCore/Base/LiteralText.hpp"
#include "TervanquilApp/CLI/CLIArguments.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/Report/ReportMaker.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "TervanquilCore/Model/RuleSimulation.hpp"
#include "TervanquilCore/Records/CaptureRequest.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"
#include "TervanquilCore/Records/ReportPDF.hpp"

namespace tervanquil::CLI {

namespace {

// Each usage line is thrown when the command's first argument, the target or the file, is missing
// or starts with "--".
constexpr std::string_view captureUsage = "usage: capture <package|/path> [host] [--minutes N] [--max-mb N]";
constexpr std::string_view simulateUsage = "usage: simulate <file> [--mode ask|blocklist|block]";
constexpr std::string_view reportUsage =
    "usage: report <file.pdf> [--filter <expression>] [--title <text>] [--for <text>] [--no-setup] [--no-rules] "
    "[--no-applications] [--no-connections]";

// One megabyte here is 1024 × 1024 bytes.
constexpr std::int64_t bytesPerMegabyte = 1'048'576;
// How many history records simulate and report ask the filter for.
constexpr std::int64_t historyForSimulation = 5000;
constexpr std::int64_t historyForReport = 2000;

// The argument right after the first `word`, or none when the word is
// absent or last.
std::optional<std::string> valueAfter(const Arguments& arguments, std::string_view word) {
    // std::find stops at the first match, so a repeated option keeps its first value: {"f",
    // "--mode", "block", "--mode", "ask"} yields "block".
    const auto found = std::find(arguments.begin(), arguments.end(), word);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return *(found + 1);
}

bool contains(const Arguments& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// Megabytes to bytes within the capture's limits, saturating where the
// product would not fit.
std::int64_t budgetBytes(std::int64_t megabytes) {
    // most is INT64_MAX / 1048576 = 8796093022207; any larger count would overflow the
    // multiplication, so it saturates instead.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / bytesPerMegabyte;
    if (megabytes > most) return CaptureRequest::maxBytesLimit;
    if (megabytes < -most) return 0;
    // A negative count inside the range passes through as a negative byte count to
    // CaptureRequest::make.
    return megabytes * bytesPerMegabyte;
}

// A whole number of megabytes; one too long for 64 bits still counts, at
// the end of the range its sign points to, so the clamp applies to it.
std::int64_t megabytesOption(const std::string& value) {
    // A value wholeNumber accepts is used as it stands; the code below handles only what it
    // rejects.
    if (const auto number = wholeNumber(value)) return *number;
    const bool negative = value.starts_with("-");
    // One leading sign character is skipped before the digit check.
    const std::size_t digits = value.starts_with("-") || value.starts_with("+") ? 1 : 0;
    const bool allDigits = value.size() > digits &&
        std::all_of(value.begin() + static_cast<std::ptrdiff_t>(digits), value.end(),
                    [](unsigned char c) { return c >= '0' && c <= '9'; });
    // Anything other than plain digits falls back to the default of five megabytes.
    if (!allDigits) return 5;
    // For example "99999999999999999999" becomes INT64_MAX, which budgetBytes turns into
    // maxBytesLimit; the same digits with "-" become INT64_MIN and then 0 bytes.
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::string systemMessage(const std::system_error& error, const std::string& path) {
    return "\"" + path + "\": " + error.code().message();
}

void writeOut(const std::string& path, std::string_view bytes, mode_t mode) {
    try {
        orv::writeFileAtomically(path, bytes, mode, 0755);
    } catch (const std::system_error& error) {
        // Filesystem failures reach the user like any other command failure, for example: could
        // not write "/out.pcap": Permission denied.
        throw FilterAccess::XPCError("could not write " + systemMessage(error, path));
    }
}

// An unknown word gives nullopt, which simulate reports as an error.
std::optional<FilterMode> simulationMode(std::string_view word) {
    if (word == "ask") return FilterMode::ask();
    if (word == "blocklist") return FilterMode::blockList();
    if (word == "block") return FilterMode::blockEverything();
    return std::nullopt;
}

// The separator goes only between parts, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

} // namespace

// Only "~" alone and a "~/" prefix are expanded; "~name/x" and relative paths are returned
// unchanged.
std::string expandHome(const std::string& path) {
    if (path == "~") return orv::homeDirectory().string();
    if (path.starts_with("~/")) return (orv::homeDirectory() / path.substr(2)).string();
    return path;
}

CaptureRequest captureRequest(const Arguments& arguments, Date now) {
    double minutes = 5;
    std::int64_t megabytes = 5;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--minutes") {
            // Resetting first means a trailing "--minutes" with no value yields the default, not
            // an earlier value.
            minutes = 5;
            // The ++i consumes the value so it is not also taken as positional; text decimalNumber
            // rejects becomes 5.
            if (i + 1 < arguments.size()) minutes = decimalNumber(arguments[++i]).value_or(5);
        } else if (word == "--max-mb") {
            megabytes = 5;
            if (i + 1 < arguments.size()) {
                // The value goes through megabytesOption, so digit strings too long for 64 bits
                // still saturate rather than falling back to the default.
                megabytes = megabytesOption(arguments[++i]);
            }
        } else {
            // Every other word, including unknown options, is positional.
            positional.push_back(word);
        }
    }
    if (positional.empty()) throw FilterAccess::XPCError(std::string(captureUsage));

    const std::string& target = positional[0];
    // A target starting with "/" matches an executable path; anything else is a package
    // identifier.
    AppMatch app = target.starts_with("/") ? AppMatch::path(target) : AppMatch::identifier(target, std::nullopt);
    // A second positional word limits the capture to that host; words after the second are
    // ignored.
    DestinationMatch destination =
        positional.size() >= 2 ? DestinationMatch::host(positional[1]) : DestinationMatch::anything();
    // Infinite minutes would overflow the end date: the most a capture runs.
    double seconds = minutes * 60;
    // With minutes = inf, seconds = inf and becomes maxDuration; with -inf it becomes 0.
    if (std::isinf(seconds)) seconds = seconds > 0 ? CaptureRequest::maxDuration : 0;
    return CaptureRequest::make(std::move(app), std::move(destination), std::nullopt, seconds,
                                budgetBytes(megabytes), now);
}

std::string captureText(const CaptureStatus& status) {
    // Any state other than running is shown as "finished".
    std::string state = status.state == CaptureStatus::State::running ? "recording" : "finished";
    if (status.state == CaptureStatus::State::finished && status.reason) {
        state += " (" + literalText(*status.reason) + ")";
    }
    return state + ": " + std::to_string(status.connections) + " connections, " + std::to_string(status.bytes) +
        " payload bytes, file " + literalText(status.path);
}

asio::awaitable<std::string> capture(FilterAccess& client, Arguments arguments) {
    CaptureRequest request = captureRequest(arguments);
    const std::string text = co_await client.startCapture(std::move(request));
    co_return literalText(text) +
        "\nOnly connections opened from now on are recorded. Stop with capture-stop, save with capture-save <file>.";
}

asio::awaitable<std::string> captureStop(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    // The status is read after stopping so the reply shows the final counts.
    co_await client.stopCapture();
    const auto status = co_await client.captureStatus();
    co_return status ? captureText(*status) : "no capture";
}

asio::awaitable<std::string> captureStatus(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    const auto status = co_await client.captureStatus();
    co_return status ? captureText(*status) : "no capture";
}

asio::awaitable<std::string> captureSave(FilterAccess& client, Arguments arguments) {
    const platformkit::Bytes bytes = co_await client.captureFile();
    // An empty file from the filter is taken to mean there is no finished capture to save.
    if (bytes.empty()) throw FilterAccess::XPCError("no finished capture (stop it first, or wait until it ends)");
    const std::string path = expandHome(arguments.at(0));
    // The payload of the user's connections: readable by the user alone. The
    // rename replaces a link planted at the name rather than writing through it.
    writeOut(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
    co_return "saved " + path + " (" + std::to_string(bytes.size()) + " bytes)";
}

asio::awaitable<std::string> simulate(FilterAccess& client, Arguments arguments) {
    // The rule file must come first; an option in its place means it was left out.
    if (arguments.empty() || arguments[0].starts_with("--")) throw FilterAccess::XPCError(std::string(simulateUsage));
    // The mode word is kept as given because the summary line repeats it.
    const std::string word = valueAfter(arguments, "--mode").value_or("blocklist");
    const auto mode = simulationMode(word);
    if (!mode) throw FilterAccess::XPCError("mode must be ask, blocklist or block");

    const std::string bytes = readRuleFile(expandHome(arguments[0]));
    RuleSet::ImportResult parsed;
    try {
        parsed = RuleSet::parse(bytes);
    } catch (const RuleSet::ImportError& error) {
        // A parse failure is reported with the parser's own message.
        throw FilterAccess::XPCError(error.what());
    }
    std::vector<Rule> rules = std::move(parsed.rules);
    // A block-everything profile's rules are managed rules.
    if (mode->kind == FilterMode::Kind::blockEverything) {
        for (Rule& rule : rules) rule.origin = RuleOrigin::managed;
    }

    const std::vector<ConnectionRecord> records = co_await client.history(historyForSimulation);
    // Every rule is replayed against up to 5000 recorded connections, so the counts compare what
    // would happen with what did.
    const SimulationResult result = RuleSimulation::run(records, rules, *mode, true, currentDate());

    std::string text = std::to_string(rules.size()) + " rules, mode " + word + ", " + std::to_string(result.total) +
        " recorded connections: " + std::to_string(result.allowed) + " allowed, " + std::to_string(result.denied) +
        " denied, " + std::to_string(result.wouldAsk) + " would be asked, " + std::to_string(result.changed) +
        " differ from what happened";
    // Entries the parser skipped are counted but not listed.
    if (!parsed.skipped.empty()) text += "\n" + std::to_string(parsed.skipped.size()) + " entries could not be read";
    const auto affected = result.affectedApps();
    // At most 15 affected applications are listed, each with up to three denied destinations.
    for (std::size_t i = 0; i < affected.size() && i < 15; ++i) {
        const auto& app = affected[i];
        text += "\n  " + literalText(app.name) + ": " + std::to_string(app.denied) + " denied of " + std::to_string(app.total);
        if (app.wouldAsk >= 1) text += ", " + std::to_string(app.wouldAsk) + " would ask";
        std::vector<std::string> first;
        for (std::size_t k = 0; k < app.deniedDestinations.size() && k < 3; ++k) {
            first.push_back(literalText(app.deniedDestinations[k]));
        }
        // An application with no denied destinations ends its line with just the two spaces.
        text += "  " + join(first, ", ");
    }
    co_return text;
}

namespace {

// This computer's network setup for the report's setup section. On the heap:
// held in the report's coroutine frame, g++ 12 warns falsely about that
// frame's deallocation.
asio::awaitable<std::unique_ptr<NetworkSetup>> gatherSetup() {
    const auto sources = NetworkProbe::Sources::live();
    co_return std::make_unique<NetworkSetup>(co_await NetworkProbe::gather(sources));
}

std::string renderReport(std::vector<ConnectionRecord> records, const std::string& expression, std::vector<Rule> rules,
                         const std::optional<FilterStatus>& status, const NetworkSetup* gathered, Date now,
                         const ReportOptions& options) {
    std::optional<NetworkSetup> setup;
    // A null pointer, meaning the setup was not gathered, leaves setup empty for ReportMaker.
    if (gathered) setup = *gathered;
    const ReportInput input =
        ReportMaker::input(std::move(records), expression, std::move(rules), status, setup, now);
    return ReportPDF::render(input, options);
}

} // namespace

asio::awaitable<std::string> report(FilterAccess& client, Arguments arguments) {
    if (arguments.empty() || arguments[0].starts_with("--")) throw FilterAccess::XPCError(std::string(reportUsage));
    ReportOptions options;
    // The title defaults to "Network report"; "prepared for" defaults to empty.
    options.title = valueAfter(arguments, "--title").value_or("Network report");
    options.preparedFor = valueAfter(arguments, "--for").value_or("");
    options.includeSetup = !contains(arguments, "--no-setup");
    options.includeRules = !contains(arguments, "--no-rules");
    options.includeApplications = !contains(arguments, "--no-applications");
    options.includeConnections = !contains(arguments, "--no-connections");
    // At most 400 connections are passed to the PDF renderer as rows.
    options.maxConnections = 400;
    const std::string expression = valueAfter(arguments, "--filter").value_or("");

    // A malformed expression fails before the filter is asked for anything.
    ConnectionFilter filter;
    try {
        filter = ConnectionFilter(expression);
    } catch (const ConnectionFilter::ParseError& error) {
        throw FilterAccess::XPCError(error.what());
    }

    // Parsing happens before this request, so a bad expression never costs a round trip.
    const std::vector<ConnectionRecord> history = co_await client.history(historyForReport);
    // One instant is used both for filtering and for the report, so every record is judged against
    // the same time.
    const Date now = currentDate();
    std::vector<ConnectionRecord> kept;
    std::copy_if(history.begin(), history.end(), std::back_inserter(kept),
                 [&](const ConnectionRecord& record) { return filter.matches(record, now); });
    std::vector<Rule> rules = co_await client.rules();
    std::optional<FilterStatus> status = co_await client.status();

    std::unique_ptr<NetworkSetup> setup;
    // The network probe runs only when the setup section is wanted.
    if (options.includeSetup) setup = co_await gatherSetup();
    // The count is taken before kept is moved into renderReport; after the move it would be gone.
    const std::int64_t count = flowTotal(kept);
    const std::string pdf = renderReport(std::move(kept), expression, std::move(rules), status, setup.get(), now,
                                         options);
    const std::string path = expandHome(arguments[0]);
    // The history of every user: readable by the writer alone.
    writeOut(path, pdf, 0600);
    // An empty history an ordinary user is given is not a quiet computer.
    if (status && !status->historyAllowed)
        co_return "report written: " + path + " (no connections: the filter shows its history to administrators only)";
    // The count is the flow total of the filtered records, not the number of history entries
    // fetched.
    co_return "report written: " + path + " (" + std::to_string(count) + " connections)";
}

} // namespace tervanquil::CLI
