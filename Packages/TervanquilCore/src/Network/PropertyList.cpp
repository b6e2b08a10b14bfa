#include "TervanquilCore/Network/PropertyList.hpp"

#include <plist/plist.h>
#include <sodium.h>

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace tervanquil {

namespace {

// Deeper nesting than this is no configuration anyone wrote; refusing it keeps
// our own recursion bounded, and libplist's: the walks below refuse it before
// libplist reads a thing.
constexpr int kMaxDepth = 256;

struct Unusable {
    const char* why;
};

constexpr const char* kNotAPropertyList = "it is not a property list";
constexpr const char* kTooDeep = "its containers nest too deeply";
constexpr const char* kTooShared = "its containers are referred to more often than it can hold";
constexpr const char* kNulInText = "a text in it holds a NUL character";
constexpr const char* kUnknownKind = "it holds a value of an unknown kind";
constexpr const char* kNotANumber = "an integer or real in it is not written as a number";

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

// libplist reads a binary list's containers by recursion, one call a level,
// and looks back over every level above each value it reads: a list nested
// 100,000 deep takes it a minute and then more stack than there is. It also
// reads a container again at every reference to it, so arrays that each
// hold the next one twice make a few hundred bytes read as more values than
// any memory holds. The tree is walked here first as libplist would read it,
// from the top object down every reference, with a stack of its own no
// deeper than convert() follows, counting the values libplist would build.
// Without shared containers each value but the top one stands for a
// reference of at least one byte; a list that would build more values than
// it has bytes shares them over and over and is refused. So the walk ends
// in time linear in the list's size, whatever it holds; a reference loop
// ends at the depth limit.
const char* binaryTreeProblem(std::span<const std::uint8_t> bytes, std::size_t offsetSize, std::uint64_t objectCount,
                              std::uint64_t tableOffset) {
    constexpr std::size_t trailerSize = 32;
    const auto trailer = bytes.last(trailerSize);
    const std::size_t refSize = trailer[7];
    const std::uint64_t top = bigEndian(trailer.subspan(16, 8));
    const std::size_t body = bytes.size() - trailerSize;
    if (refSize < 1 || refSize > 8 || top >= objectCount) return kNotAPropertyList;

    // An open container: where its next reference is, and how many are left.
    struct Open {
        std::uint64_t next;
        std::uint64_t left;
    };
    std::vector<Open> open;
    open.reserve(kMaxDepth + 1);
    std::uint64_t values = 0;
    std::uint64_t index = top;
    for (;;) {
        // `index` is a value at the depth of the containers open above it.
        if (++values > bytes.size()) return kTooShared;
        if (open.size() > static_cast<std::size_t>(kMaxDepth)) return kTooDeep;
        const std::uint64_t offset = bigEndian(bytes.subspan(tableOffset + index * offsetSize, offsetSize));
        const std::uint8_t marker = bytes[offset];
        const unsigned kind = marker >> 4;
        if (kind == 0xA || kind == 0xC || kind == 0xD) { // array, set, dictionary
            std::uint64_t count = marker & 0xF;
            std::uint64_t start = offset + 1;
            if (count == 0xF) {
                if (start >= body || (bytes[start] & 0xF0) != 0x10 || (bytes[start] & 0x0F) > 3) {
                    return kNotAPropertyList;
                }
                const std::size_t width = std::size_t{1} << (bytes[start] & 0x0F);
                if (width > body - start - 1) return kNotAPropertyList;
                count = bigEndian(bytes.subspan(start + 1, width));
                start += 1 + width;
            }
            // A dictionary's keys, then its values.
            const std::uint64_t refs = kind == 0xD ? 2 : 1;
            if (start > body || count > (body - start) / refSize / refs) return kNotAPropertyList;
            if (count > 0) open.push_back({start, count * refs});
        }
        while (!open.empty() && open.back().left == 0) open.pop_back();
        if (open.empty()) return nullptr;
        Open& container = open.back();
        index = bigEndian(bytes.subspan(container.next, refSize));
        if (index >= objectCount) return kNotAPropertyList;
        container.next += refSize;
        --container.left;
    }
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
    return binaryTreeProblem(bytes, offsetSize, objectCount, tableOffset);
}

// An XML list's numbers as this reader takes them: each <integer> and <real>
// element, however its tags are spelt, read here from its text, and the
// document as libplist is then to read it, with each such element in its
// place an integer that only stands for the number (`first` + its position
// in `values`). libplist never reads a number's text itself: it takes junk
// ("abc", "1,000", an empty element) for 0 or for the digits before it, and
// a number beyond 64 bits for an unrelated one, and so 1 day of retention
// deleted a history. `first` comes from a hash of the document, which no
// document can hold in advance: an integer element this walk did not see
// and libplist did would stand for no number here, and the list is refused
// rather than read with it.
struct XMLNumbers {
    std::string document;
    std::uint64_t first = 0;
    std::vector<PlistValue> values;
};

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmedXMLSpace(std::string_view text) {
    while (!text.empty() && isXMLSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXMLSpace(text.back())) text.remove_suffix(1);
    return text;
}

double cReal(const std::string& text) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text.c_str(), nullptr, c);
}

