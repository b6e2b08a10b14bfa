#include "TervanquilCore/Model/Lifeline.hpp"

namespace tervanquil::Lifeline {

// A process's signing identifier here is the Debian package that owns its
// executable, so the lifeline names packages: whatever of these is installed
// keeps the machine resolvable, addressable, on time (certificates and unlock
// windows need a right clock) and able to fetch the update that lifts a block.
const std::set<std::string, std::less<>>& signingIDs() {
    static const std::set<std::string, std::less<>> ids{
        "systemd-resolved",  // the DNS resolver
        "network-manager",   // network configuration
        "isc-dhcp-client",   // DHCP leases
        "systemd",           // systemd-networkd
        "systemd-timesyncd", // time synchronisation
        "chrony",
        "ntpsec",
        "apt", // the package manager's download methods
    };
    return ids;
}

bool covers(const Flow& flow) {
    const auto& process = flow.process;
    return process.isApple && process.signingID && signingIDs().contains(*process.signingID);
}

} // namespace tervanquil::Lifeline
