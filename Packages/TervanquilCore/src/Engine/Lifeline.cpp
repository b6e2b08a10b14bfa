/*
 * Decides whether a flow comes from one of a few Apple system services: the process must be
 * Apple-signed and its signing identifier exactly in a set built on first use.
 */
#include "TervanquilCore/Engine/Lifeline.hpp"

namespace tervanquil::Lifeline {

const std::set<std::string, std::less<>>& signingIDs() {
    static const std::set<std::string, std::less<>> ids{
        "com.apple.mdmclient", "com.apple.apsd", "com.apple.trustd", "com.apple.mDNSResponder",
        "com.apple.cloudconfigurationd",
    };
    return ids;
}

bool covers(const Flow& flow) {
    const auto& process = flow.process;
    return process.isApple && process.signingID && signingIDs().contains(*process.signingID);
}

} // namespace tervanquil::Lifeline
