/*
 * Holds a destination as an optional host, address and port, and converts it to and from a JSON
 * object with one optional key per member. The constructor lowercases both texts and also strips
 * trailing dots from the host. fromJson stores the decoded strings as read, without that
 * normalizing.
 */
#include "TervanquilCore/Model/Destination.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tervanquil {

// ASCII-only text is lowercased byte by byte. Any byte at or above 0x80 sends the whole text
// through ICU's root-locale lowercasing on UTF-8, whose result may differ in byte length from the
// input.
std::string lowercased(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Lowercases first, then drops every trailing dot: "Example.COM.." becomes "example.com", and text
// made only of dots becomes empty.
std::string Destination::normalize(std::string_view text) {
    std::string out = lowercased(text);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

Destination::Destination(std::optional<std::string> host, std::optional<std::string> address,
                         std::optional<std::int64_t> port)
    : host(host ? std::optional<std::string>(normalize(*host)) : std::nullopt),
      address(address ? std::optional<std::string>(lowercased(*address)) : std::nullopt), port(port) {}

// The host wins over the address and the port is never shown, so a destination with neither text
// reads "unknown" even when it has a port.
std::string Destination::displayName() const {
    if (host) return *host;
    if (address) return *address;
    return "unknown";
}

Json toJson(const Destination& destination) {
    Json json = Json::object();
    setOptional(json, "host", destination.host);
    setOptional(json, "address", destination.address);
    setOptional(json, "port", destination.port);
    return json;
}

void fromJson(const Json& json, Destination& out) {
    ObjectReader reader(json);
    out.host = reader.optional<std::string>("host");
    out.address = reader.optional<std::string>("address");
    out.port = reader.optional<std::int64_t>("port");
}

} // namespace tervanquil
