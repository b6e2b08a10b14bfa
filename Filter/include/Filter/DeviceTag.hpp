#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// The short text that names this machine at the start of every unlock
// request code: 8 upper-case hexadecimal characters, or "UNKNOWN0".
//
// It is derived from the machine identity with a hash keyed for this
// application alone, never the identity itself: the machine id is meant to
// stay on the machine, and a request code is read out to a helpdesk.
std::string deviceTag(std::optional<std::string_view> machineID);

// The tag of this machine, from /etc/machine-id (32 hexadecimal characters
// and a line feed); "UNKNOWN0" when that file is missing or not a machine id.
std::string hardwareTag(const std::filesystem::path& machineIDFile = "/etc/machine-id");

} // namespace tervanquil
