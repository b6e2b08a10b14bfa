#pragma once

#include <functional>
#include <optional>

#include <QString>

namespace tervanquil {

// What the installer needs from the system to switch the packaged filter
// service: systemd for the unit, polkit for the administrator's approval.
// Every operation answers once, on the GUI thread; an error is the user's
// description of what went wrong. Nothing here installs a program: the
// daemon comes from the package, the application only enables, starts,
// stops and disables its unit.
class FilterService {
public:
    using Done = std::function<void(std::optional<QString> error)>;

    struct UnitState {
        bool running = false;
        // The daemon running now is older than the one installed (the
        // package was upgraded under it), so starting means restarting.
        bool runningBuildIsOutdated = false;
        // systemd's words: LoadState ("loaded", "not-found"...), ActiveState
        // ("active", "inactive", "failed"...), UnitFileState ("enabled",
        // "disabled"...).
        QString loadState;
        QString activeState;
        QString unitFileState;
    };

    virtual ~FilterService() = default;

    // Why the service cannot be switched here at all (no systemd), in the
    // user's words; nothing where it can.
    virtual std::optional<QString> unavailable() const { return std::nullopt; }

    // Whether the next change will wait for an administrator to approve it;
    // asks nobody. An unanswerable question counts as "needs approval".
    virtual void checkApproval(std::function<void(bool needsApproval)> done) = 0;
    // Asks for the approval; polkit shows its prompt where the desktop has
    // an agent. Answers once the administrator approved or refused.
    virtual void requestApproval(Done done) = 0;

    virtual void enableUnit(Done done) = 0;
    virtual void disableUnit(Done done) = 0;
    virtual void readUnit(std::function<void(std::optional<QString> error, UnitState state)> done) = 0;
    // Starts the unit (restarts it with `restart`), answering when systemd's
    // job ended: an error when the service did not come up.
    virtual void startUnit(bool restart, Done done) = 0;
    virtual void stopUnit(Done done) = 0;
    // `changed` runs (on the GUI thread) whenever the unit's state may have
    // changed, whoever changed it, once the unit has been read; a service
    // that cannot tell never runs it.
    virtual void followUnit(std::function<void()> changed) { (void)changed; }
};

} // namespace tervanquil
