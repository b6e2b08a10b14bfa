#pragma once

#include <sys/types.h>

#include <optional>

// Who may take the filter's questions and block notices: the user sitting
// at the machine. A question lets its answerer allow a connection for every
// user of the machine, so a user logged in from elsewhere, or a service
// account, must not be the one asked.
namespace tervanquil::ActiveSession {

// The user of the active session on seat0 (the local screen and keyboard),
// as systemd-logind tells it; absent when nobody is at the machine or there
// is no logind.
std::optional<uid_t> localUser();

// Root may always register. In development mode the daemon runs as the
// developer, and only its own user may; otherwise only the active local
// session's user may.
bool mayRegister(uid_t caller, bool devMode, uid_t ownUid, std::optional<uid_t> localUser);

} // namespace tervanquil::ActiveSession
