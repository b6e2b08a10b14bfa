#include "TervanquilCore/Network/PropertyList.hpp"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tervanquil {

namespace {

// Deeper nesting than this is no configuration anyone wrote; refusing it keeps
// our own recursion bounded.
constexpr int kMaxDepth = 256;

struct Unusable {};

PlistValue convert(plist_t node, int depth) {
    if (depth > kMaxDepth) throw Unusable{};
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
        throw Unusable{};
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
            double whole = std::floor(date.secondsSince2001);
            return plist_new_date(static_cast<int32_t>(whole),
                                  static_cast<int32_t>(std::lround((date.secondsSince2001 - whole) * 1e6)));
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

std::optional<PlistValue> parsePropertyList(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    try {
        return convert(root, 0);
    } catch (const Unusable&) {
        return std::nullopt;
    }
}

} // namespace tervanquil
