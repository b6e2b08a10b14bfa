#include "TervanquilApp/Shell/TervanquilApp.hpp"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/MainWindow/ModeItems.hpp"
#include "TervanquilApp/Shell/AboutWindow.hpp"
#include "TervanquilApp/Widgets/AppIcon.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"
#include "TervanquilApp/Shell/RiskNotice.hpp"
#include "TervanquilApp/Shell/TrayMenu.hpp"
#include "TervanquilApp/Shell/WindowRegistry.hpp"

namespace tervanquil {

namespace {

constexpr int demoFrontDelayMs = 3000;
constexpr int snapshotDelayMs = 6000;

} // namespace

TervanquilApp::TervanquilApp(FilterModel& model, managedconfig::ManagedConfig& config, QSettings& defaults,
                             MessageDialogs& dialogs, AppServices services, Options options, QObject* parent)
    : QObject(parent), model_(model), config_(config), defaults_(defaults), dialogs_(dialogs),
      services_(std::move(services)), options_(std::move(options)), windows_(std::make_unique<WindowRegistry>()) {
    windows_->registerWindow("main", [this]() -> QWidget* {
        auto* window = new MainWindow(model_, defaults_, dialogs_, services_.mainWindow);
        if (services_.addSections) services_.addSections(*window);
        // Without a tray its menu would be out of reach: the window carries
        // the application's entries instead.
        if (!trayIcon_) addApplicationMenu(*window);
        return window;
    });
    windows_->registerWindow("about", [this]() -> QWidget* { return makeAboutWindow(model_); });
    // Named alone (--show connection), the connection window has no record
    // to show: it comes up empty, one at a time, rather than not at all.
    windows_->registerWindow(WindowRegistry::connectionID, []() -> QWidget* {
        auto* empty = new QWidget;
        empty->setWindowTitle(tr("Connection"));
        empty->resize(720, 520);
        return empty;
    });
    windows_->registerWindow("notice", [this]() -> QWidget* {
        auto* notice = new RiskNoticeView([this] { acceptNotice(); }, [this] { quit(); });
        // A dialog of the main window's at the window system, so that the
        // window manager keeps it above that window by every route (a click
        // on the main window, a sheet or report opened there) and hands it
        // the keys: until it is answered no question is asked. Without the
        // main window, it stands for the application's own windows.
        notice->setWindowFlag(Qt::Dialog);
        if (QWidget* main = windows_->window(QStringLiteral("main"))) keepNoticeAbove(notice, main);
        return notice;
    });
    // A main window opened after the notice (a start in the background,
    // then the tray's "Show Tervanquil") takes the notice as its own.
    connect(windows_.get(), &WindowRegistry::opened, this, [this](const QString& id, QWidget* window) {
        if (id != QStringLiteral("main")) return;
        if (QWidget* notice = windows_->window(QStringLiteral("notice"))) keepNoticeAbove(notice, window);
    });

    modeItems_ = new ModeItems(model_, dialogs_, [] { return nullptr; }, nullptr, this);
    TrayMenu::Actions actions;
    actions.openWindow = [this](const QString& id) { open(id); };
    actions.revealAdminFiles = [this] { revealAdminFiles(); };
    actions.quit = [this] { quit(); };
    trayMenu_ = new TrayMenu(model_, *modeItems_, std::move(actions), this);

    if (options_.trayAvailable) {
        makeTrayIcon();
    } else {
        watchForTray();
    }
    connect(&model_, &FilterModel::statusChanged, this, &TervanquilApp::followVisibility);
    // Every change the filter refused or that failed is told to the user:
    // whatever window asked for it, nothing else would show it.
    connect(&model_, &FilterModel::editFailed, this, [this](const QString& reason) {
        dialogs_.inform(QApplication::activeWindow(), {tr("Tervanquil could not make this change."), reason});
    });
    // A change in force whose file the filter could not write yet is no
    // failure, and no plain success either: the user hears which it is.
    connect(&model_, &FilterModel::editNotSaved, this, [this](const QString& note) {
        const QString title = tr("The change is in force but not saved yet.");
        // The filter's note opens with the same sentence (the command line
        // prints it alone); under the title it would be said twice.
        QString detail = note;
        if (detail.startsWith(title)) detail = detail.mid(title.size()).trimmed();
        dialogs_.inform(QApplication::activeWindow(), {title, detail});
    });
}

void TervanquilApp::makeTrayIcon() {
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setToolTip(QStringLiteral("Tervanquil"));
    trayIcon_->setContextMenu(trayMenu_->menu());
    // A click opens the same menu: it is the item's only content.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) trayMenu_->menu()->popup(QCursor::pos());
    });
    updateTrayIcon();
    connect(&model_, &FilterModel::reachableChanged, this, &TervanquilApp::updateTrayIcon);
}

