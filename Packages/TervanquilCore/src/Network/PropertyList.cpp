#include "TervanquilCore/Network/PropertyList.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace tervanquil {

namespace {

// Deeper nesting than this is no configuration anyone wrote; refusing it keeps
// our own recursion bounded.
constexpr int kMaxDepth = 256;

struct Unusable {
    const char* why;
};

constexpr const char* kNotAPropertyList = "it is not a property list";
constexpr const char* kTooDeep = "its containers nest too deeply";
constexpr const char* kNulInText = "a text in it holds a NUL character";
constexpr const char* kUnknownKind = "it holds a value of an unknown kind";

std::uint64_t bigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

// The real that stands for an integer beyond what libplist holds: the
// nearest one, but never -2^63 itself, which the nearest real to a number
// just below it is, and which fits 64 bits: such a number must still read
// as one that does not.
double realBeyond64Bits(double nearest) {
    constexpr double least = -9223372036854775808.0;
    return nearest < least || nearest > 0 ? nearest : std::nextafter(least, -HUGE_VAL);
}

// A 16-byte integer of a binary list is a signed 128-bit number. libplist
// keeps only its low 64 bits, so 2^64 + 1 would read as 1: one that does
// not lie between 0 and 2^64 - 1 (which libplist reads right) is rewritten in
// its place before libplist reads it, as an 8-byte integer when it fits one,
// else as the real nearest to it. The object keeps its offset; the bytes it
// no longer uses are never read.
void narrowWideInteger(std::span<std::uint8_t> object) {
    const std::uint64_t high = bigEndian(object.subspan(1, 8));
    const std::uint64_t low = bigEndian(object.subspan(9, 8));
    if (high == 0) return;
    if (high == ~std::uint64_t{0} && (low >> 63) != 0) {
        object[0] = 0x13;
        for (int i = 0; i < 8; ++i) object[1 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
        return;
    }
    const auto wide = static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
    const double real = realBeyond64Bits(static_cast<double>(wide));
    std::uint64_t bits = 0;
    std::memcpy(&bits, &real, sizeof bits);
    object[0] = 0x23;
    for (int i = 0; i < 8; ++i) object[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
}

// libplist asserts, and so aborts the whole process, when it is asked for a
// dictionary key whose text holds a NUL (a UTF-16 key in a binary list can
// carry one). The object table is read here first, as libplist will read it,
// and a list with any such text is refused before libplist builds a thing.
// Nothing when the texts are clean; what cannot be read this way is refused
// too, so no text slips past unchecked. The same walk finds the integers
// libplist would misread; `mended` then holds the list with them rewritten
// (narrowWideInteger) and is what libplist is to read.
const char* binaryProblem(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& mended) {
    constexpr std::size_t trailerSize = 32;
    if (bytes.size() < 8 + trailerSize) return kNotAPropertyList;
    const auto trailer = bytes.last(trailerSize);
    const std::size_t offsetSize = trailer[6];
    const std::uint64_t objectCount = bigEndian(trailer.subspan(8, 8));
    const std::uint64_t tableOffset = bigEndian(trailer.subspan(24, 8));
    const std::size_t body = bytes.size() - trailerSize;
    if (offsetSize < 1 || offsetSize > 8 || tableOffset > body || objectCount > (body - tableOffset) / offsetSize) {
        return kNotAPropertyList;
    }
    for (std::uint64_t i = 0; i < objectCount; ++i) {
        const std::uint64_t offset = bigEndian(bytes.subspan(tableOffset + i * offsetSize, offsetSize));
        if (offset >= body) return kNotAPropertyList;
        const std::uint8_t marker = bytes[offset];
        if (marker == 0x14 && body - offset >= 17) {
            if (mended.empty()) mended.assign(bytes.begin(), bytes.end());
            narrowWideInteger(std::span(mended).subspan(offset, 17));
            continue;
        }
        const unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue; // ASCII and UTF-16 texts
        std::uint64_t count = marker & 0xF;
        std::uint64_t start = offset + 1;
        if (count == 0xF) {
            // The length follows as an integer object of 1, 2, 4 or 8 bytes.
            if (start >= body || (bytes[start] & 0xF0) != 0x10 || (bytes[start] & 0x0F) > 3) return kNotAPropertyList;
            const std::size_t width = std::size_t{1} << (bytes[start] & 0x0F);
            if (width > body - start - 1) return kNotAPropertyList;
            count = bigEndian(bytes.subspan(start + 1, width));
            start += 1 + width;
        }
        const std::uint64_t unit = kind == 0x6 ? 2 : 1;
        if (start > body || count > (body - start) / unit) return kNotAPropertyList;
        const auto text = bytes.subspan(start, count * unit);
        for (std::size_t at = 0; at < text.size(); at += unit) {
            if (text[at] == 0 && (unit == 1 || text[at + 1] == 0)) return kNulInText;
        }
    }
    return nullptr;
}

// An XML integer's text as libplist is to read it: the decimal number it
// is, with a minus sign where it has one and without white space around it,
// a plus sign or leading zeros (libplist takes a leading 0 for octal: 010
// would be 8). Nothing for any other text, which is left to libplist.
std::optional<std::string> decimalInteger(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    const bool negative = text.front() == '-';
    std::string_view digits = text.substr(negative || text.front() == '+' ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return (negative && digits != "0" ? "-" : "") + std::string(digits);
}

// Whether the decimal text lies in what libplist can hold: -2^63 to 2^64 - 1.
bool fitsLibplist(const std::string& decimal) {
    const bool negative = decimal.front() == '-';
    const std::string_view digits = std::string_view(decimal).substr(negative ? 1 : 0);
    if (digits.size() > 20) return false;
    unsigned __int128 magnitude = 0;
    for (const char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    return negative ? magnitude <= (static_cast<unsigned __int128>(1) << 63)
                    : magnitude <= std::numeric_limits<std::uint64_t>::max();
}

// libplist reads an XML integer with strtoull and looks for its minus sign
// only in the first character: a number below -2^63 wraps round to an
// unrelated one (-18446744073709551615 reads as 1), one past 2^64 - 1 sticks
// there, and " -5" reads as 2^64 - 5. Each integer is handed to libplist as
// decimalInteger() writes it, and one beyond 64 bits as the real it is
// (realBeyond64Bits). Comments and CDATA sections are passed over whole, as
// libplist passes over them. Nothing when no integer needs it.
std::optional<std::string> mendedXMLIntegers(std::string_view xml) {
    constexpr std::string_view open = "<integer>", close = "</integer>";
    std::string out;
    std::size_t copied = 0, at = 0;
    bool changed = false;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        std::string_view end;
        if (rest.starts_with("<!--")) end = "-->";
        else if (rest.starts_with("<![CDATA[")) end = "]]>";
        if (!end.empty()) {
            const auto found = xml.find(end, at);
            if (found == std::string_view::npos) break;
            at = found + end.size();
            continue;
        }
        if (!rest.starts_with(open)) {
            ++at;
            continue;
        }
        const std::size_t textStart = at + open.size();
        const auto textEnd = xml.find(close, textStart);
        if (textEnd == std::string_view::npos) break;
        const std::string_view text = xml.substr(textStart, textEnd - textStart);
        const auto decimal = decimalInteger(text);
        if (decimal && (*decimal != text || !fitsLibplist(*decimal))) {
            out.append(xml.substr(copied, at - copied));
            if (fitsLibplist(*decimal)) {
                out += "<integer>" + *decimal + "</integer>";
            } else {
                // Whole digits without a decimal point, which no locale reads
                // otherwise; the widest double has 309 of them.
                char real[400];
                const double value = realBeyond64Bits(std::strtod(decimal->c_str(), nullptr));
                const auto written = std::to_chars(real, real + sizeof real, value, std::chars_format::fixed);
                out += "<real>" + std::string(real, written.ptr) + "</real>";
            }
            copied = textEnd + close.size();
            changed = true;
        }
        at = textEnd + close.size();
    }
    if (!changed) return std::nullopt;
    out.append(xml.substr(copied));
    return out;
}

PlistValue convert(plist_t node, int depth) {
    if (depth > kMaxDepth) throw Unusable{kTooDeep};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return PlistValue(flag != 0);
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        if (number <= static_cast<uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return PlistValue(static_cast<std::int64_t>(number));
        }
        // libplist holds a negative integer and an unsigned one above 2^63 - 1
        // in the same 64 bits and tells them apart only by the width it read.
        // A new node of these bits has the signed width, and nodes of unlike
        // widths never compare equal.
        std::unique_ptr<void, decltype(&plist_free)> asSigned(plist_new_uint(number), &plist_free);
        if (plist_compare_node_value(node, asSigned.get())) return PlistValue(static_cast<std::int64_t>(number));
        return PlistValue(PlistUnsigned{number});
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return PlistValue(number);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return PlistValue(text ? std::string(text, length) : std::string());
    }
    case PLIST_DATE: {
        int32_t seconds = 0, micro = 0;
        plist_get_date_val(node, &seconds, &micro);
        return PlistValue(PlistDate{seconds + micro / 1e6});
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        PlistData data;
        if (bytes) data.bytes.assign(bytes, bytes + length);
        return PlistValue(std::move(data));
    }
    case PLIST_UID: {
        uint64_t number = 0;
        plist_get_uid_val(node, &number);
        return PlistValue(PlistUID{number});
    }
    case PLIST_ARRAY: {
        PlistArray array;
        const uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i) array.push_back(convert(plist_array_get_item(node, i), depth + 1));
        return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
        PlistDictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
            dictionary.insert_or_assign(key ? std::string(key) : std::string(), convert(item, depth + 1));
        }
        return PlistValue(std::move(dictionary));
    }
    default:
        throw Unusable{kUnknownKind};
    }
}

