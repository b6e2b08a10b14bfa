#pragma once

#include <string>

namespace orv::ServiceManager {

// Tells the service manager that started this process (systemd, for a unit
// of Type=notify, through $NOTIFY_SOCKET) how the service stands, as
// "KEY=value" lines: "READY=1" once it does its work, "STOPPING=1" when it
// begins to stop. Whether a message was sent; nothing happens, and false
// comes back, for a process that no service manager waits for.
bool notify(const std::string& state);

} // namespace orv::ServiceManager