// At a login the autostart entries and the panel start together: a tray
// host missing at launch may come a few seconds later. The icon appears
// then, as it would have at launch; the launch step has run already. Where
// none comes, a later launch brings the main window forward.
void TervanquilApp::watchForTray() {
    if (!options_.trayAvailableNow || options_.trayPollMs <= 0) return;
    auto* poll = new QTimer(this);
    poll->setInterval(options_.trayPollMs);
    const int tries = std::max(1, options_.trayWaitMs / options_.trayPollMs);
    connect(poll, &QTimer::timeout, this, [this, poll, left = tries]() mutable {
        if (options_.trayAvailableNow()) {
            poll->deleteLater();
            makeTrayIcon();
            trayIcon_->setVisible(shownVisible_);
            return;
        }
        if (--left <= 0) poll->deleteLater();
    });
    poll->start();
}

void TervanquilApp::addApplicationMenu(MainWindow& window) {
    QMenu* menu = window.menuBar()->addMenu(tr("&Tervanquil"));
    menu->setObjectName("applicationMenu");
    const auto entry = [&](const QString& text, const char* name, const QKeySequence& shortcut, auto action) {
        QAction* item = menu->addAction(text);
        item->setObjectName(name);
        if (!shortcut.isEmpty()) item->setShortcut(shortcut);
        connect(item, &QAction::triggered, this, action);
    };
    entry(tr("About Tervanquil"), "about", QKeySequence(), [this] { trayMenu_->showAbout(); });
    menu->addSeparator();
    entry(tr("Settings…"), "settings", QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { trayMenu_->openSettings(); });
    entry(tr("Create Report…"), "createReport", QKeySequence(), [this] { trayMenu_->createReport(); });
    entry(tr("Show Admin Files"), "showAdminFiles", QKeySequence(), [this] { revealAdminFiles(); });
    menu->addSeparator();
    entry(tr("Quit Tervanquil"), "quit", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { quit(); });
}

void TervanquilApp::showWindow(const QString& id) {
    if (id.isEmpty()) return;
    open(id);
}

void TervanquilApp::keepNoticeAbove(QWidget* notice, QWidget* main) {
    notice->winId();
    main->winId();
    QWindow* own = notice->windowHandle();
    QWindow* parent = main->windowHandle();
    if (!own || !parent || own->transientParent() == parent) return;
    own->setTransientParent(parent);
    // The window manager learns a window's parent as the window is mapped.
    if (notice->isVisible()) {
        notice->hide();
        WindowRegistry::bringBack(notice);
    }
}

// Until it is answered the first-start notice holds every question back,
// and minimised on its own nothing else would say so: whatever brings the
// application forward brings the notice back too, in front of the main
// window.
void TervanquilApp::bringNoticeForward() {
    if (QWidget* notice = windows_->window(QStringLiteral("notice"))) WindowRegistry::bringBack(notice);
}

// Only taken off the minimised state, not raised: the notice is the main
// window's transient, and raising or activating it has the window manager
// raise the main window with it, over a window the user has just asked for.
void TervanquilApp::restoreNotice() {
    QWidget* notice = windows_->window(QStringLiteral("notice"));
    if (!notice || !notice->isMinimized()) return;
    notice->setWindowState(notice->windowState() & ~Qt::WindowMinimized);
    notice->show();
}

TervanquilApp::~TervanquilApp() = default;

bool TervanquilApp::visible() const {
    return model_.status() ? model_.status()->endUserVisible : options_.initialVisibility;
}

void TervanquilApp::finishLaunching() {
    Appearance::apply(options_.arguments.light, options_.arguments.dark);
    startup();
    // The windows and the tray follow the policy from the start: a hiding
    // profile hides the application before the first status.
    windows_->setHidden(!visible());
    showTrayIcon(visible());
    if (options_.arguments.demoData) {
        QTimer::singleShot(demoFrontDelayMs, this, &TervanquilApp::runDemoFront);
        if (options_.arguments.snapshot) QTimer::singleShot(snapshotDelayMs, this, &TervanquilApp::runSnapshot);
    }
}

void TervanquilApp::startup() {
    model_.onConnected = [this] {
        if (services_.pushSettings) services_.pushSettings(config_, model_);
    };
    model_.start();
    if (services_.startCatalog) services_.startCatalog(model_);
}

void TervanquilApp::launch() {
    if (services_.setOpenRules) services_.setOpenRules([this] { open("main"); });
    model_.onNeedsNotice = [this] { open("notice"); };
    // The windows the launch asks for first: the notice comes up after them,
    // in front.
    handleLaunchFlags();
    if (!options_.noSingleInstance.isEmpty() && !toldNoSingleInstance_) {
        toldNoSingleInstance_ = true;
        dialogs_.inform(nullptr, {tr("Tervanquil may run twice for you."), options_.noSingleInstance});
    }
    if (RiskNotice::isNeeded(config_, defaults_)) {
        open("notice");
    } else {
        model_.setPromptsEnabled(true);
    }
}

