#pragma once

#include "OrvCore/AppIdentity.hpp"

namespace tervanquil::Identity {

// The application's identity: "Tervanquil", its bundle identifier and team.
// Development mode is switched by TERVANQUIL_DEV=1.
const orv::AppIdentity& app();

} // namespace tervanquil::Identity
