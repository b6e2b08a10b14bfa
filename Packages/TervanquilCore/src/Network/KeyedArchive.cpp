/*
 * Flattens a keyed archive, a property list whose `$top` dictionary points by reference into an
 * `$objects` table, into one plain dictionary that holds the values themselves. `resolveTop`
 * checks the archive's shape and resolves each top entry in turn. `Archive` does the work:
 * `follow` turns references into table entries, and `resolveObject` rebuilds arrays, keyed
 * dictionaries and strings. Chain depth, cycles and a value budget bound the work. The budget
 * counter lives in `Archive` and is shared by every top entry, so exceeding it anywhere discards
 * the whole result.
 */
#include "TervanquilCore/Network/KeyedArchive.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tervanquil::KeyedArchive {

namespace {

// One chain of references is followed at most this many objects deep.
constexpr std::size_t kMaxChain = 10;

// Thrown from deep inside the recursion once the value budget runs out; only `resolveTop` catches
// it, and it then returns nothing rather than a partial dictionary.
struct OverBudget {};

// What a value says about the object table: not a reference at all, or a
// reference to an index that may still be out of range.
struct Reference {
    bool isReference = false;
    std::int64_t index = -1;
};

// Holds only a reference to the caller's object table, so it must not outlive that table, plus one
// counter that spans every top entry it is used for.
class Archive {
public:
    explicit Archive(const PlistArray& objects) : objects_(objects) {}

    // A reference comes in two forms: a UID value, or a dictionary carrying an integer "CF$UID"
    // member, whatever else it holds. A negative CF$UID stays negative, and `valid` then rejects
    // it.
    Reference uid(const PlistValue& value) const {
        if (const auto* uid = value.get<PlistUID>()) {
            // A UID above the int64 range is still reported as a reference, so it resolves to
            // nothing instead of being copied as a plain value.
            if (uid->number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {true, -1};
            return {true, static_cast<std::int64_t>(uid->number)};
        }
        if (const auto* dictionary = value.get<PlistDictionary>()) {
            if (const auto* number = plistValue<std::int64_t>(*dictionary, "CF$UID")) return {true, *number};
        }
        return {};
    }

    bool valid(std::int64_t index) const {
        return index >= 0 && static_cast<std::uint64_t>(index) < objects_.size();
    }

    // Every call counts against the budget, including calls for plain values. The text "$null"
    // becomes nothing, so its containers drop it. Numbers, data, dates and other scalars come back
    // unchanged.
    std::optional<PlistValue> resolveObject(const PlistValue& value, std::vector<std::size_t>& path) {
        if (++resolved_ > kValueBudget) throw OverBudget{};

        if (const auto* text = value.get<std::string>()) {
            if (*text == "$null") return std::nullopt;
            return value;
        }
        if (const auto* array = value.get<PlistArray>()) return resolveArray(*array, path);
        if (const auto* dictionary = value.get<PlistDictionary>()) {
            if (dictionary->contains("$class")) {
                const auto* keys = plistValue<PlistArray>(*dictionary, "NS.keys");
                const auto* objects = plistValue<PlistArray>(*dictionary, "NS.objects");
                if (keys && objects) {
                    PlistDictionary result;
                    // Keys and objects are paired by position up to the shorter list: 3 keys and 2
                    // objects give at most 2 members.
                    const std::size_t count = std::min(keys->size(), objects->size());
                    for (std::size_t i = 0; i < count; ++i) {
                        auto key = follow((*keys)[i], path);
                        if (!key || !key->is<std::string>()) continue;
                        auto object = follow((*objects)[i], path);
                        if (!object) continue;
                        // When two keys resolve to the same text, the later pair wins.
                        result.insert_or_assign(*key->get<std::string>(), std::move(*object));
                    }
                    return PlistValue(std::move(result));
                }
                // A `$class` dictionary with none of these members falls through and is copied
                // like any other dictionary.
                if (objects) return resolveArray(*objects, path);
                if (const auto* text = plistValue<std::string>(*dictionary, "NS.string")) return PlistValue(*text);
            }
            PlistDictionary result;
            for (const auto& [key, element] : *dictionary) {
                // The class marker is dropped; every other member is followed, and members that
                // resolve to nothing are left out.
                if (key == "$class") continue;
                if (auto resolvedElement = follow(element, path)) result.emplace(key, std::move(*resolvedElement));
            }
            return PlistValue(std::move(result));
        }
        return value;
    }

    // Follows a reference met inside an object; any other value is resolved
    // in place. A reference back into its own chain, or one past the chain
    // limit, resolves to nothing, so every archive terminates.
    std::optional<PlistValue> follow(const PlistValue& value, std::vector<std::size_t>& path) {
        const Reference reference = uid(value);
        if (!reference.isReference) return resolveObject(value, path);
        // The path already holds the indices of the chain, so with 10 in it an 11th reference
        // yields nothing.
        if (!valid(reference.index) || path.size() >= kMaxChain) return std::nullopt;
        const auto index = static_cast<std::size_t>(reference.index);
        // Only the current chain is checked, so one object reached from two sibling branches is
        // resolved twice, each time against the budget.
        if (std::find(path.begin(), path.end(), index) != path.end()) return std::nullopt;
        path.push_back(index);
        auto result = resolveObject(objects_[index], path);
        // Popped so that siblings may reach the same object again.
        path.pop_back();
        return result;
    }

private:
    // Elements that resolve to nothing are left out, so the indices of later elements shift down.
    PlistValue resolveArray(const PlistArray& array, std::vector<std::size_t>& path) {
        PlistArray result;
        for (const auto& element : array) {
            if (auto resolvedElement = follow(element, path)) result.push_back(std::move(*resolvedElement));
        }
        return PlistValue(std::move(result));
    }

    const PlistArray& objects_;
    // Counts `resolveObject` calls over the whole archive, not per top entry.
    std::size_t resolved_ = 0;
};

} // namespace

// Requires a root dictionary with an `$objects` array and a `$top` dictionary. A top entry whose
// reference is out of range is skipped, while a top value that is not a reference is resolved in
// place.
std::optional<PlistDictionary> resolveTop(const PlistValue& root) {
    const auto* dictionary = root.get<PlistDictionary>();
    if (!dictionary) return std::nullopt;
    const auto* objects = plistValue<PlistArray>(*dictionary, "$objects");
    const auto* top = plistValue<PlistDictionary>(*dictionary, "$top");
    if (!objects || !top) return std::nullopt;

    Archive archive(*objects);
    PlistDictionary result;
    try {
        for (const auto& [key, value] : *top) {
            // Each top entry starts with an empty chain.
            std::vector<std::size_t> path;
            std::optional<PlistValue> resolvedValue;
            const Reference reference = archive.uid(value);
            if (reference.isReference) {
                if (!archive.valid(reference.index)) continue;
                // The top object enters the path itself, so a reference back to it is caught as a
                // cycle and it counts toward the chain limit.
                path.push_back(static_cast<std::size_t>(reference.index));
                resolvedValue = archive.resolveObject((*objects)[path.front()], path);
            } else {
                resolvedValue = archive.resolveObject(value, path);
            }
            if (resolvedValue) result.emplace(key, std::move(*resolvedValue));
        }
    } catch (const OverBudget&) {
        return std::nullopt;
    }
    return result;
}

// Bytes that do not parse give nothing, just like an archive of the wrong shape.
std::optional<PlistDictionary> resolveTop(std::span<const std::uint8_t> bytes) {
    auto root = parsePropertyList(bytes);
    if (!root) return std::nullopt;
    return resolveTop(*root);
}

} // namespace tervanquil::KeyedArchive
