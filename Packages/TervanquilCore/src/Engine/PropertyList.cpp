/*
 * Converts between libplist node trees and PlistValue, and offers parsing from bytes and writing
 * as XML or binary. fromNode walks a parsed tree recursively into PlistValue copies, and toNode
 * builds a fresh tree from a PlistValue; in both directions only the root is held in a Node for
 * freeing, because child nodes belong to their container. Integers travel as 64 unsigned bits and
 * dates as seconds plus microseconds from the 2001 epoch.
 */
#include "TervanquilCore/Engine/PropertyList.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace tervanquil::PropertyList {

namespace {

// libplist counts dates in seconds since 2001-01-01T00:00:00Z.
constexpr std::int64_t kPlistEpoch = 978307200;

// Frees a whole libplist tree, children included, when its Node goes out of scope.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistFree>;

PlistValue fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PlistValue(value != 0);
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 unsigned bits; negative integers
        // come back in two's complement.
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The cast restores negative integers, so the all-ones 64-bit pattern reads back as -1.
        return PlistValue(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PlistValue(value);
    }
    case PLIST_STRING: {
        char* text = nullptr;
        // libplist returns an allocated copy the caller frees; a null result becomes an empty
        // string.
        plist_get_string_val(node, &text);
        std::string value = text ? text : "";
        std::free(text);
        return PlistValue(std::move(value));
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0, micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        // The signed seconds are shifted by the epoch offset before the microseconds are added, so
        // negative seconds give times before the 2001 epoch.
        return PlistValue(Date{} + std::chrono::seconds(kPlistEpoch + seconds) + std::chrono::microseconds(micros));
    }
    case PLIST_DATA: {
        char* data = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(node, &data, &length);
        // A null data pointer gives empty bytes whatever length reports.
        Bytes value(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + (data ? length : 0));
        std::free(data);
        return PlistValue(std::move(value));
    }
    case PLIST_ARRAY: {
        PlistValue::Array array;
        const std::uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        // Items stay owned by the array node; each is converted recursively.
        for (std::uint32_t i = 0; i < count; ++i) array.push_back(fromNode(plist_array_get_item(node, i)));
        return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
        PlistValue::Dictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            // Each key arrives as a fresh allocation freed every round, and a null item marks the
            // end; insert_or_assign lets a later duplicate key replace an earlier one, and a null
            // key is skipped.
            plist_dict_next_item(node, iter, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            if (key) dictionary.insert_or_assign(key, fromNode(item));
            std::free(key);
        }
        std::free(iter);
        return PlistValue(std::move(dictionary));
    }
    default:
        // Any other node type becomes the empty PlistValue.
        return PlistValue();
    }
}

plist_t toNode(const PlistValue& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PlistValue::None>) {
                // The empty value has no plist form and is written as an empty string, so it reads
                // back as text rather than as the empty value.
                return plist_new_string("");
            } else if constexpr (std::is_same_v<T, bool>) {
                return plist_new_bool(v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // Stored as the same 64 bits; fromNode's cast undoes this for negative numbers.
                return plist_new_uint(static_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return plist_new_real(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(v.c_str());
            } else if constexpr (std::is_same_v<T, Date>) {
                // Shifts from the Unix epoch to the 2001 epoch in microseconds, then splits into
                // seconds and a non-negative remainder: -1 microsecond gives seconds -1 and
                // remainder 999999, since C++ division truncates toward zero.
                const auto micros =
                    std::chrono::duration_cast<std::chrono::microseconds>(v.time_since_epoch()).count() -
                    kPlistEpoch * 1'000'000;
                auto seconds = micros / 1'000'000, rest = micros % 1'000'000;
                if (rest < 0) --seconds, rest += 1'000'000;
                return plist_new_date(static_cast<std::int32_t>(seconds), static_cast<std::int32_t>(rest));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
            } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
                plist_t array = plist_new_array();
                // Each appended child becomes owned by the new container.
                for (const auto& item : v) plist_array_append_item(array, toNode(item));
                return array;
            } else {
                plist_t dictionary = plist_new_dict();
                for (const auto& [key, item] : v) plist_dict_set_item(dictionary, key.c_str(), toNode(item));
                return dictionary;
            }
        },
        value.value);
}

} // namespace

std::optional<PlistValue> parse(std::span<const std::uint8_t> bytes) {
    // Empty input and input beyond libplist's 32-bit length are refused before parsing; a parse
    // failure leaves root null.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    // Owns the parsed tree so it is freed once fromNode has copied it out.
    Node owner(root);
    return fromNode(root);
}

std::string xml(const PlistValue& value) {
    Node root(toNode(value));
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &text, &length);
    // A failed conversion leaves text null and yields an empty string.
    std::string out(text ? text : "", text ? length : 0);
    plist_to_xml_free(text);
    return out;
}

Bytes binary(const PlistValue& value) {
    Node root(toNode(value));
    char* data = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &data, &length);
    // A null output gives empty bytes; the buffer goes back through libplist's own free call.
    Bytes out(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + (data ? length : 0));
    plist_to_bin_free(data);
    return out;
}

} // namespace tervanquil::PropertyList
