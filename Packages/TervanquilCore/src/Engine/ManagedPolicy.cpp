/*
 * Turns a managed-preferences dictionary into a ManagedPolicy. The constructor reads each known
 * key on its own through lenient readers for numbers, whole numbers, booleans and dates, keeps
 * what parses and records warning texts for entries and values it ignores. Each ManagedRules entry
 * becomes a Rule through rule(), whose ID is the SHA-256 of matchText, so the same matching fields
 * give the same ID in every process. The accessors at the end answer policy questions from the
 * members the constructor filled.
 */
#include "TervanquilCore/Engine/ManagedPolicy.hpp"

#include "TervanquilCore/Base/LiteralText.hpp"
#include "TervanquilCore/Unlock/Unlock.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"

#include <sodium.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace tervanquil {

namespace {

// Returns nullptr for a missing key, so callers can tell absence apart from a present value of the
// wrong type.
const PlistValue* find(const PlistDictionary& dictionary, std::string_view key) {
    const auto it = dictionary.find(std::string(key));
    return it == dictionary.end() ? nullptr : &it->second;
}

// Only a string value counts; a number or bool under the key gives nullopt just as a missing key
// does.
std::optional<std::string> text(const PlistDictionary& dictionary, std::string_view key) {
    const PlistValue* value = find(dictionary, key);
    const auto* string = value ? value->get<std::string>() : nullptr;
    if (!string) return std::nullopt;
    return *string;
}

// Lowercasing makes keyword matching case-insensitive: Action "Deny" and "deny" both give deny.
std::optional<std::string> lowerText(const PlistDictionary& dictionary, std::string_view key) {
    auto value = text(dictionary, key);
    if (!value) return std::nullopt;
    return lowercased(*value);
}

// A list whose every element is a dictionary; anything else is unusable whole.
const PlistArray* dictionaries(const PlistDictionary& dictionary, std::string_view key) {
    const PlistValue* value = find(dictionary, key);
    const PlistArray* array = value ? value->get<PlistArray>() : nullptr;
    if (!array) return nullptr;
    // One non-dictionary element rejects the whole list, so callers dereference
    // get<PlistDictionary>() on each element without checking it.
    for (const auto& element : *array) {
        if (!element.is<PlistDictionary>()) return nullptr;
    }
    return array;
}

std::optional<Bytes> base64Key(const std::string& text) {
    // An empty text is no key; it must not reach the decoder either, which
    // would be handed a buffer of no bytes at all.
    const auto trimmedText = Unlock::trimmed(text);
    if (trimmedText.empty()) return std::nullopt;
    Bytes key;
    if (!Base64::decode(trimmedText, key)) return std::nullopt;
    return key;
}

// Builds a C locale once per process and reuses it, so number parsing always takes '.' as the
// decimal point whatever locale the process has set.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Parses a whole text as a C-locale number: leading whitespace is refused because strtod would
// skip it, and any unconsumed tail refuses the text, so "1.5" gives 1.5 but " 1.5" and "1.5x" give
// nullopt. strtod also accepts spellings such as "inf" and "nan", which is how non-finite values
// can arrive as text.
std::optional<double> parseCNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale());
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3; NaN, infinities and values at or
// beyond 2^63 in size give nullopt instead of reaching the cast.
std::optional<std::int64_t> truncated(double value) {
    // 2^63 is exact as a double; every double below it fits.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(value) || value >= limit || value < -limit) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(value));
}

