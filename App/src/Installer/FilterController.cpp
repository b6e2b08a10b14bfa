#include "TervanquilApp/Installer/FilterController.hpp"

#include <utility>

#include <QPointer>

#include "TervanquilApp/Installer/FilterService.hpp"

namespace tervanquil {

// Requests run one after the other: a removal asked for while an activation
// is under way would otherwise stop the service before the activation
// starts it again, leaving it running but disabled. Each request's
// callbacks carry its own kind, so it is reported as what it was.

FilterController::FilterController(FilterService& service, QObject* parent)
    : QObject(parent), service_(service), status_(QStringLiteral("Not installed")) {
    // A change while a request runs is that request's to report (a failure's
    // text must not give way to the state it left); one made while nothing
    // runs, by systemctl, another user or the service failing, shows now.
    service_.followUnit([this, self = QPointer(this)] {
        if (self && !running_ && queued_.empty()) refresh();
    });
}

bool FilterController::explainUnavailable() {
    const auto why = service_.unavailable();
    if (why) setStatus(*why);
    return why.has_value();
}

void FilterController::activate() {
    if (explainUnavailable()) return;
    setStatus(QStringLiteral("Requesting activation…"));
    submit([this] { authorise([this, self = QPointer(this)] {
        service_.enableUnit([this, self](std::optional<QString> error) {
            if (!self) return;
            if (error) return failed(*error);
            setStatus(QStringLiteral("Filter service enabled"));
            enableFilter();
        });
    }); });
}

void FilterController::deactivate() {
    if (explainUnavailable()) return;
    setStatus(QStringLiteral("Requesting removal…"));
    submit([this] { authorise([this, self = QPointer(this)] {
        // Stopped first, so the filter's rules are out before the unit goes.
        service_.stopUnit([this, self](std::optional<QString> error) {
            if (!self) return;
            if (error) return failed(*error);
            service_.disableUnit([this, self](std::optional<QString> error) {
                if (!self) return;
                if (error) return failed(*error);
                setStatus(QStringLiteral("Filter service removed"));
                setActive(false);
                showStateAndEnd();
            });
        });
    }); });
}

void FilterController::refresh() {
    if (explainUnavailable()) return;
    submit([this] { showStateAndEnd(); });
}

void FilterController::showStateAndEnd() {
    service_.readUnit([this, self = QPointer(this)](std::optional<QString> error, FilterService::UnitState state) {
        if (!self) return;
        // Unreadable is unknown, never "Not installed".
        setStatus(error ? QStringLiteral("State unknown: ") + *error : describe(state));
        requestEnded();
    });
}

QString FilterController::describe(const FilterService::UnitState& state) {
    const QString& active = state.activeState;
    if (state.loadState == QStringLiteral("not-found")) return QStringLiteral("Not installed");
    if (active == QStringLiteral("active") || active == QStringLiteral("reloading"))
        return QStringLiteral("Installed and running");
    if (active == QStringLiteral("activating")) return QStringLiteral("Starting…");
    if (active == QStringLiteral("deactivating")) return QStringLiteral("Stopping…");
    if (active == QStringLiteral("failed")) return QStringLiteral("Installed, stopped after a failure");
    if (state.unitFileState.startsWith(QStringLiteral("enabled")))
        return QStringLiteral("Installed and enabled, not running");
    return QStringLiteral("Installed, not enabled");
}

void FilterController::submit(std::function<void()> request) {
    queued_.push_back(std::move(request));
    if (!running_) runNext();
}

void FilterController::runNext() {
    if (queued_.empty()) return;
    running_ = true;
    auto request = std::move(queued_.front());
    queued_.pop_front();
    request();
}

void FilterController::requestEnded() {
    running_ = false;
    runNext();
}

void FilterController::authorise(std::function<void()> then) {
    service_.checkApproval([this, self = QPointer(this), then = std::move(then)](bool needsApproval) mutable {
        if (!self) return;
        if (!needsApproval) return then();
        setStatus(QStringLiteral("Waiting for approval in the administrator password prompt"));
        service_.requestApproval([this, self, then = std::move(then)](std::optional<QString> error) {
            if (!self) return;
            if (error) return failed(*error);
            then();
        });
    });
}

void FilterController::enableFilter() {
    service_.readUnit([this, self = QPointer(this)](std::optional<QString> error, FilterService::UnitState state) {
        if (!self) return;
        if (error) {
            setStatus(QStringLiteral("Load failed: ") + *error);
            return requestEnded();
        }
        // A running filter of the installed build keeps running: restarting
        // it would drop its held flows for nothing.
        service_.startUnit(state.running && state.runningBuildIsOutdated,
                           [this, self](std::optional<QString> error) {
                               if (!self) return;
                               if (error) {
                                   setStatus(QStringLiteral("Start failed: ") + *error);
                                   return requestEnded();
                               }
                               setStatus(QStringLiteral("Network filter enabled"));
                               setActive(true);
                               if (onActive) onActive();
                               showStateAndEnd();
                           });
    });
}

void FilterController::failed(const QString& error) {
    setStatus(QStringLiteral("Failed: ") + error);
    requestEnded();
}

void FilterController::setStatus(const QString& status) {
    if (status == status_) return;
    status_ = status;
    Q_EMIT statusChanged(status_);
}

void FilterController::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    Q_EMIT activeChanged(active_);
}

} // namespace tervanquil