void TervanquilApp::handleLaunchFlags() {
    const LaunchArguments& arguments = options_.arguments;
    if (arguments.show) open(QString::fromStdString(*arguments.show));
    if (arguments.demoDetail) windows_->openConnection(demoDetailRecord());
    if (services_.enqueueDemo)
        for (const auto& question : arguments.demoQuestions())
            services_.enqueueDemo(question.conflict, QString::fromStdString(question.host),
                                  QString::fromStdString(question.app));
}

void TervanquilApp::acceptNotice() {
    RiskNotice::recordAcceptance(defaults_);
    model_.setPromptsEnabled(true);
}

void TervanquilApp::followVisibility() {
    const bool now = visible();
    if (now == shownVisible_) return;
    windows_->setHidden(!now);
    showTrayIcon(now);
}

void TervanquilApp::showTrayIcon(bool shown) {
    shownVisible_ = shown;
    if (trayIcon_) trayIcon_->setVisible(shown);
    if (!shown) return;
    // The launch step belongs to the icon's appearance. A launch from the
    // menu opens the main window, tray or not, unless --show opens another;
    // only --background (the session's autostart) opens none. It opens
    // before the launch step, so that the first-start notice, which holds
    // the questions back, comes up after it and in front of it.
    const auto& asked = options_.arguments.show;
    if (!options_.arguments.background &&
        !(asked && windows_->isRegistered(QString::fromStdString(*asked))))
        open("main");
    launch();
    if (QWidget* notice = windows_->window(QStringLiteral("notice")); notice && notice->isVisible()) {
        notice->raise();
        notice->activateWindow();
    }
}

void TervanquilApp::updateTrayIcon() {
    if (!trayIcon_) return;
    trayIcon_->setIcon(model_.reachable() ? appIcon() : dimmedIcon(appIcon(), 0.5));
}

void TervanquilApp::open(const QString& id) {
    // A window of its own the user asked for (Settings, About) comes up
    // above the main window and the notice, and takes the keys; the notice
    // only comes back from the taskbar, before it, in front of its main
    // window.
    const bool ownWindow = id != QStringLiteral("main") && id != QStringLiteral("notice");
    if (ownWindow) restoreNotice();
    const QWidget* shown = windows_->open(id);
    if (!ownWindow || !shown) bringNoticeForward();
}

void TervanquilApp::quit() {
    if (services_.quit) {
        services_.quit();
    } else {
        QCoreApplication::quit();
    }
}

void TervanquilApp::revealAdminFiles() {
    const QString folder = QString::fromStdString(options_.adminFiles.string());
    if (folder.isEmpty() || !QDir(folder).exists()) return;
    if (services_.revealFolder) {
        services_.revealFolder(folder);
    } else {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
}

QWidget* TervanquilApp::widestWindow() {
    QWidget* widest = nullptr;
    for (QWidget* window : WindowRegistry::ordinaryWindows())
        if (!widest || window->frameGeometry().width() > widest->frameGeometry().width()) widest = window;
    return widest;
}

void TervanquilApp::runDemoFront() {
    if (QWidget* window = widestWindow()) {
        window->raise();
        window->activateWindow();
    }
}

bool TervanquilApp::writeSnapshot(QWidget* window, const QString& path) {
    if (!window) return false;
    QPixmap picture;
    const QRect frame = window->frameGeometry();
    QScreen* screen = window->screen();
    // The frame is the window manager's: only the screen has it.
    if (screen && frame != window->geometry() && QGuiApplication::platformName() == QLatin1String("xcb"))
        picture = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (picture.isNull()) picture = window->grab();
    return !picture.isNull() && picture.save(path, "PNG");
}

void TervanquilApp::runSnapshot() {
    writeSnapshot(widestWindow(), QString::fromStdString(*options_.arguments.snapshot));
    quit();
}

ConnectionRecord TervanquilApp::demoDetailRecord() {
    ConnectionRecord record;
    record.flow.id = UUID::random();
    record.flow.date = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    record.flow.process.pid = 4242;
    record.flow.process.path = "/usr/bin/curl";
    // Here a signing identifier is the Debian package owning the program.
    record.flow.process.signingID = "curl";
    record.flow.process.isApple = true;
    record.flow.destination = Destination("downloads.example", "192.0.2.80", 443);
    record.flow.transport = Transport::tcp();
    record.verdict = Verdict::allow;
    record.reason = Reason::mode(FilterMode::Kind::ask);
    return record;
}

} // namespace tervanquil
