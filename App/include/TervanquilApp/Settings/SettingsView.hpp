#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "TervanquilApp/Settings/PushSettings.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace appshell {
class ManagedSetting;
}
namespace managedconfig {
class ManagedConfig;
}

namespace tervanquil {

class FilterModel;

// What the settings use of the filter's installer, which the application
// provides. A hook left empty hides what it would show or do.
struct InstallerHooks {
    std::function<QString()> status; // the installer's status line
    std::function<void()> activate;  // "Install or Update"
    std::function<void()> deactivate; // "Remove…"
};

// The settings window's form. Every control shows the value in force: for the
// question policy and the retention the filter's, once it has told them,
// else the resolved value; it is locked while the organisation forces it. A
// change is stored as the user's value and sent to the filter.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    // Asks whether to clear the history; runs `clear` when the user agrees.
    using ConfirmClear = std::function<void(QWidget* parent, std::function<void()> clear)>;

    SettingsView(managedconfig::ManagedConfig& config, FilterModel& model, InstallerHooks installer = {},
                 QWidget* parent = nullptr);

    // The default asks with a window-modal message box.
    void setConfirmClear(ConfirmClear confirm) { confirmClear_ = std::move(confirm); }

public Q_SLOTS:
    // The owner calls this when the installer's status line changed.
    void installerStatusChanged();

private:
    void reload();
    void showFilterState();
    void store(ChangedSetting changed, const std::function<void()>& write);

    managedconfig::ManagedConfig& config_;
    FilterModel& model_;
    InstallerHooks installer_;
    ConfirmClear confirmClear_;

    QSpinBox* timeout_;
    QComboBox* fallback_;
    QSpinBox* retention_;
    QLineEdit* reportFolder_;
    appshell::ManagedSetting* timeoutSetting_;
    appshell::ManagedSetting* fallbackSetting_;
    appshell::ManagedSetting* retentionSetting_;
    appshell::ManagedSetting* reportFolderSetting_;
    QLabel* statusDot_;
    QLabel* statusText_;
    QLabel* buildText_;
    QLabel* installerStatus_;
    QWidget* installerButtons_;

    // A request was made from this window: its progress shows even while
    // the filter runs.
    bool requested_ = false;
};

} // namespace tervanquil