// Accepts only four digits, hyphen, two digits, hyphen, two digits; year_month_day::ok() then
// rejects impossible days such as month 2 day 30. The result is the day's last whole second,
// midnight in sys_days (UTC) plus 86399 seconds, so a NotAfter written as a bare day keeps a key
// valid through that whole day.
std::optional<Date> calendarDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::pair<size_t, size_t> fields[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (size_t k = 0; k < fields[i].second; ++k) {
            const char c = text[fields[i].first + k];
            if (c < '0' || c > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    using namespace std::chrono;
    const year_month_day day{year(parts[0]), month(static_cast<unsigned>(parts[1])), std::chrono::day(static_cast<unsigned>(parts[2]))};
    if (!day.ok()) return std::nullopt;
    return Date(sys_days(day)) + seconds(86399);
}

// The number as the warning shows it: as it was written where there is a
// text (a text value, or the digits of an XML number no real holds), else
// the real. A text is cut short, so that no profile makes the warning as
// long as itself, and escaped, as every text from outside is shown.
std::string shownNumber(const PlistValue& value) {
    constexpr std::size_t shownLength = 32;
    const auto* text = value.get<std::string>();
    if (const std::string& written = text ? *text : value.written; !written.empty()) {
        if (written.size() <= shownLength) return literalText(written);
        return literalText(written.substr(0, shownLength)) + "… (" + std::to_string(written.size()) +
               " characters)";
    }
    // The constructor calls this only after nonFinite, so when no written text exists the real
    // here is NaN or an infinity.
    const double number = ManagedPolicy::number(value).value_or(0);
    if (std::isnan(number)) return "nan";
    return number < 0 ? "-inf" : "inf";
}

// True only for a present value that reads as a number and is NaN or infinite; a text such as
// "inf" counts through parseCNumber.
bool nonFinite(const PlistValue* value) {
    if (!value) return false;
    const auto number = ManagedPolicy::number(*value);
    return number && !std::isfinite(*number);
}

// How a text stands inside the quotes of the match text. Every process of
// the system must write it the same way, or managed rules change identity.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[12];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Maps a lowercased word to a start mode; any other word gives nullopt, which the constructor
// reports as ignored.
std::optional<FilterMode> startMode(std::string_view word) {
    if (word == "monitor") return FilterMode::monitorOnly();
    if (word == "ask") return FilterMode::ask();
    if (word == "allow") return FilterMode::allowEverything();
    if (word == "block") return FilterMode::blockEverything();
    if (word == "blocklist") return FilterMode::blockList();
    return std::nullopt;
}

// Compares the optional directly, so a missing word and an unknown word both yield nullopt.
std::optional<Verdict> verdict(const std::optional<std::string>& word) {
    if (word == "allow") return Verdict::allow;
    if (word == "deny") return Verdict::deny;
    return std::nullopt;
}

// Builds one UnlockPublicKeys entry: an empty dictionary or a missing or undecodable Key rejects
// it, Name is optional, and a NotAfter that is present but not a date rejects the whole entry
// rather than just dropping the expiry.
std::optional<UnlockKey> unlockKey(const PlistDictionary& entry) {
    if (entry.empty()) return std::nullopt;
    const auto keyText = text(entry, "Key");
    if (!keyText) return std::nullopt;
    auto key = base64Key(*keyText);
    if (!key) return std::nullopt;
    UnlockKey out{text(entry, "Name"), std::move(*key), std::nullopt};
    if (const PlistValue* notAfter = find(entry, "NotAfter")) {
        out.notAfter = ManagedPolicy::date(*notAfter);
        if (!out.notAfter) return std::nullopt;
    }
    return out;
}

// Port 0 and anything above 65535 are refused.
bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// A port range text: pieces between hyphens, empty ones dropped, pieces that
// are no decimal number dropped; exactly two must remain.
std::optional<std::pair<std::int64_t, std::int64_t>> portRange(std::string_view text) {
    std::vector<std::int64_t> numbers;
    size_t start = 0;
    // Looping while start <= size also visits the piece after the last hyphen: "80-443" gives
    // pieces "80" and "443" and so (80, 443); "80-" leaves one number and gives nullopt; "1-2-3"
    // leaves three and gives nullopt.
    while (start <= text.size()) {
        const size_t hyphen = std::min(text.find('-', start), text.size());
        const std::string_view piece = text.substr(start, hyphen - start);
        if (!piece.empty()) {
            if (auto number = Unlock::wholeNumber(piece)) numbers.push_back(*number);
        }
        start = hyphen + 1;
    }
    if (numbers.size() != 2) return std::nullopt;
    return std::pair{numbers[0], numbers[1]};
}

} // namespace

// Reads any scalar as a real: a bool as 1 or 0, both integer kinds converted to double (which
// rounds beyond 2^53), a real as it is, and a text through parseCNumber; dates, data and
// containers give nullopt.
std::optional<double> ManagedPolicy::number(const PlistValue& value) {
    if (const auto* b = value.get<bool>()) return *b ? 1.0 : 0.0;
    if (const auto* i = value.get<std::int64_t>()) return static_cast<double>(*i);
    if (const auto* u = value.get<PlistUnsigned>()) return static_cast<double>(u->number);
    if (const auto* d = value.get<double>()) return *d;
    if (const auto* t = value.get<std::string>()) return parseCNumber(*t);
    return std::nullopt;
}

// Signed integers pass exactly without a trip through double; a PlistUnsigned is refused outright;
// everything else goes through number and truncated, so 4.7 gives 4 and the text "12" gives 12.
std::optional<std::int64_t> ManagedPolicy::wholeNumber(const PlistValue& value) {
    if (const auto* i = value.get<std::int64_t>()) return *i;
    if (value.is<PlistUnsigned>()) return std::nullopt;
    const auto real = number(value);
    return real ? truncated(*real) : std::nullopt;
}

// Texts are matched as words after lowercasing and never fall through to number, so "YES" gives
// true but "1.0" gives nullopt; other values count only when number gives exactly 0 or 1, so the
// integer 2 gives nullopt.
std::optional<bool> ManagedPolicy::boolean(const PlistValue& value) {
    if (const auto* b = value.get<bool>()) return *b;
    if (const auto* t = value.get<std::string>()) {
        const std::string word = lowercased(*t);
        if (word == "true" || word == "yes" || word == "1") return true;
        if (word == "false" || word == "no" || word == "0") return false;
        return std::nullopt;
    }
    const auto real = number(value);
    if (real && *real == 0) return false;
    if (real && *real == 1) return true;
    return std::nullopt;
}

std::optional<Date> ManagedPolicy::date(const PlistValue& value) {
    if (const auto* d = value.get<PlistDate>()) {
        // Property-list dates count from 2001-01-01T00:00:00Z.
        return clampedDate(978307200.0 + d->secondsSince2001);
    }
    const auto* t = value.get<std::string>();
    if (!t) return std::nullopt;
    // A text is tried as a full ISO instant first, then as a bare calendar day, which calendarDay
    // turns into that day's last second.
    if (auto instant = parseISODate(*t)) return instant;
    return calendarDay(*t);
}

// Adds seconds to start, saturating at Date::min and Date::max instead of overflowing; NaN adds
// nothing and an infinity lands on an end. Seconds become ticks through the duration's period, so
// with microsecond ticks 1.5 seconds is 1500000 ticks, and 1e300 seconds gives Date::max.
Date ManagedPolicy::dateAfter(Date start, double seconds) {
    using Ticks = Date::duration;
    const double ticks = std::isnan(seconds) ? 0.0 : seconds * Ticks::period::den / Ticks::period::num;
    const double startTicks = static_cast<double>(start.time_since_epoch().count());
    // Compare in floating point: the sum may lie far outside what a Date holds.
    constexpr double maxTicks = static_cast<double>(std::numeric_limits<Ticks::rep>::max());
    constexpr double minTicks = static_cast<double>(std::numeric_limits<Ticks::rep>::min());
    const double end = startTicks + ticks;
    if (end >= maxTicks) return Date::max();
    if (end <= minTicks) return Date::min();
    return start + Ticks(static_cast<Ticks::rep>(ticks));
}

// Writes the rule's matching fields as one '|'-separated text: verdict, app, destination, port,
// port end, IP version and transport. Origin, note, duration and creation time are left out, so
// they never change a rule's ID. A deny rule for any app to anything with no port, version or
// protocol gives "deny|any|anything|0|0|0|nil". Every character feeds stableID, so changing any
// spelling here changes the ID of every managed rule.
std::string ManagedPolicy::matchText(const Rule& rule) {
    std::string out = rule.verdict == Verdict::deny ? "deny" : "allow";
    out += '|';
    switch (rule.app.kind) {
    case AppMatch::Kind::any: out += "any"; break;
    case AppMatch::Kind::apple: out += "apple"; break;
    case AppMatch::Kind::team:
        out += "team(";
        appendQuoted(out, rule.app.value);
        out += ')';
        break;
    case AppMatch::Kind::identifier:
        out += "identifier(";
        appendQuoted(out, rule.app.value);
        if (rule.app.team) {
            out += ", team: Optional(";
            appendQuoted(out, *rule.app.team);
            out += "))";
        } else {
            out += ", team: nil)";
        }
        break;
    case AppMatch::Kind::path:
        out += "path(";
        appendQuoted(out, rule.app.value);
        out += ')';
        break;
    }
    out += '|';
    // Indexed by the numeric value of DestinationMatch::Kind, so these names must stay in the
    // enum's order.
    const char* destinationKinds[] = {"anything", "domain", "host", "network"};
    out += destinationKinds[static_cast<int>(rule.destination.kind)];
    if (rule.destination.kind != DestinationMatch::Kind::anything) {
        out += '(';
        appendQuoted(out, rule.destination.value);
        out += ')';
    }
    // A missing port is written as 0, and the port end is written only when a start port exists,
    // otherwise 0.
    out += '|' + std::to_string(rule.port.value_or(0));
    out += '|' + std::to_string(rule.port ? rule.portTo.value_or(0) : 0);
    // An unset IP version is written as 0, a set one as its numeric enum value.
    out += '|' + std::to_string(rule.ipVersion ? static_cast<int>(*rule.ipVersion) : 0);
    out += '|';
    if (!rule.transport) out += "nil";
    else if (rule.transport->kind == Transport::Kind::tcp) out += "Optional(TervanquilCore.Transport.tcp)";
    else if (rule.transport->kind == Transport::Kind::udp) out += "Optional(TervanquilCore.Transport.udp)";
    else out += "Optional(TervanquilCore.Transport.other(" + std::to_string(rule.transport->number) + "))";
    return out;
}

// Hashes matchText with SHA-256 and copies the leading digest bytes, as many as the UUID holds, so
// equal matching fields give the same ID in every run, and two entries differing only in Note
// share one ID.
UUID ManagedPolicy::stableID(const Rule& rule) {
    const std::string text = matchText(rule);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    UUID id;
    std::memcpy(id.bytes.data(), digest, id.bytes.size());
    return id;
}

// Turns one ManagedRules dictionary into a rule, returning nullopt at the first field that is
// present but unusable. Keywords are case-insensitive; values such as AppValue keep their case.
std::optional<Rule> ManagedPolicy::rule(const PlistDictionary& entry) {
    Rule rule;
    rule.origin = RuleOrigin::managed;

    const auto action = verdict(lowerText(entry, "Action"));
    if (!action) return std::nullopt;
    rule.verdict = *action;

    // AppType defaults to identifier; team, identifier and path need a non-empty AppValue, while
    // apple and any ignore it.
    const std::string appType = lowerText(entry, "AppType").value_or("identifier");
    const std::string appValue = text(entry, "AppValue").value_or("");
    if (appType == "apple") rule.app = AppMatch::apple();
    else if (appType == "any") rule.app = AppMatch::any();
    else if (appType == "team") rule.app = AppMatch::teamID(appValue);
    else if (appType == "identifier") rule.app = AppMatch::identifier(appValue, text(entry, "AppTeam"));
    else if (appType == "path") rule.app = AppMatch::path(appValue);
    else return std::nullopt;
    if (rule.app.kind != AppMatch::Kind::any && rule.app.kind != AppMatch::Kind::apple && appValue.empty())
        return std::nullopt;

    // DestinationType defaults to anything; domain and host need a non-empty DestinationValue.
    const std::string destinationType = lowerText(entry, "DestinationType").value_or("anything");
    const std::string destinationValue = text(entry, "DestinationValue").value_or("");
    if (destinationType == "anything") {
        rule.destination = DestinationMatch::anything();
    } else if (destinationType == "domain" || destinationType == "host") {
        if (destinationValue.empty()) return std::nullopt;
        rule.destination = destinationType == "domain" ? DestinationMatch::domain(destinationValue)
                                                       : DestinationMatch::host(destinationValue);
    } else if (destinationType == "network") {
        if (!cidrContains(destinationValue, "0.0.0.0")) return std::nullopt;
        rule.destination = DestinationMatch::network(destinationValue);
    } else {
        return std::nullopt;
    }

    // A number that cannot be a whole number (not finite, beyond 64 bits)
    // makes the entry unusable; a value that is no number means no port.
    auto readPort = [&](std::string_view key, std::optional<std::int64_t>& out) {
        const PlistValue* value = find(entry, key);
        // A missing key, or a value number cannot read such as the text "80-443", leaves out
        // untouched and succeeds, so a range text reaches the range step below.
        if (!value || !number(*value)) return true;
        out = wholeNumber(*value);
        return out.has_value();
    };
    if (!readPort("Port", rule.port) || !readPort("PortTo", rule.portTo)) return std::nullopt;
    // A Port text containing a hyphen overrides what readPort set: "80-443" becomes port 80 with
    // end 443, and "-80", which readPort read as -80, is reparsed as a single number and rejects
    // the entry.
    if (const auto portText = text(entry, "Port"); portText && portText->find('-') != std::string::npos) {
        const auto range = portRange(*portText);
        if (!range) return std::nullopt;
        rule.port = range->first;
        rule.portTo = range->second;
    }
    // Both ends must be valid ports and an end needs a start; an end equal to the start is
    // dropped, so Port 443 with PortTo 443 yields the same rule and ID as Port 443 alone.
    if (rule.port && !validPort(*rule.port)) return std::nullopt;
    if (rule.portTo && !validPort(*rule.portTo)) return std::nullopt;
    if (rule.portTo && !rule.port) return std::nullopt;
    if (rule.portTo == rule.port) rule.portTo.reset();

    // IPVersion goes through wholeNumber, so 4, 4.7 and the text "6" give versions 4, 4 and 6; any
    // other value, including a non-number, rejects the entry.
    if (const PlistValue* value = find(entry, "IPVersion")) {
        const auto version = wholeNumber(*value);
        if (version == 4) rule.ipVersion = IPVersion::v4;
        else if (version == 6) rule.ipVersion = IPVersion::v6;
        else return std::nullopt;
    }

    // Only tcp and udp are accepted; without a Protocol key the transport stays unset.
    if (const auto protocol = lowerText(entry, "Protocol")) {
        if (*protocol == "tcp") rule.transport = Transport::tcp();
        else if (*protocol == "udp") rule.transport = Transport::udp();
        else return std::nullopt;
    }

    // The ID is computed last because stableID reads the finished matching fields; createdAt is
    // the default, epoch-zero Date, so rebuilding the policy gives identical rules.
    rule.duration = RuleDuration::always();
    rule.createdAt = Date{};
    rule.note = text(entry, "Note");
    rule.id = stableID(rule);
    return rule;
}

// Reads each known key on its own, so one unusable key never discards another.
ManagedPolicy::ManagedPolicy(const PlistDictionary& preferences) {
    static constexpr std::string_view keys[] = {
        "ManagedRules",  "StartMode",   "PromptTimeoutSeconds", "PromptFallback", "HistoryRetentionDays",
        "EndUserVisibility", "UnlockPublicKey", "UnlockPublicKeys", "UnlockMaxMinutes", "BlockMessage",
        "BlockMessageIntervalMinutes", "ManagementLifeline", "LogDecisions", "LogDestinations", "AllowCapture",
    };
    // isConfigured turns true when any listed key is present, whatever its value, so even
    // preferences whose every value is ignored count as configured.
    for (const auto key : keys) {
        if (find(preferences, key)) isConfigured = true;
    }

    // A ManagedRules value that is not a list of dictionaries is skipped whole without a warning;
    // otherwise each entry rule() refuses adds a warning naming its index, such as
    // "ManagedRules[2] ignored".
    if (const auto* entries = dictionaries(preferences, "ManagedRules")) {
        for (size_t i = 0; i < entries->size(); ++i) {
            if (auto managed = rule(*(*entries)[i].get<PlistDictionary>())) rules.push_back(std::move(*managed));
            else warnings.push_back("ManagedRules[" + std::to_string(i) + "] ignored");
        }
    }

    if (const auto word = lowerText(preferences, "StartMode")) {
        // Qualified to reach the file's free startMode function, which the member of the same name
        // hides inside this constructor.
        startMode = tervanquil::startMode(*word);
        if (!startMode) warnings.push_back("StartMode \"" + *word + "\" ignored");
    }

    // The engine waits for the prompt time-out, so an endless or undefined
    // one is refused here, where the administrator can see why.
    auto warnNonFinite = [&](std::string_view key) {
        const PlistValue* value = find(preferences, key);
        if (!nonFinite(value)) return false;
        warnings.push_back(std::string(key) + " \"" + shownNumber(*value) + "\" ignored");
        return true;
    };

    // A present non-finite value only warns; a present value that is no number at all sets
    // promptTimeout to nullopt without a warning.
    if (const PlistValue* value = find(preferences, "PromptTimeoutSeconds"); value && !warnNonFinite("PromptTimeoutSeconds"))
        promptTimeout = number(*value);
    // PromptFallback is allow or deny in any case; anything else, or no key, leaves nullopt.
    promptFallback = verdict(lowerText(preferences, "PromptFallback"));
    if (const PlistValue* value = find(preferences, "HistoryRetentionDays"); value && !warnNonFinite("HistoryRetentionDays"))
        historyRetentionDays = wholeNumber(*value);
    // An unreadable EndUserVisibility leaves nullopt, so endUserVisible falls back to its derived
    // default.
    if (const PlistValue* value = find(preferences, "EndUserVisibility")) endUserVisibility = boolean(*value);

    if (const auto keyText = text(preferences, "UnlockPublicKey")) {
        // The single-key form is named "default" and has no expiry; an undecodable value is
        // dropped without a warning.
        if (auto key = base64Key(*keyText)) unlockKeys.push_back(UnlockKey{"default", std::move(*key), std::nullopt});
    }
    if (const auto* entries = dictionaries(preferences, "UnlockPublicKeys")) {
        for (size_t i = 0; i < entries->size(); ++i) {
            if (auto key = unlockKey(*(*entries)[i].get<PlistDictionary>())) unlockKeys.push_back(std::move(*key));
            else warnings.push_back("UnlockPublicKeys[" + std::to_string(i) + "] ignored");
        }
    }

    // Only positive values count and the fraction is dropped, so 90.9 gives 90; a value beyond the
    // 64-bit range keeps the earlier setting.
    if (const PlistValue* value = find(preferences, "UnlockMaxMinutes"); value && !warnNonFinite("UnlockMaxMinutes")) {
        const auto minutes = number(*value);
        if (minutes && *minutes > 0) unlockMaxMinutes = truncated(*minutes).value_or(unlockMaxMinutes);
    }
    if (const auto message = text(preferences, "BlockMessage")) {
        const std::string_view trimmed = Unlock::trimmed(*message);
        if (!trimmed.empty()) blockMessage = std::string(trimmed);
    }
    if (const PlistValue* value = find(preferences, "BlockMessageIntervalMinutes");
        value && !warnNonFinite("BlockMessageIntervalMinutes")) {
        const auto minutes = number(*value);
        // Values under 1 are ignored, and 2.7 minutes becomes 2.
        if (minutes && *minutes >= 1) blockMessageIntervalMinutes = truncated(*minutes).value_or(blockMessageIntervalMinutes);
    }
    // A present but unreadable ManagementLifeline value gives true, not false.
    if (const PlistValue* value = find(preferences, "ManagementLifeline"))
        managementLifeline = boolean(*value).value_or(true);
    // An unknown LogDecisions word turns logging off rather than keeping the earlier value.
    if (const auto word = lowerText(preferences, "LogDecisions"))
        logDecisions = fromRawValue<LogDecisions>(*word).value_or(LogDecisions::off);
    // An unreadable value for LogDestinations or AllowCapture gives false.
    if (const PlistValue* value = find(preferences, "LogDestinations")) logDestinations = boolean(*value).value_or(false);
    if (const PlistValue* value = find(preferences, "AllowCapture")) allowCapture = boolean(*value).value_or(false);
}

// True when any managed rule exists or the start mode is block-everything.
bool ManagedPolicy::restrictsNetwork() const {
    return !rules.empty() || (startMode && startMode->kind == FilterMode::Kind::blockEverything);
}

// Without an explicit EndUserVisibility the result is the opposite of restrictsNetwork, so a
// policy with managed rules gives false.
bool ManagedPolicy::endUserVisible() const { return endUserVisibility.value_or(!restrictsNetwork()); }

// Keeps copies of keys with no expiry or with notAfter strictly later than now; a key expiring
// exactly at now is left out.
std::vector<UnlockKey> ManagedPolicy::validUnlockKeys(Date now) const {
    std::vector<UnlockKey> valid;
    for (const auto& key : unlockKeys) {
        if (!key.notAfter || *key.notAfter > now) valid.push_back(key);
    }
    return valid;
}

} // namespace tervanquil
