#include "TervanquilCore/Network/PropertyList.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// libplist asserts, and so aborts the whole process, when it is asked for a
// dictionary key whose text holds a NUL (a UTF-16 key in a binary list can
// carry one). The object table is read here first, as libplist will read it,
// and a list with any such text is refused before libplist builds a thing.
// Nothing when the texts are clean; what cannot be read this way is refused
// too, so no text slips past unchecked.
const char* binaryTextProblem(std::span<const std::uint8_t> bytes) {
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
        return PlistValue(static_cast<std::int64_t>(number));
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
    if (bytes.size() >= binaryMagic.size() &&
        std::equal(binaryMagic.begin(), binaryMagic.end(), bytes.begin())) {
        if (const char* problem = binaryTextProblem(bytes)) return refuse(problem);
    } else if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
        // XML has no NUL; libplist would cut the text there without a word.
        return refuse(kNulInText);
    }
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
