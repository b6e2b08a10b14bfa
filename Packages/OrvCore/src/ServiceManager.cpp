#include "OrvCore/ServiceManager.hpp"

#include <systemd/sd-daemon.h>

namespace orv::ServiceManager {

bool notify(const std::string& state) {
    // The variable stays set: clearing it is not safe once threads run, and
    // the programs this process starts are no services of systemd's.
    return sd_notify(0, state.c_str()) > 0;
}

} // namespace orv::ServiceManager