// A real that no double holds (400 digits, 1e999) keeps its text, so a
// warning can name the number that was written rather than "inf".
PlistValue realAsWritten(double value, std::string_view text) {
    PlistValue number(value);
    if (!std::isfinite(value)) number.written = std::string(text);
    return number;
}

// The format's own integer: an optional sign, then decimal digits, or "0x"
// and hexadecimal digits. Nothing for any other text.
std::optional<PlistValue> integerText(std::string_view text) {
    const std::string_view written = text;
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    const auto digit = [base](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.empty()) return std::nullopt;
    unsigned __int128 magnitude = 0;
    bool beyond = false; // beyond 2^64, where no 64-bit integer lies
    for (const char c : text) {
        const int value = digit(c);
        if (value < 0) return std::nullopt;
        if (!beyond) magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(value);
        beyond = beyond || magnitude > std::numeric_limits<std::uint64_t>::max();
    }
    constexpr unsigned __int128 two63 = static_cast<unsigned __int128>(1) << 63;
    if (!beyond && negative && magnitude <= two63) {
        return PlistValue(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
    }
    if (!beyond && !negative) {
        if (magnitude < two63) return PlistValue(static_cast<std::int64_t>(magnitude));
        return PlistValue(PlistUnsigned{static_cast<std::uint64_t>(magnitude)});
    }
    // strtod reads the hexadecimal form too.
    return realAsWritten(realBeyond64Bits(cReal(std::string(written))), written);
}

// The format's own real: the decimal syntax of C (a sign, digits with a
// point, an exponent) or the words for infinity and not-a-number that
// writers use ("+infinity", "nan"). Nothing for any other text.
std::optional<PlistValue> realText(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    std::string lower(rest);
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const bool word = lower == "inf" || lower == "infinity" || lower == "nan";
    if (!word) {
        const auto digits = [&rest] {
            const auto end = std::min(rest.find_first_not_of("0123456789"), rest.size());
            rest.remove_prefix(end);
            return end;
        };
        std::size_t count = digits();
        if (!rest.empty() && rest.front() == '.') {
            rest.remove_prefix(1);
            count += digits();
        }
        if (count == 0) return std::nullopt;
        if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
            rest.remove_prefix(1);
            if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
            if (digits() == 0) return std::nullopt;
        }
        if (!rest.empty()) return std::nullopt;
    }
    return realAsWritten(cReal(std::string(text)), text);
}

