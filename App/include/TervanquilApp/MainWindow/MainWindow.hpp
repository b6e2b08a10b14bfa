#pragma once

#include <functional>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "TervanquilApp/Styling/Styling.hpp"

class QLabel;
class QPushButton;
class QSettings;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace tervanquil {

class FilterModel;
class MessageDialogs;
class ModeItems;

// The "main" window: a row of section tabs, the bar that says when the
// filter does not answer, the one with its warnings while it runs, the section's title and the rule summary, and the
// mode picker in the toolbar while the filter answers. The composition root
// registers the sections; a section's view is made anew each time it is
// chosen, so its state (search, selection, sort) starts fresh. While shown,
// the window makes the model poll faster.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* sectionKey = "MainSection";
    static constexpr const char* defaultSection = "Connections";

    struct Hooks {
        // "Install or Update" on the unreachable bar.
        std::function<void()> installOrUpdate;
        // The installer's progress text for the bar.
        std::function<QString()> installerStatus;
        // Calls `changed` whenever that text changes, while `window` lives.
        std::function<void(QObject* window, std::function<void()> changed)> followInstaller;
        // Shows the report dialog for a request; calls `done` when it closes.
        std::function<void(QWidget* parent, const UIRequests::ReportRequest& request, std::function<void()> done)>
            presentReport;
    };

    MainWindow(FilterModel& model, QSettings& defaults, MessageDialogs& dialogs, Hooks hooks,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // Sections show as tabs in the order they are added.
    void addSection(const QString& id, const QString& title, std::function<QWidget*()> make);

    // The section shown: the stored one when it names a section (exactly),
    // else Connections, else the first; empty without sections.
    QString selectedSection() const;
    // Chooses a section as the tab row does, and stores the choice.
    void selectSection(const QString& id);
    QWidget* sectionView() const { return view_; }

    QString titleText() const;
    QString subtitleText() const;
    static QString subtitle(const FilterModel& model);
    // "Mode: " and the title of the current mode.
    static QString pickerTitle(const FilterModel& model);

    ModeItems& modeItems() const { return *modeItems_; }
    // The installer's text on the bar, when it changes.
    void refreshInstallerStatus();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Section {
        QString id;
        QString title;
        std::function<QWidget*()> make;
    };

    void buildSection();
    void follow();
    void presentPendingReport();

    FilterModel& model_;
    QSettings& defaults_;
    Hooks hooks_;
    std::vector<Section> sections_;
    ModeItems* modeItems_;

    QWidget* unreachableBar_;
    QLabel* installerStatus_;
    QWidget* warningsBar_;
    QLabel* filterWarnings_;
    QWidget* promptsRefusedBar_;
    QTabBar* tabs_;
    QLabel* title_;
    QLabel* subtitle_;
    QVBoxLayout* sectionHolder_;
    QWidget* view_ = nullptr;
    QToolButton* picker_;
    QAction* pickerAction_;
    bool watching_ = false;
    bool presentingReport_ = false;
    // Set while the window itself moves the current tab.
    bool settingTab_ = false;
};

} // namespace tervanquil
