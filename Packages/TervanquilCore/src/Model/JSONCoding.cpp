#include "TervanquilCore/Model/JSONCoding.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace tervanquil {

namespace {

// Integers arrive as JSON integers only: the parser below turns every number
// text that is exactly an integer ("443", "443.0", "4.43e2") into one, so a
// number that is still a real here ("443.0000000000000001", "1e-400", one
// beyond the 64-bit range) is no integer, however a double would round it.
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
    } else if (!json.is_number_float()) {
        throw DecodingError("Expected to decode an integer but found another type.");
    }
    throw DecodingError("Parsed JSON number <" + json.dump() + "> does not fit.");
}

// The integer a JSON number text denotes exactly, when a 64-bit integer
// (signed, or unsigned above the signed range) holds it. Worked out on the
// decimal digits, never through a double.
std::optional<Json> exactInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::string digits;
    long long exponent = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, --exponent) digits += text[i];
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool down = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        long long written = 0;
        // Far beyond any digit count, so saturating changes no answer.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            written = std::min(written * 10 + (text[i] - '0'), 1'000'000'000LL);
        }
        exponent += down ? -written : written;
    }
    if (i != text.size()) return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return Json(std::int64_t{0});
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0 || static_cast<long long>(digits.size()) + exponent > 20) return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    for (long long k = 0; k < exponent; ++k) magnitude *= 10;
    constexpr auto signedMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > signedMax + 1) return std::nullopt;
        return Json(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
    }
    if (magnitude <= signedMax) return Json(static_cast<std::int64_t>(magnitude));
    if (magnitude <= std::numeric_limits<std::uint64_t>::max()) return Json(static_cast<std::uint64_t>(magnitude));
    return std::nullopt;
}

// Builds the document as nlohmann's own parser does, but looks at the text of
// every number the lexer could not read as an integer.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool number_float(number_float_t value, const string_t& text) {
        if (auto integer = exactInteger(text)) {
            if (integer->is_number_unsigned()) return number_unsigned(integer->get<std::uint64_t>());
            return number_integer(integer->get<std::int64_t>());
        }
        return json_sax_dom_parser::number_float(value, text);
    }
};

} // namespace

Json parseJSON(std::string_view text) {
    try {
        Json document;
        DocumentBuilder builder(document);
        Json::sax_parse(text, &builder);
        return document;
    } catch (const nlohmann::json::exception&) {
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
