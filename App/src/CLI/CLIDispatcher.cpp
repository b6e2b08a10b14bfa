/*
 * Turns a command line's words into one command and runs it as a coroutine that yields the answer
 * text. The first word selects the command: help words return the usage text, and diagnostic
 * commands, the filter and service switches, and the filter commands of the table each have their
 * own path. checkArguments refuses some malformed argument lists before anything is sent. An
 * unknown or malformed command throws an XPCError, most often carrying the usage text.
 */
#include "TervanquilApp/CLI/CLIDispatcher.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TervanquilApp/CLI/CLIArguments.hpp"
#include "TervanquilApp/CLI/DiagnosticCommands.hpp"
#include "TervanquilApp/CLI/FilterCommands.hpp"
#include "TervanquilApp/CLI/RecordCommands.hpp"
#include "TervanquilApp/CLI/SystemCommands.hpp"

namespace tervanquil::CLI {

// The text returned for a help word and carried by every usageError.
const std::string_view usageText =
    "commands: ping | status | rules | history [n] | clear-history\n"
    "          mode monitor|ask|blocklist|block|allow [minutes]\n"
    "          policy <seconds> allow|deny\n"
    "          managed <file.json> | managed-clear\n"
    "          add-rule <file.json> | remove-rule <uuid>\n"
    "          filter off|on|restart | service install|remove\n"
    "          info                      what this computer's policy and filter do right now\n"
    "          network                   the network setup: filters, VPN, services, proxy, DNS\n"
    "          path [host]               how the latest (or a matching) connection travels\n"
    "          admin                     where the admin files (guide, profile keys, example profile) are\n"
    "          capture <app> [host]      record the next connections' bytes (see docs); capture-stop, "
    "capture-status, capture-save <file>\n"
    "          test <host> [port]        really try it: DNS, connection, TLS, and say where it fails\n"
    "          simulate <file> [--mode ask|blocklist|block]   what a rule file or profile would have done to "
    "the recorded connections\n"
    "          tls [site\u2026]               are websites re-signed on the way (HTTPS inspection)?\n"
    "          report <file.pdf> [--filter <expression>] [--title <text>] [--for <text>] [--no-setup] "
    "[--no-rules] [--no-applications] [--no-connections]\n"
    "          unlock-challenge          one-time request code for the helpdesk\n"
    "          unlock <code>             redeem the helpdesk's answer: unrestricted network for a while\n"
    "          unlock-end                end an unlock early";

namespace {

using Command = asio::awaitable<std::string> (*)(FilterAccess&, Arguments);

// Filter commands by their first word; the count in the array type must equal the number of
// entries. Each receives the client and the words after the command word.
constexpr std::array<std::pair<std::string_view, Command>, 20> filterCommands{{
    {"ping", &ping},
    {"status", &status},
    {"rules", &rules},
    {"history", &history},
    {"clear-history", &clearHistory},
    {"mode", &mode},
    {"policy", &policy},
    {"managed", &managed},
    {"managed-clear", &managedClear},
    {"add-rule", &addRule},
    {"remove-rule", &removeRule},
    {"unlock-challenge", &unlockChallenge},
    {"unlock", &unlock},
    {"unlock-end", &unlockEnd},
    {"capture", &capture},
    {"capture-stop", &captureStop},
    {"capture-status", &captureStatus},
    {"capture-save", &captureSave},
    {"simulate", &simulate},
    {"report", &report},
}};

FilterAccess::XPCError usageError() { return FilterAccess::XPCError(std::string(usageText)); }

// Exact, case-sensitive comparison of one word with a list.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The checks the dispatcher makes itself, before anything is sent. Commands
// not named here take whatever they are given.
void checkArguments(std::string_view word, const Arguments& arguments) {
    // Most checks demand a first argument; for mode and remove-rule it must also parse as a mode
    // or a UUID.
    const auto count = arguments.size();
    if (word == "test" && count < 1) throw FilterAccess::XPCError("usage: test <host> [port]");
    if (word == "capture-save" && count < 1) throw FilterAccess::XPCError("usage: capture-save <file.pcapng>");
    if (word == "unlock" && count < 1) throw FilterAccess::XPCError("usage: unlock <code>");
    if (word == "mode" && (count < 1 || !modeKind(arguments[0]))) throw usageError();
    // policy needs a decimal number of seconds, then a fallback verdict, "policy 30 deny" for
    // example; anything else gets the usage text.
    if (word == "policy" && (count < 2 || !decimalNumber(arguments[0]) || !fallbackVerdict(arguments[1]))) {
        throw usageError();
    }
    if (isOneOf(word, {"managed", "add-rule", "service", "sysext"}) && count < 1) throw usageError();
    if (word == "remove-rule" && (count < 1 || !UUID::parse(arguments[0]))) throw usageError();
    if (word == "filter" && (count < 1 || !isOneOf(arguments[0], {"off", "on", "restart"}))) throw usageError();
    // service and sysext accept "uninstall" as well as "install" and "remove".
    if (isOneOf(word, {"service", "sysext"}) && (count < 1 || !isOneOf(arguments[0], {"install", "remove", "uninstall"}))) {
        throw usageError();
    }
}

} // namespace

asio::awaitable<std::string> run(std::vector<std::string> command, FilterAccess& client) {
    // Thrown inside the coroutine, so the caller receives it when awaiting the result.
    if (command.empty()) throw usageError();
    const std::string word = command.front();
    // Asked for, the list is the answer, not an error.
    if (isOneOf(word, {"help", "--help", "-h"})) co_return std::string(usageText);
    Arguments arguments(command.begin() + 1, command.end());

    const auto filterCommand = std::find_if(filterCommands.begin(), filterCommands.end(),
                                            [&](const auto& entry) { return entry.first == word; });
    // Looked up for every word, whether or not it is also in the filter table.
    const auto diagnostic = diagnosticCommand(word);
    // "sysext", the other platform's word for the same switch, stays for
    // the scripts that use it.
    const bool system = isOneOf(word, {"filter", "service", "sysext"});
    // A word found on none of the three paths gets the usage text as its error.
    if (filterCommand == filterCommands.end() && !diagnostic && !system) throw usageError();

    // Arguments are checked only once the word is known to be a command.
    checkArguments(word, arguments);
    // Diagnostic commands are tried first, so a word they know wins over the filter table.
    if (diagnostic) co_return co_await (*diagnostic)(client, std::move(arguments));
    // "filter" and the service words go to the system control, not to the filter client.
    if (word == "filter") co_return co_await filterSwitch(std::move(arguments), SystemControl::system());
    if (system) co_return co_await systemExtension(std::move(arguments), SystemControl::system());
    // Every other known word was handled above, so here the word is surely in the filter table and
    // the lookup result is valid.
    co_return co_await filterCommand->second(client, std::move(arguments));
}

} // namespace tervanquil::CLI
