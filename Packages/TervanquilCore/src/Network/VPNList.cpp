/*
 * Reads a listing of VPN services line by line. A line is kept only when it has a parenthesised
 * state followed by a 36-character identifier, an identifier, and a quoted name; a bracketed kind
 * at the end of the line is optional.
 */
#include "TervanquilCore/Network/VPNList.hpp"

#include "TervanquilCore/Model/Destination.hpp"
#include "TextScan.hpp"

namespace tervanquil {

bool VPNService::isConnected() const { return lowercased(state) == "connected"; }

std::vector<VPNService> VPNList::parse(std::string_view text) {
    static const textscan::Pattern statePattern(R"(\(([A-Za-z ]+)\)\s+[0-9A-Fa-f-]{36})");
    static const textscan::Pattern idPattern(R"(([0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27}))");
    // The match is greedy, so the name runs from the first to the last double quote on the line.
    static const textscan::Pattern namePattern(R"re("(.*)")re");
    static const textscan::Pattern kindPattern(R"(\[([^\]]*)\]\s*$)");

    std::vector<VPNService> result;
    for (auto line : textscan::split(text, '\n')) {
        const auto state = statePattern.firstMatch(line);
        if (!state) continue;
        const auto id = idPattern.firstMatch(line);
        if (!id) continue;
        const auto name = namePattern.firstMatch(line);
        if (!name) continue;
        const auto kind = kindPattern.firstMatch(line);

        VPNService service;
        // The captures hold only ASCII letters, digits and dashes or spaces.
        service.id = textscan::asciiUppercased((*id)[1]);
        service.name = (*name)[1];
        service.state = (*state)[1];
        service.kind = kind ? (*kind)[1] : std::string();
        // A leading asterisk on the line marks the service as enabled.
        service.enabled = line.starts_with('*');
        result.push_back(std::move(service));
    }
    return result;
}

} // namespace tervanquil
