#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QSystemTrayIcon>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ManagedConfigKit/ManagedConfig.hpp"
#include "OrvCore/FileIO.hpp"
#include "OrvCore/Log.hpp"
#include "TervanquilApp/CLI/CLIRunner.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Shell/AppIcon.hpp"
#include "TervanquilApp/Shell/GuiThread.hpp"
#include "TervanquilApp/Shell/Identity.hpp"
#include "TervanquilApp/Shell/MessageDialogs.hpp"
#include "TervanquilApp/Shell/NoticeCenter.hpp"
#include "TervanquilApp/Shell/NoticeForwarder.hpp"
#include "TervanquilApp/Shell/TervanquilApp.hpp"
#include "TervanquilApp/Shell/WindowRegistry.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"

namespace {

bool hasEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Without any display Qt would abort; say what to do instead.
bool displayAvailable() {
    return hasEnvironment("QT_QPA_PLATFORM") || hasEnvironment("DISPLAY") || hasEnvironment("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    // First of all: with --cli nothing of the window application starts.
    tervanquil::CLI::RunOptions options;
    // The command line exports no prompt handler: it answers no questions.
    options.makeClient = [](asio::any_io_executor executor) -> std::unique_ptr<tervanquil::FilterAccess> {
        return std::make_unique<tervanquil::FilterClient>(std::move(executor), nullptr,
                                                          tervanquil::FilterClient::environmentOptions());
    };
    tervanquil::CLI::runIfRequested(argc, argv, std::move(options));

    if (!displayAvailable()) {
        orv::writeAll(STDERR_FILENO, "tervanquil: no display to show the application on; for the command line run: "
                                     "tervanquil --cli <command>\n");
        return 1;
    }

    using namespace tervanquil;
    const auto& identity = Identity::app();
    orv::Log::shared().configure(identity.logSubsystem());

    QApplication app(argc, argv);
    QApplication::setApplicationName("Tervanquil");
    QApplication::setOrganizationName("kestrelmoor");
    QApplication::setApplicationVersion(QString::fromStdString(orv::AppIdentity::appVersion()));
    app.setProperty("applicationBuild", QString::fromStdString(orv::AppIdentity::appBuild()));
    QGuiApplication::setDesktopFileName("tervanquil");
    QApplication::setWindowIcon(appIcon());
    // The tray keeps the application running with no window open.
    QApplication::setQuitOnLastWindowClosed(false);
    const LaunchArguments arguments = LaunchArguments::parse(argc, argv);

    // The settings: the organisation's forced values over the user's own.
    auto defaults =
        std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "kestrelmoor", "Tervanquil");
    managedconfig::ManagedConfig config(std::make_shared<managedconfig::MDMPreferencesSource>(identity.preferencesDomain()),
                                        managedconfig::UserDefaultsSettingsSource(defaults));

    // The filter connection's own thread; the GUI thread never waits on it.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread connectionThread([&io] { io.run(); });

    QObject noticeReceiver;
    auto responder = std::make_shared<NoticeForwarder>([receiver = QPointer<QObject>(&noticeReceiver)](BlockNotice notice) {
        GuiThread::post(receiver, [notice = std::move(notice)] { NoticeCenter::shared().show(notice); });
    });
    FilterClient client(io.get_executor(), responder, FilterClient::environmentOptions());

    // Before the first status the profile says whether to show anything and
    // whether block notices are wanted.
    const ManagedPolicy policy = ManagedPolicy::load(std::string(ManagedPolicy::preferencesPath));
    FilterModel::Options modelOptions;
    modelOptions.demo = arguments.demoData;
    modelOptions.initialWantsNotices = policy.blockMessage.has_value();
    FilterModel model(client, io.get_executor(), modelOptions);

    SystemMessageDialogs dialogs;
    TervanquilApp::Options appOptions;
    appOptions.arguments = arguments;
    appOptions.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    appOptions.initialVisibility = policy.endUserVisible();
    appOptions.adminFiles =
        (QDir(QApplication::applicationDirPath()).absoluteFilePath("../share/tervanquil/Admin")).toStdString();
    TervanquilApp application(model, config, *defaults, dialogs, AppServices{}, std::move(appOptions));
    if (arguments.show && !application.windows().isRegistered(QString::fromStdString(*arguments.show)))
        orv::writeAll(STDERR_FILENO, "tervanquil: there is no window \"" + *arguments.show + "\" to show\n");
    application.finishLaunching();

    const int status = app.exec();
    work.reset();
    io.stop();
    connectionThread.join();
    return status;
}
