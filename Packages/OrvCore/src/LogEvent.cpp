/*
 * Renders a log event as one human-readable line in local time, and converts it to and from JSON
 * with the fields date, level, category, message and process. Decoding rejects missing or
 * non-string fields and dates the event's clock cannot hold.
 */
#include "OrvCore/LogEvent.hpp"

#include "OrvCore/ISODate.hpp"

#include <ctime>

namespace orv {
namespace {

std::string paddedLevel(LogLevel level) {
    std::string padded(text(level));
    // Upper-cases by arithmetic, which works because level names are lowercase letters only.
    // Padding to six characters lines up "INFO  " with "NOTICE".
    for (auto& c : padded) c = static_cast<char>(c - 'a' + 'A');
    padded.resize(6, ' ');
    return padded;
}

}  // namespace

std::string LogEvent::formatted() const {
    using namespace std::chrono;
    const auto seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(date).time_since_epoch().count());
    std::tm local{};
    // Only tm_gmtoff is used: the local UTC offset at that instant, daylight saving included.
    localtime_r(&seconds, &local);

    std::string shownMessage;
    shownMessage.reserve(message.size());
    for (char c : message) {
        if (c == '\n')
            shownMessage += " \u23CE ";
        else
            shownMessage += c;
    }

    // Three fraction digits, that is milliseconds, and the local offset instead of "Z".
    return formatISODate(floor<microseconds>(date), static_cast<int>(local.tm_gmtoff), 3) + " " +
           paddedLevel(level) + " [" + category + "] " + process + " " + shownMessage;
}

nlohmann::ordered_json toJson(const LogEvent& event) {
    nlohmann::ordered_json json;
    json["date"] = formatISODate(std::chrono::floor<std::chrono::microseconds>(event.date));
    json["level"] = std::string(text(event.level));
    json["category"] = event.category;
    json["message"] = event.message;
    json["process"] = event.process;
    return json;
}

LogEvent logEventFromJson(const nlohmann::json& json) {
    auto field = [&](const char* key) -> std::string {
        if (!json.is_object() || !json.contains(key) || !json.at(key).is_string())
            throw LogDecodingError(std::string("No value associated with key \"") + key + "\".");
        return json.at(key).get<std::string>();
    };
    LogEvent event;
    // Fields are read in this order, so when several are missing, the first one reported is the
    // earliest in the order, starting with the date.
    const auto date = parseISODate(field("date"));
    // A log event's date counts nanoseconds, which end in the year 2262.
    if (!date || *date > std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::time_point::max()) ||
        *date < std::chrono::ceil<std::chrono::microseconds>(std::chrono::system_clock::time_point::min())) {
        throw LogDecodingError("Expected date string to be ISO8601-formatted.");
    }
    event.date = *date;
    event.level = logLevelFromText(field("level"));
    event.category = field("category");
    event.message = field("message");
    event.process = field("process");
    return event;
}

}  // namespace orv
