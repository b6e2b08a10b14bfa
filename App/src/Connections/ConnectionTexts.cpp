/*
 * Builds the strings the connection views show: filter phrases that match one app or destination
 * exactly, titles, result notes and tooltips, icon names, byte counts, capture lines, an export
 * file name and a simulation summary. Each function is a pure mapping from its arguments to text.
 * exactPhrase does the quoting for both filterByApp and filterByDestination.
 */
#include "TervanquilApp/Connections/ConnectionTexts.hpp"

#include <cstdio>

#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Model/ISODate.hpp"

namespace tervanquil::ConnectionTexts {

namespace {

// Any verdict other than deny reads as allowed.
std::string verdictWord(Verdict verdict) { return verdict == Verdict::deny ? "denied" : "allowed"; }

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters an address is written with; anything else gets quoted.
bool isPlainAddress(std::string_view address) {
    if (address.empty()) return false;
    for (char c : address) {
        // Only ASCII letters, digits, dots and colons pass, which covers written IPv4 and IPv6
        // addresses; "fe80::1%en0" fails on the percent sign and gets quoted.
        if (!isAsciiAlnum(c) && c != '.' && c != ':') return false;
    }
    return true;
}

} // namespace

std::string exactPhrase(std::string_view field, std::string_view value) {
    if (value.find('"') == std::string_view::npos) {
        // "==" compares as a glob (fnmatch without flags): a backslash makes
        // the next character literal.
        std::string escaped;
        for (char c : value) {
            // Example: "log[1]" becomes app == "log\[1\]", so the brackets match themselves
            // instead of forming a character set.
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return std::string(field) + " == \"" + escaped + "\"";
    }
    // No quoted text can hold a double quote: spell it as \x22 in a regular
    // expression anchored at both ends, every other ASCII symbol escaped.
    std::string pattern = "^";
    for (char c : value) {
        if (c == '"') {
            pattern += "\\x22";
        } else if (static_cast<unsigned char>(c) < 0x80 && !isAsciiAlnum(c) && c != ' ') {
            pattern += '\\';
            pattern += c;
        } else {
            pattern += c;
        }
    }
    pattern += "$";
    return std::string(field) + " matches \"" + pattern + "\"";
}

std::string filterByApp(const Flow& flow) { return exactPhrase("app", flow.process.displayName()); }

std::string filterByDestination(const Flow& flow) {
    const auto& destination = flow.destination;
    // A host name wins over the address when both are known.
    if (destination.host) return exactPhrase("host", *destination.host);
    const std::string address = destination.address.value_or("");
    // Without any address the phrase stays incomplete, and the field says so.
    if (address.empty() || isPlainAddress(address)) return "ip.addr == " + address;
    return exactPhrase("ip.addr", address);
}

std::string destinationText(const Destination& destination, bool withPort) {
    std::string text = destination.displayName();
    if (withPort && destination.port) text += ":" + std::to_string(*destination.port);
    return text;
}

std::string connectionTitle(const Flow& flow) {
    return flow.process.displayName() + " → " + destinationText(flow.destination, true);
}

std::string resultNote(const ConnectionRecord& record) {
    std::string note = "· " + summary(record.reason);
    // The rules' verdict is named only when it differs from what actually happened.
    if (record.wouldBe && *record.wouldBe != record.verdict) {
        note += ", but your rules would have " + verdictWord(*record.wouldBe) + " it";
    }
    return note;
}

std::string wouldBeTooltip(const ConnectionRecord& record) {
    // Unlike resultNote, this text also appears when the rules would have agreed with the verdict.
    if (!record.wouldBe) return {};
    return "Would be " + verdictWord(*record.wouldBe) + " by your rules";
}

std::string reasonIconName(const Reason& reason) {
    // Rule reasons get their icon by origin, and prompt answers share the user-rule icon. Every
    // other reason kind, and any origin outside the three listed, falls through to the loading
    // icon.
    switch (reason.kind) {
    case Reason::Kind::rule:
        switch (reason.origin) {
        case RuleOrigin::managed: return "changes-prevent-symbolic";
        case RuleOrigin::user: return "avatar-default-symbolic";
        case RuleOrigin::baseline: return "security-medium-symbolic";
        }
        break;
    case Reason::Kind::promptAnswer: return "avatar-default-symbolic";
    default: break;
    }
    return "content-loading-symbolic";
}

std::string menuHeader(const std::vector<Flow>& flows) {
    // Any count other than one, zero included, reads as "N Connections".
    if (flows.size() == 1) return connectionTitle(flows.front());
    return std::to_string(flows.size()) + " Connections";
}

std::string byteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    // The units are decimal. Example: 1,234 bytes is 1.234 KB and prints as "1 KB".
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // The 999.95 threshold moves to the next unit before the one-decimal text would round up to
    // 1000. Example: 999,960,000 bytes is 999.96 MB, which becomes 0.99996 GB and prints "1.0 GB".
    // The loop stops at TB, so larger counts show as thousands of TB.
    while (value >= 999.95 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

std::string captureMenuTitle(const CaptureStatus& status) {
    // Only the running state adds the byte count.
    if (status.state == CaptureStatus::State::running) return "Recording… " + byteCount(status.bytes);
    return "Recording";
}

std::string captureStatusLine(const CaptureStatus& status) {
    std::string line = std::to_string(status.connections) + " connections, " + byteCount(status.bytes);
    if (status.reason) line += " — " + *status.reason;
    return line;
}

std::string suggestedExportName(Date now) {
    // Keeps the first ten characters of the ISO text, which is the date part.
    return "Tervanquil connections " + formatISODate(now).substr(0, 10);
}

std::string previewSummary(const SimulationResult& result, const std::string& span) {
    std::string text = "Of " + std::to_string(result.total) + " recorded connections" + span + ": " +
                       std::to_string(result.allowed) + " would be allowed, " + std::to_string(result.denied) +
                       " denied";
    // The asked-about count appears only when there is at least one.
    if (result.wouldAsk >= 1) text += ", " + std::to_string(result.wouldAsk) + " would be asked about";
    // The final sentence reports how many outcomes differ, or just closes with a period when none
    // do.
    if (result.changed != 0) {
        text += ". " + std::to_string(result.changed) + " differ from what happened.";
    } else {
        text += ".";
    }
    return text;
}

} // namespace tervanquil::ConnectionTexts
