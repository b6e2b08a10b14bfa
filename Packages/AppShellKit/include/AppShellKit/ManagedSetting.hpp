#pragma once

#include <QWidget>

class QLabel;

namespace appshell {

// A settings control with the organisation's lock: while locked the control
// is disabled and "Managed by your organization" shows under it. The lock is
// applied to a holder around the control, so unlocking never enables a
// control that the application or an enclosing widget disabled.
class ManagedSetting : public QWidget {
    Q_OBJECT

public:
    ManagedSetting(QWidget* control, bool isLocked, QWidget* parent = nullptr);

    QWidget* control() const { return control_; }
    bool isLocked() const { return locked_; }
    void setLocked(bool locked);

    static QString lockedText() { return tr("Managed by your organization"); }

private:
    QWidget* control_;
    QWidget* holder_;
    QWidget* note_;
    bool locked_ = false;
};

// Wraps any control (also one already wrapped).
ManagedSetting* managedSetting(QWidget* control, bool isLocked);

} // namespace appshell
