#pragma once

#include <OrvCore/UnifiedLog.hpp>
#include <TervanquilCore/Engine/AuditEvent.hpp>

#include <memory>
#include <string>
#include <string_view>

// The filter's own lines in the system log (journald), apart from the
// utility log: the subsystem and categories an administrator filters by.
namespace tervanquil::FilterLog {

inline constexpr std::string_view subsystem = "com.kestrelmoor.tervanquil.filter";

inline constexpr std::string_view context = "context"; // start-up and upkeep
inline constexpr std::string_view flow = "flow";       // the flow source
inline constexpr std::string_view ipc = "ipc";         // the inter-process service
inline constexpr std::string_view audit = "audit";     // the administrator's audit trail

// A logger of the filter's subsystem in `category`.
std::shared_ptr<orv::UnifiedLogger> logger(std::string_view category,
                                           orv::UnifiedLogBackend& backend = *orv::journalOrStandardErrorBackend());

} // namespace tervanquil::FilterLog

namespace tervanquil {

// The coordinator's audit handler: one log line per event.
class AuditLog {
public:
    explicit AuditLog(std::shared_ptr<orv::UnifiedLogger> logger);

    // Written only when the log takes the event's level.
    void operator()(const AuditEvent& event) const;

    // info is logged as info, notice at the default level, warning as error.
    static orv::UnifiedLogType type(AuditEvent::Level level);

    // The message, then " to=" and the destination when there is one. The
    // destination is written as "<private>" unless the profile allows it in
    // clear (LogDestinations): the journal keeps no private parts, so it
    // must never receive them.
    static std::string line(const AuditEvent& event);

private:
    std::shared_ptr<orv::UnifiedLogger> logger_;
};

} // namespace tervanquil
