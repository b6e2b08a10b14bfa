#include "OrvCore/UTF8.hpp"

#include <cstddef>

namespace orv {
namespace {

// The length of the well-formed prefix of the sequence starting at `i`
// (0 when the lead byte itself is invalid), and whether it is complete.
std::size_t wellFormedPrefix(std::string_view s, std::size_t i, bool& complete) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    complete = false;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
        complete = true;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    std::size_t k = 1;
    for (; k < length && i + k < s.size(); ++k) {
        unsigned char next = byte(i + k);
        unsigned char lo = k == 1 ? low : 0x80;
        unsigned char hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) return k;
    }
    complete = k == length;
    return k;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Most text is ASCII: a byte below 0x80 is a whole character.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        bool complete;
        std::size_t length = wellFormedPrefix(bytes, i, complete);
        if (!complete) return false;
        i += length;
    }
    return true;
}

std::string repairUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool complete;
        std::size_t length = wellFormedPrefix(bytes, i, complete);
        if (complete) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += length == 0 ? 1 : length;
        }
    }
    return out;
}

}  // namespace orv
