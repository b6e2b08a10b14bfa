/*
 * Builds loggers for the filter's subsystem and writes audit events through one of them. Each
 * event level maps to a log type, and a sensitive destination is hidden unless the event marks it
 * public.
 */
#include "Filter/FilterLog.hpp"

namespace tervanquil {

std::shared_ptr<orv::UnifiedLogger> FilterLog::logger(std::string_view category, orv::UnifiedLogBackend& backend) {
    return backend.makeLogger(std::string(subsystem), std::string(category));
}

AuditLog::AuditLog(std::shared_ptr<orv::UnifiedLogger> logger) : logger_(std::move(logger)) {}

orv::UnifiedLogType AuditLog::type(AuditEvent::Level level) {
    switch (level) {
        case AuditEvent::Level::info: return orv::UnifiedLogType::info;
        case AuditEvent::Level::notice: return orv::UnifiedLogType::defaultType;
        case AuditEvent::Level::warning: return orv::UnifiedLogType::error;
    }
    return orv::UnifiedLogType::defaultType;
}

std::string AuditLog::line(const AuditEvent& event) {
    if (!event.sensitive) return event.message;
    // For example, message "blocked" with a sensitive, non-public "example.org" gives "blocked
    // to=<private>".
    return event.message + " to=" + (event.sensitiveIsPublic ? *event.sensitive : std::string("<private>"));
}

void AuditLog::operator()(const AuditEvent& event) const {
    auto level = type(event.level);
    // The line is only built when the logger would keep this type.
    if (!logger_->isEnabled(level)) return;
    logger_->write(level, line(event));
}

} // namespace tervanquil
