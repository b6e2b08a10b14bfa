#pragma once

#include <filesystem>
#include <functional>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "TervanquilApp/MainWindow/MainWindow.hpp"
#include "TervanquilApp/Shell/LaunchArguments.hpp"

class QSettings;
class QSystemTrayIcon;
class QWidget;

namespace managedconfig {
class ManagedConfig;
}

namespace tervanquil {

class FilterModel;
class MessageDialogs;
class ModeItems;
class TrayMenu;
class WindowRegistry;

// What the other areas of the application provide. The composition root
// fills what exists; an empty hook does nothing.
struct AppServices {
    // The user's settings to the filter, after every (re)connection.
    std::function<void(const managedconfig::ManagedConfig&, FilterModel&)> pushSettings;
    // The known-applications catalogue's periodic merge.
    std::function<void(FilterModel&)> startCatalog;
    // One made-up question in the prompt panel.
    std::function<void(bool conflict, const QString& host, const QString& app)> enqueueDemo;
    // Gives the prompt panel's "Show Rules" its action.
    std::function<void(std::function<void()> openRules)> setOpenRules;
    // The main window's sections, report dialog and installer text.
    std::function<void(MainWindow&)> addSections;
    MainWindow::Hooks mainWindow;
    // Shows a folder in the file manager.
    std::function<void(const QString& folder)> revealFolder;
    // Ends the application; QCoreApplication::quit when empty.
    std::function<void()> quit;
};

// The desktop application: its windows, the tray icon and its menu, and the
// steps that run at launch. The services it works on (settings, model) are
// made by the caller before it, in that order.
//
// Start-up: finishLaunching() applies the appearance, runs the start-up step
// (settings push on connection, polling, catalogue, installer) and, in demo
// mode, schedules the front window and the snapshot. The launch step (window
// hooks, the launch arguments, then the first-start notice or prompts) runs
// each time the tray icon appears; where no tray can show one it runs at
// launch after the main window opened (unless launched in the background),
// and that window's menu carries the tray menu's application entries.
class TervanquilApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        LaunchArguments arguments;
        // Whether a tray host can show the icon.
        bool trayAvailable = false;
        // Without one at launch, whether one has come up since: asked every
        // trayPollMs for trayWaitMs (a desktop's panel may start after the
        // autostart entries), and the icon appears once it says yes.
        std::function<bool()> trayAvailableNow;
        int trayPollMs = 1000;
        int trayWaitMs = 2 * 60 * 1000;
        // The visibility before the first status: the managed profile's.
        bool initialVisibility = true;
        // The folder "Show Admin Files" reveals.
        std::filesystem::path adminFiles;
        // Why a later launch would start a second application (no place to
        // meet it); empty where there is one. Told once, when the
        // application first shows itself.
        QString noSingleInstance;
    };

    TervanquilApp(FilterModel& model, managedconfig::ManagedConfig& config, QSettings& defaults,
                  MessageDialogs& dialogs, AppServices services, Options options, QObject* parent = nullptr);
    ~TervanquilApp() override;

    WindowRegistry& windows() const { return *windows_; }
    TrayMenu& trayMenu() const { return *trayMenu_; }
    // Null where no tray is available.
    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    const LaunchArguments& arguments() const { return options_.arguments; }

    void finishLaunching();
    void startup();
    void launch();
    void handleLaunchFlags();

    // Opens or brings forward the window with this identifier, as a second
    // launch asks the running application to.
    void showWindow(const QString& id);

    // The last status's word, else the profile's.
    bool visible() const;
    // The notice's Continue: records it and lets prompts in.
    void acceptNotice();

    // The widest visible ordinary window (the first of equals), or null.
    static QWidget* widestWindow();
    // A PNG of the window, with its frame where the platform draws one.
    static bool writeSnapshot(QWidget* window, const QString& path);
    // The made-up record of --demo-detail.
    static ConnectionRecord demoDetailRecord();

private:
    void followVisibility();
    void addApplicationMenu(MainWindow& window);
    void showTrayIcon(bool shown);
    void makeTrayIcon();
    void watchForTray();
    void updateTrayIcon();
    void open(const QString& id);
    void bringNoticeForward();
    void restoreNotice();
    // Makes the first-start notice the main window's transient at the
    // window system.
    static void keepNoticeAbove(QWidget* notice, QWidget* main);
    void quit();
    void revealAdminFiles();
    void runDemoFront();
    void runSnapshot();

    FilterModel& model_;
    managedconfig::ManagedConfig& config_;
    QSettings& defaults_;
    MessageDialogs& dialogs_;
    AppServices services_;
    Options options_;
    std::unique_ptr<WindowRegistry> windows_;
    ModeItems* modeItems_;
    TrayMenu* trayMenu_;
    QSystemTrayIcon* trayIcon_ = nullptr;
    bool shownVisible_ = false;
    bool toldNoSingleInstance_ = false;
};

} // namespace tervanquil