// Walks the document as an XML reader does, to each number element: comments,
// CDATA sections and processing instructions are passed over whole, a tag or
// declaration runs to its ">" past quoted values (and the brackets of a
// document type's internal subset). A number's text must be character data
// alone, with white space around it at most: markup or an entity inside the
// digits, an empty element or one of no number make the list unreadable, and
// so does markup that does not end.
std::optional<XMLNumbers> xmlNumbers(std::string_view xml, const char*& why) {
    const auto refuse = [&why](const char* reason) -> std::optional<XMLNumbers> {
        why = reason;
        return std::nullopt;
    };
    XMLNumbers out;
    unsigned char hash[8];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(xml.data()), xml.size(), nullptr, 0);
    for (const unsigned char byte : hash) out.first = out.first << 8 | byte;

    std::size_t copied = 0, at = 0;
    int depth = 0; // elements open
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        std::string_view opener, closer;
        if (rest.starts_with("<!--")) opener = "<!--", closer = "-->";
        else if (rest.starts_with("<![CDATA[")) opener = "<![CDATA[", closer = "]]>";
        else if (rest.starts_with("<?")) opener = "<?", closer = "?>";
        if (!opener.empty()) {
            const auto found = xml.find(closer, at + opener.size());
            if (found == std::string_view::npos) return refuse(kNotAPropertyList);
            at = found + closer.size();
            continue;
        }
        const bool declaration = rest.starts_with("<!");
        std::size_t end = at + 1;
        char quote = 0;
        int brackets = 0;
        for (; end < xml.size(); ++end) {
            const char c = xml[end];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (declaration && (c == '[' || c == ']')) {
                brackets += c == '[' ? 1 : brackets > 0 ? -1 : 0;
            } else if (brackets == 0 && c == '<') {
                return refuse(kNotAPropertyList);
            } else if (brackets == 0 && c == '>') {
                break;
            }
        }
        if (end >= xml.size()) return refuse(kNotAPropertyList);
        const std::size_t elementStart = at;
        const std::string_view tag = xml.substr(at + 1, end - at - 1);
        at = end + 1;
        const std::string_view name = tag.substr(0, std::min(tag.find_first_of(" \t\r\n/"), tag.size()));
        if (name != "integer" && name != "real") {
            // libplist reads and frees XML by recursion too, once per
            // element: no deeper than the <plist> element, the containers
            // convert() follows and a value in the innermost.
            if (!declaration && !tag.empty() && tag.front() == '/') {
                if (depth > 0) --depth;
            } else if (!declaration && !tag.empty() && tag.back() != '/' && ++depth > kMaxDepth + 2) {
                return refuse(kTooDeep);
            }
            continue;
        }
        if (tag.back() == '/') return refuse(kNotANumber);

        const auto textEnd = xml.find('<', at);
        if (textEnd == std::string_view::npos) return refuse(kNotAPropertyList);
        // Its end tag: "</", the name, white space at most, ">".
        const std::string_view endTag = xml.substr(textEnd);
        std::size_t closing = 2 + name.size();
        if (!endTag.starts_with("</") || endTag.substr(2, name.size()) != name) return refuse(kNotANumber);
        while (closing < endTag.size() && isXMLSpace(endTag[closing])) ++closing;
        if (closing >= endTag.size() || endTag[closing] != '>') return refuse(kNotANumber);

        const std::string_view text = trimmedXMLSpace(xml.substr(at, textEnd - at));
        auto value = name == "integer" ? integerText(text) : realText(text);
        if (!value) return refuse(kNotANumber);
        out.document.append(xml.substr(copied, elementStart - copied));
        out.document += "<integer>" + std::to_string(out.first + out.values.size()) + "</integer>";
        out.values.push_back(std::move(*value));
        at = copied = textEnd + closing + 1;
    }
    out.document.append(xml.substr(copied));
    return out;
}

// `numbers`: those of an XML list, which its integers stand for.
PlistValue convert(plist_t node, int depth, const XMLNumbers* numbers) {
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
        if (numbers) {
            const std::uint64_t position = number - numbers->first;
            if (position >= numbers->values.size()) throw Unusable{kNotANumber};
            return numbers->values[position];
        }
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
        if (numbers) throw Unusable{kNotANumber};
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
        // Through the iterator: libplist finds an item by its index by
        // counting from the first, and long arrays took minutes so.
        PlistArray array;
        array.reserve(plist_array_get_size(node));
        plist_array_iter iter = nullptr;
        plist_array_new_iter(node, &iter);
        std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, &std::free);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, iter, &item);
            if (!item) break;
            array.push_back(convert(item, depth + 1, numbers));
        }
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
            dictionary.insert_or_assign(key ? std::string(key) : std::string(), convert(item, depth + 1, numbers));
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
    std::optional<XMLNumbers> numbers;
    if (bytes.size() >= binaryMagic.size() &&
        std::equal(binaryMagic.begin(), binaryMagic.end(), bytes.begin())) {
        if (const char* problem = binaryProblem(bytes, mended)) return refuse(problem);
        if (!mended.empty()) bytes = mended;
    } else if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
        // XML has no NUL; libplist would cut the text there without a word.
        return refuse(kNulInText);
    } else {
        const char* problem = nullptr;
        numbers = xmlNumbers(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), problem);
        if (!numbers) return refuse(problem);
        bytes = std::span(reinterpret_cast<const std::uint8_t*>(numbers->document.data()), numbers->document.size());
        if (bytes.size() > std::numeric_limits<uint32_t>::max()) return refuse(kNotAPropertyList);
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return refuse(kNotAPropertyList);
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    try {
        return convert(root, 0, numbers ? &*numbers : nullptr);
    } catch (const Unusable& unusable) {
        return refuse(unusable.why);
    }
}

} // namespace tervanquil