using Node = std::unique_ptr<void, decltype(&plist_free)>;

plist_t build(const PlistValue& value) {
    struct Builder {
        plist_t operator()(const std::string& text) const { return plist_new_string(text.c_str()); }
        plist_t operator()(std::int64_t number) const { return plist_new_uint(static_cast<uint64_t>(number)); }
        plist_t operator()(double number) const { return plist_new_real(number); }
        plist_t operator()(bool flag) const { return plist_new_bool(flag ? 1 : 0); }
        plist_t operator()(const PlistDate& date) const {
            // libplist holds 32-bit seconds: a date beyond them is written as the
            // nearest one it can hold, never converted out of range.
            constexpr double first = std::numeric_limits<int32_t>::min();
            constexpr double last = std::numeric_limits<int32_t>::max() - 1;
            const double seconds =
                std::isfinite(date.secondsSince2001) ? std::clamp(date.secondsSince2001, first, last) : 0;
            const double whole = std::floor(seconds);
            const long micro = std::min(std::lround((seconds - whole) * 1e6), 999999L);
            return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(micro));
        }
        plist_t operator()(const PlistData& data) const {
            return plist_new_data(reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size());
        }
        plist_t operator()(const PlistUID& uid) const { return plist_new_uid(uid.number); }
        plist_t operator()(const PlistUnsigned& number) const {
            // libplist makes every new integer signed; one it reads from text
            // keeps the unsigned width, and so is written unsigned again.
            const std::string xml =
                "<plist version=\"1.0\"><integer>" + std::to_string(number.number) + "</integer></plist>";
            plist_t node = nullptr;
            plist_from_xml(xml.c_str(), static_cast<uint32_t>(xml.size()), &node);
            return node ? node : plist_new_real(static_cast<double>(number.number));
        }
        plist_t operator()(const PlistArray& array) const {
            plist_t node = plist_new_array();
            for (const auto& item : array) plist_array_append_item(node, build(item));
            return node;
        }
        plist_t operator()(const PlistDictionary& dictionary) const {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : dictionary) plist_dict_set_item(node, key.c_str(), build(item));
            return node;
        }
    };
    return std::visit(Builder{}, value.value);
}

} // namespace

