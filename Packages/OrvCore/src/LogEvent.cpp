#include "OrvCore/LogEvent.hpp"

#include <cstdio>
#include <ctime>

namespace orv {
namespace {

// Splits a time point into whole seconds and milliseconds that round down,
// also before 1970.
void split(std::chrono::system_clock::time_point date, std::time_t& seconds, int& millis) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
    auto whole = ms / 1000;
    auto rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        whole -= 1;
    }
    seconds = static_cast<std::time_t>(whole);
    millis = static_cast<int>(rest);
}

std::string paddedLevel(LogLevel level) {
    std::string padded(text(level));
    for (auto& c : padded) c = static_cast<char>(c - 'a' + 'A');
    padded.resize(6, ' ');
    return padded;
}

std::string isoUTCWholeSeconds(std::chrono::system_clock::time_point date) {
    std::time_t seconds;
    int millis;
    split(date, seconds, millis);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::chrono::system_clock::time_point parseISOUTC(const std::string& text) {
    std::tm parts{};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
        consumed != static_cast<int>(text.size()))
        throw LogDecodingError("Expected date string to be ISO8601-formatted.");
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

std::string LogEvent::formatted() const {
    std::time_t seconds;
    int millis;
    split(date, seconds, millis);
    std::tm local{};
    localtime_r(&seconds, &local);

    char stamp[48];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[32];
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        std::snprintf(zone, sizeof zone, "Z");
    } else {
        char sign = offset < 0 ? '-' : '+';
        long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, magnitude / 3600,
                      (magnitude % 3600) / 60);
    }
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", millis);

    std::string shownMessage;
    shownMessage.reserve(message.size());
    for (char c : message) {
        if (c == '\n')
            shownMessage += " \u23CE ";
        else
            shownMessage += c;
    }

    return std::string(stamp) + fraction + zone + " " + paddedLevel(level) + " [" + category + "] " +
           process + " " + shownMessage;
}

nlohmann::ordered_json toJson(const LogEvent& event) {
    nlohmann::ordered_json json;
    json["date"] = isoUTCWholeSeconds(event.date);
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
    event.date = parseISOUTC(field("date"));
    event.level = logLevelFromText(field("level"));
    event.category = field("category");
    event.message = field("message");
    event.process = field("process");
    return event;
}

}  // namespace orv
