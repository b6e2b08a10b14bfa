#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <optional>
#include <string>
#include <utility>

namespace tervanquil {

// One line of the administrator's audit trail. The destination is kept
// apart from the message so the log can hide it.
struct AuditEvent {
    enum class Level { info, notice, warning };

    Level level = Level::info;
    std::string message;
    std::optional<std::string> sensitive;
    bool sensitiveIsPublic = false;

    AuditEvent() = default;
    AuditEvent(Level level, std::string message, std::optional<std::string> sensitive = std::nullopt,
               bool sensitiveIsPublic = false)
        : level(level), message(std::move(message)), sensitive(std::move(sensitive)),
          sensitiveIsPublic(sensitiveIsPublic) {}

    bool operator==(const AuditEvent&) const = default;
};

// Which connection decisions get an audit line (profile key LogDecisions).
enum class LogDecisions { off, denied, all };

template <>
struct RawValues<LogDecisions> {
    static constexpr std::array<std::pair<LogDecisions, std::string_view>, 3> table{{
        {LogDecisions::off, "off"},
        {LogDecisions::denied, "denied"},
        {LogDecisions::all, "all"},
    }};
};

} // namespace tervanquil