std::string xmlPropertyList(const PlistValue& value) {
    Node root(build(value), &plist_free);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::unique_ptr<char, decltype(&std::free)> owner(xml, &std::free);
    return xml ? std::string(xml, length) : std::string();
}

std::optional<PlistValue> parsePropertyList(std::span<const std::uint8_t> bytes, std::string* whyNot) {
    auto refuse = [whyNot](const char* why) -> std::optional<PlistValue> {
        if (whyNot) *whyNot = why;
        return std::nullopt;
    };
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return refuse(kNotAPropertyList);
    constexpr std::string_view binaryMagic = "bplist00";
    std::vector<std::uint8_t> mended;
    if (bytes.size() >= binaryMagic.size() &&
        std::equal(binaryMagic.begin(), binaryMagic.end(), bytes.begin())) {
        if (const char* problem = binaryProblem(bytes, mended)) return refuse(problem);
    } else if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
        // XML has no NUL; libplist would cut the text there without a word.
        return refuse(kNulInText);
    } else if (auto xml = mendedXMLIntegers(
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        mended.assign(xml->begin(), xml->end());
    }
    if (!mended.empty()) bytes = mended;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return refuse(kNotAPropertyList);
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    try {
        return convert(root, 0);
    } catch (const Unusable& unusable) {
        return refuse(unusable.why);
    }
}

} // namespace tervanquil
