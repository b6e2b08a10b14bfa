#pragma once

#include <deque>
#include <functional>

#include <QObject>
#include <QString>

#include "TervanquilApp/Installer/FilterService.hpp"

namespace tervanquil {


// Installs and removes the filter the Linux way and keeps one status line
// for the windows that show it. "Activation" enables the packaged
// tervanquil-filter.service; enabling the network filter then starts it
// (its rules go in), restarting it only when the daemon running is older
// than the one installed. "Removal" stops the service (its rules come out)
// and disables it. Each change is approved by an administrator through
// polkit first. A request asked for while another runs waits for it. GUI
// thread only.
class FilterController : public QObject {
    Q_OBJECT
public:
    explicit FilterController(FilterService& service, QObject* parent = nullptr);

    const QString& status() const { return status_; }
    bool isActive() const { return active_; }

    // Run after the network filter was enabled; none by default.
    std::function<void()> onActive;

    void activate();
    void deactivate();
    // Reads the unit's state from systemd and shows it: at start-up (the
    // service may be installed but stopped), by itself after every request
    // that succeeded, and whenever the unit changes while no request runs
    // (a service stopped or started later, by anyone). A failure's text
    // stays until the next request or the unit's next change; a state that
    // cannot be read shows as unknown, with the reason.
    void refresh();

    // The status line for a unit's state.
    static QString describe(const FilterService::UnitState& state);

Q_SIGNALS:
    // Only when the text changes.
    void statusChanged(const QString& status);
    void activeChanged(bool active);

private:
    void setStatus(const QString& status);
    // Shows why no request can be made at all (no systemd): true then.
    bool explainUnavailable();
    void setActive(bool active);
    // Runs `then` once an administrator approved, after "Waiting for
    // approval…" where polkit will ask; reports a refusal as a failure.
    void authorise(std::function<void()> then);
    void enableFilter();
    void failed(const QString& error);
    void submit(std::function<void()> request);
    void runNext();
    void requestEnded();
    // Shows the unit's state, then ends the request.
    void showStateAndEnd();

    FilterService& service_;
    QString status_;
    bool active_ = false;
    bool running_ = false;
    std::deque<std::function<void()>> queued_;
};

} // namespace tervanquil
