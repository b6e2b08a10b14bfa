/*
 * Finds the user of seat0's active session and decides from it which callers may register.
 */
#include "Filter/ActiveSession.hpp"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace tervanquil {

std::optional<uid_t> ActiveSession::localUser() {
    uid_t uid = 0;
    // Session name not wanted: only its user.
    if (sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
    return uid;
}

// Root passes in any mode; without a local user, only root passes outside development mode.
bool ActiveSession::mayRegister(uid_t caller, bool devMode, uid_t ownUid, std::optional<uid_t> localUser) {
    if (caller == 0) return true;
    if (devMode) return caller == ownUid;
    return localUser && *localUser == caller;
}

} // namespace tervanquil
