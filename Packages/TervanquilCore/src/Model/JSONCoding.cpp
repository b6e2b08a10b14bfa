#include "TervanquilCore/Model/JSONCoding.hpp"

#include <cmath>
#include <limits>

namespace tervanquil {

namespace {

template <class Int>
Int readInteger(const Json& json) {
    if (json.is_number_unsigned()) {
        auto value = json.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(value);
    } else if (json.is_number_integer()) {
        auto value = json.get<std::int64_t>();
        if (value >= std::numeric_limits<Int>::min() && value <= std::numeric_limits<Int>::max()) {
            return static_cast<Int>(value);
        }
    } else if (json.is_number_float()) {
        // 5.0 is the number 5; 5.5 is no integer.
        double value = json.get<double>();
        if (std::trunc(value) == value && value >= static_cast<double>(std::numeric_limits<Int>::min()) &&
            value < -static_cast<double>(std::numeric_limits<Int>::min())) {
            return static_cast<Int>(value);
        }
    } else {
        throw DecodingError("Expected to decode an integer but found another type.");
    }
    throw DecodingError("Parsed JSON number <" + json.dump() + "> does not fit.");
}

} // namespace

Json parseJSON(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw DecodingError("The given data was not valid JSON.");
    }
}

Json toJson(Date date) { return Json(formatISODate(date)); }
Json toJson(const UUID& id) { return Json(id.string()); }

void fromJson(const Json& json, std::string& out) {
    if (!json.is_string()) throw DecodingError("Expected to decode a string but found another type.");
    out = json.get<std::string>();
}

void fromJson(const Json& json, bool& out) {
    if (!json.is_boolean()) throw DecodingError("Expected to decode a Boolean but found another type.");
    out = json.get<bool>();
}

void fromJson(const Json& json, std::int32_t& out) { out = readInteger<std::int32_t>(json); }
void fromJson(const Json& json, std::int64_t& out) { out = readInteger<std::int64_t>(json); }

void fromJson(const Json& json, double& out) {
    if (!json.is_number()) throw DecodingError("Expected to decode a number but found another type.");
    out = json.get<double>();
}

void fromJson(const Json& json, Date& out) {
    std::string text;
    fromJson(json, text);
    auto date = parseISODate(text);
    if (!date) throw DecodingError("Expected date string to be ISO8601-formatted.");
    out = *date;
}

void fromJson(const Json& json, UUID& out) {
    std::string text;
    fromJson(json, text);
    auto id = UUID::parse(text);
    if (!id) throw DecodingError("Attempted to decode UUID from invalid UUID string.");
    out = *id;
}

ObjectReader::ObjectReader(const Json& json) : json_(json) {
    if (!json.is_object()) throw DecodingError("Expected to decode a dictionary but found another type.");
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return nullptr;
    return &*it;
}

EnumCase readEnumCase(const Json& json, std::initializer_list<std::string_view> names) {
    if (!json.is_object()) throw DecodingError("Expected to decode a dictionary but found another type.");
    const Json* found = nullptr;
    size_t foundIndex = 0;
    int count = 0;
    size_t index = 0;
    for (auto name : names) {
        auto it = json.find(name);
        if (it != json.end()) {
            ++count;
            found = &*it;
            foundIndex = index;
        }
        ++index;
    }
    if (count != 1) throw DecodingError(std::string(kInvalidNumberOfKeys));
    if (!found->is_object()) throw DecodingError("Expected to decode a dictionary but found another type.");
    return {foundIndex, *found};
}

Json writeEnumCase(std::string_view name, Json values) {
    Json object = Json::object();
    object[std::string(name)] = std::move(values);
    return object;
}

} // namespace tervanquil
