#include "TervanquilCore/Model/IPAddress.hpp"

#include <arpa/inet.h>

#include <string>

namespace tervanquil {

std::optional<std::vector<std::uint8_t>> addressBytes(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL must not cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string terminated(text);
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET, terminated.c_str(), buffer) == 1) return std::vector<std::uint8_t>(buffer, buffer + 4);
    if (inet_pton(AF_INET6, terminated.c_str(), buffer) == 1) return std::vector<std::uint8_t>(buffer, buffer + 16);
    return std::nullopt;
}

} // namespace tervanquil
