#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QSettings>
#include <QSystemTrayIcon>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ManagedConfigKit/ManagedConfig.hpp"
#include "OrvCore/FileIO.hpp"
#include "OrvCore/Log.hpp"
#include "TervanquilApp/CLI/CLIDispatcher.hpp"
#include "TervanquilApp/CLI/CLIRunner.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Widgets/AppIcon.hpp"
#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilApp/Core/Identity.hpp"
#include "TervanquilApp/Widgets/MessageDialogs.hpp"
#include "TervanquilApp/Widgets/NoticeCenter.hpp"
#include "TervanquilApp/Shell/SingleInstance.hpp"
#include "TervanquilApp/Shell/TervanquilApp.hpp"
#include "TervanquilApp/Shell/WindowRegistry.hpp"
#include "OrvCore/TimeSource.hpp"
#include "TervanquilApp/Applications/ApplicationsView.hpp"
#include "TervanquilApp/Catalog/AppCatalog.hpp"
#include "TervanquilApp/Connections/ConnectionDetailWindow.hpp"
#include "TervanquilApp/Connections/ConnectionsView.hpp"
#include "TervanquilApp/Connections/RulePreview.hpp"
#include "TervanquilApp/Installer/FilterController.hpp"
#include "TervanquilApp/Installer/SystemdFilterService.hpp"
#include "TervanquilApp/MainWindow/MainWindow.hpp"
#include "TervanquilApp/NetworkViews/LiveTestSection.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkView.hpp"
#include "TervanquilApp/NetworkViews/TLSSection.hpp"
#include "TervanquilApp/Prompt/PromptCenter.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/Prompt/PromptResponder.hpp"
#include "TervanquilApp/Report/ReportSheet.hpp"
#include "TervanquilApp/RuleEditor/RuleEditorDialog.hpp"
#include "TervanquilApp/Rules/RulesView.hpp"
#include "TervanquilApp/Settings/ProfileWatch.hpp"
#include "TervanquilApp/Settings/PushSettings.hpp"
#include "TervanquilApp/Settings/SettingsView.hpp"
#include "TervanquilCore/Base/SystemUsers.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"

namespace {

bool hasEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// "Usage:" and "or:" as GNU programs write them, so that help2man gives the
// manual page one synopsis line for each.
constexpr std::string_view launchUsage =
    "Usage: tervanquil [--show main|settings|about | --background] [--light|--dark]\n"
    "  or:  tervanquil --cli <command> [arguments]\n"
    "  or:  tervanquil --help | --version\n";

constexpr std::string_view launchHelp =
    "\n"
    "Shows what the Tervanquil filter decides about this computer's connections and\n"
    "asks you about the ones waiting for an answer. The window, the tray menu (where\n"
    "the desktop has a tray) and the question panel need a display; the command\n"
    "line (--cli) does not. A second launch acts through the application already\n"
    "running for this session.\n"
    "\n"
    "options:\n"
    "  --show WINDOW   open a window after launch: main, settings or about\n"
    "  --background    open no window: wait for the filter's questions (the\n"
    "                  session's autostart entry starts it so)\n"
    "  --light         use the light appearance\n"
    "  --dark          use the dark appearance (wins over --light)\n"
    "  --cli COMMAND   run one command without a display and print its answer;\n"
    "                  tervanquil --cli help lists the commands\n"
    "  --help          print this text\n"
    "  --version       print the version and build\n";

// The commands of --cli, as `tervanquil --cli help` lists them, under a
// heading of their own. A command without a description stands in a
// paragraph of its own, or help2man would run the next ones into it on the
// manual page.
std::string commandsHelp() {
    std::string_view commands = tervanquil::CLI::usageText;
    constexpr std::string_view lead = "commands: ";
    if (commands.starts_with(lead)) commands.remove_prefix(lead.size());
    std::string text = "\ncommands (tervanquil --cli COMMAND):\n";
    std::size_t start = 0;
    while (start < commands.size()) {
        const auto end = std::min(commands.find('\n', start), commands.size());
        auto line = commands.substr(start, end - start);
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        const bool described = line.find("  ") != std::string_view::npos;
        text += "  " + std::string(line) + (described || end == commands.size() ? "\n" : "\n\n");
        start = end + 1;
    }
    return text;
}

// --help and --version answer before anything of the window application
// starts, so they work without a display (and for man-page tools).
void answerHelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            orv::writeAll(STDOUT_FILENO, std::string(launchUsage) + std::string(launchHelp) + commandsHelp());
            std::exit(0);
        }
        if (word == "--version") {
            orv::writeAll(STDOUT_FILENO, "tervanquil " + orv::AppIdentity::appVersion() + " (build " +
                                             orv::AppIdentity::appBuild() + ")\n");
            std::exit(0);
        }
    }
}

// Without any display Qt would abort; say what to do instead.
bool displayAvailable() {
    return hasEnvironment("QT_QPA_PLATFORM") || hasEnvironment("DISPLAY") || hasEnvironment("WAYLAND_DISPLAY");
}

asio::awaitable<void> gatherInto(tervanquil::NetworkProbe::Sources sources,
                                 std::optional<tervanquil::NetworkSetup>* setup) {
    *setup = co_await tervanquil::NetworkProbe::gather(sources);
}

// This computer's network setup for the report, gathered on the calling
// thread (the report sheet's worker): the demo set's with --demo-data.
std::optional<tervanquil::NetworkSetup> reportSetup(bool demo) {
    if (demo) return tervanquil::NetworkSetup{tervanquil::DemoData::inventory(), {}, false};
    asio::io_context gathering;
    std::optional<tervanquil::NetworkSetup> setup;
    asio::co_spawn(gathering, gatherInto(tervanquil::NetworkProbe::Sources::live(), &setup), asio::detached);
    gathering.run();
    return setup;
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
    answerHelpOrVersion(argc, argv);

    if (!displayAvailable()) {
        // A word the application does not know is named as it would be with
        // a display: the missing display alone would send the user looking
        // for one, only to be refused then.
        const std::vector<std::string> words(argv + 1, argv + argc);
        if (const auto refusal = tervanquil::LaunchArguments::refusal(
                words, tervanquil::LaunchArguments::QtOptions::stillIn)) {
            orv::writeAll(STDERR_FILENO, "error: " + *refusal + "\n" + std::string(launchUsage));
            return 1;
        }
        orv::writeAll(STDERR_FILENO, "tervanquil: no display to show the application on; for the command line run: "
                                     "tervanquil --cli <command>\n");
        return 1;
    }

    using namespace tervanquil;
    const auto& identity = Identity::app();
    orv::Log::shared().configure(identity.logSubsystem());

    QApplication app(argc, argv);
    // Qt has taken its own options out: whatever is left is ours, and a word
    // the application does not know is refused rather than passed over.
    {
        std::vector<std::string> words(argv + 1, argv + argc);
        if (const auto refusal = LaunchArguments::refusal(words)) {
            orv::writeAll(STDERR_FILENO, "error: " + *refusal + "\n" + std::string(launchUsage));
            return 1;
        }
    }
    QApplication::setApplicationName("Tervanquil");
    QApplication::setOrganizationName("kestrelmoor");
    QApplication::setApplicationVersion(QString::fromStdString(orv::AppIdentity::appVersion()));
    app.setProperty("applicationBuild", QString::fromStdString(orv::AppIdentity::appBuild()));
    QGuiApplication::setDesktopFileName("tervanquil");
    QApplication::setWindowIcon(appIcon());
    // The application keeps running with no window open: it answers the
    // filter's questions. The tray reaches it, and where there is none a
    // second launch does (it brings the main window forward).
    QApplication::setQuitOnLastWindowClosed(false);
    const LaunchArguments arguments = LaunchArguments::parse(argc, argv);

    // One application per user session: a second launch hands the window it
    // asks for to the running one and ends. The demo data set runs apart
    // from a real instance.
    // A window the application does not have is named before anything is
    // handed on. The first launch starts all the same, with its main window;
    // a later one hands nothing to the running application, which would
    // show nothing for the name, and ends with a failure.
    const bool unknownWindow = arguments.showsUnknownWindow();
    if (unknownWindow)
        orv::writeAll(STDERR_FILENO, "tervanquil: there is no window \"" + *arguments.show + "\" to show\n");
    std::unique_ptr<SingleInstance> instance;
    QString noSingleInstance;
    if (!arguments.demoData) {
        const QString request = arguments.background || unknownWindow
                                    ? QString()
                                    : QString::fromStdString(arguments.show.value_or("main"));
        const QStringList places = SingleInstance::defaultDirectories();
        if (SingleInstance::forwardToAny(places, request)) return unknownWindow ? 1 : 0;
        instance = SingleInstance::listenAtFirst(places);
        // Otherwise a later launch would quietly become a second application.
        // A launch from the menu or at login has no terminal: the window
        // says it too.
        if (!instance) {
            noSingleInstance = SingleInstance::whyNoPlace();
            orv::writeAll(STDERR_FILENO, "tervanquil: " + noSingleInstance.toStdString() + "\n");
        }
    }

    // The settings: the organisation's forced values over the user's own.
    auto defaults =
        std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "kestrelmoor", "Tervanquil");
    auto profile = std::make_shared<managedconfig::MDMPreferencesSource>(identity.preferencesDomain());
    managedconfig::ManagedConfig config(profile, managedconfig::UserDefaultsSettingsSource(defaults));
    // A profile installed, changed or removed while the application runs
    // shows in an open settings window and reaches the filter.
    ProfileWatch profileWatch(config, profile->file());

    // The filter connection's own thread; the GUI thread never waits on it.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread connectionThread([&io] { io.run(); });

    // The prompt centre comes first: the responder the client exports for
    // the filter's questions and block notices hands them to it.
    PromptCenter prompts(io.get_executor(), orv::systemTime(),
                         [](const BlockNotice& notice) { NoticeCenter::shared().show(notice); });
    auto responder = std::make_shared<PromptResponder>(prompts);
    FilterClient client(io.get_executor(), responder, FilterClient::environmentOptions());

    // Before the first status the profile says whether to show anything and
    // whether block notices are wanted.
    const ManagedPolicy policy = ManagedPolicy::load(std::string(ManagedPolicy::preferencesPath));
    FilterModel::Options modelOptions;
    modelOptions.demo = arguments.demoData;
    modelOptions.takeProfile(policy);
    modelOptions.sessionManager = SystemUsers::sessionManagerRuns();
    FilterModel model(client, io.get_executor(), modelOptions);

    // The one network model the views share; its system tools run on the
    // connection's thread, which never waits on them.
    NetworkModel::Options networkOptions;
    networkOptions.demo = arguments.demoData;
    networkOptions.gather = NetworkModel::liveGatherer(io.get_executor());
    networkOptions.route = NetworkModel::liveRouteLookup(io.get_executor());
    networkOptions.proxy = NetworkModel::liveProxyLookup(io.get_executor());
    NetworkModel network(std::move(networkOptions));

    SystemMessageDialogs dialogs;
    TervanquilApp::Options appOptions;
    appOptions.arguments = arguments;
    appOptions.noSingleInstance = noSingleInstance;
    appOptions.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    appOptions.trayAvailableNow = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    appOptions.initialVisibility = policy.endUserVisible();
    appOptions.adminFiles =
        (QDir(QApplication::applicationDirPath()).absoluteFilePath("../share/tervanquil/Admin")).toStdString();
    AppCatalog catalog(AppCatalog::defaults(arguments.demoData));
    // The filter service the package installs, enabled and started through
    // systemd; polkit asks an administrator where that is needed.
    SystemdFilterService filterService(QDBusConnection::systemBus(), SystemdFilterService::Setup{});
    FilterController installer(filterService);

    AppServices services;
    services.pushSettings = [](const managedconfig::ManagedConfig& settings, FilterModel& filter) {
        pushSettings(settings, filter);
    };
    services.startCatalog = [&catalog, &io](FilterModel& filter) { catalog.start(filter, io.get_executor()); };
    services.enqueueDemo = [&prompts](bool conflict, const QString& host, const QString& app) {
        prompts.enqueueDemo(conflict, host.toStdString(), app.toStdString());
    };
    // Installing is asked for by the user ("Install or Update", the settings'
    // buttons), not at every start: on Linux the package enables the service,
    // and an administrator password prompt at each login would be wrong.
    // Where systemd does not run nothing can be installed that way: the
    // installer's status says how to start the filter instead, and no
    // button offers what could only fail.
    const bool serviceSwitchable = !filterService.unavailable();
    if (serviceSwitchable) services.mainWindow.installOrUpdate = [&installer] { installer.activate(); };
    services.mainWindow.installerStatus = [&installer] { return installer.status(); };
    services.mainWindow.followInstaller = [&installer](QObject* window, std::function<void()> changed) {
        QObject::connect(&installer, &FilterController::statusChanged, window, [changed] { changed(); });
    };
    // What systemd knows of the service, so that an installed but stopped
    // filter is not called "Not installed".
    if (!arguments.demoData) installer.refresh();
    services.mainWindow.presentReport = [&model, demo = arguments.demoData](
                                            QWidget* parent, const UIRequests::ReportRequest& request,
                                            std::function<void()> done) {
        ReportSheet::Hooks hooks;
        hooks.setup = [demo] { return reportSetup(demo); };
        openReportSheet(parent, request.records, request.filter, model, std::move(hooks), std::move(done));
    };
    services.setOpenRules = [&prompts](std::function<void()> openRules) { prompts.openRules = std::move(openRules); };
    // Set once the application exists: the connection list opens records in
    // windows of its own.
    std::function<void(const ConnectionRecord&)> openConnection;
    services.addSections = [&](MainWindow& window) {
        window.addSection("Connections", "Connections", [&] {
            ConnectionsView::Options options;
            options.selectFirst = arguments.selectFirst;
            options.openWindow = [&openConnection](const ConnectionRecord& record) {
                if (openConnection) openConnection(record);
            };
            options.executor = io.get_executor();
            options.network = &network;
            return new ConnectionsView(model, std::move(options));
        });
        window.addSection("Applications", "Applications", [&] { return new ApplicationsView(model, catalog); });
        window.addSection("Network", "Network", [&] {
            auto* view = new NetworkView(network, model);
            view->addTrailingSection(new LiveTestSection(model));
            view->addTrailingSection(new TLSSection());
            return view;
        });
        window.addSection("Rules", "Rules", [&] {
            RulesView::Hooks hooks;
            hooks.openEditor = [&model](QWidget* parent, std::optional<Rule> rule) {
                openRuleEditor(parent, model, std::move(rule));
            };
            hooks.openPreview = [&](QWidget* parent) {
                PreviewSheet::Options options;
                options.executor = io.get_executor();
                options.runOnShow = arguments.runPreview;
                openRulePreview(parent, model, std::move(options));
            };
            RulesView::Options options;
            options.openPreview = arguments.openPreview;
            return new RulesView(model, std::move(hooks), std::move(options));
        });
    };
    TervanquilApp application(model, config, *defaults, dialogs, std::move(services), std::move(appOptions));
    application.windows().registerWindow("settings", [&] {
        InstallerHooks hooks{[&installer] { return installer.status(); }, {}, {}};
        if (serviceSwitchable) {
            hooks.activate = [&installer] { installer.activate(); };
            hooks.deactivate = [&installer] { installer.deactivate(); };
        }
        auto* view = new SettingsView(config, model, std::move(hooks));
        QObject::connect(&installer, &FilterController::statusChanged, view, &SettingsView::installerStatusChanged);
        return view;
    });
    application.windows().registerConnectionWindow(
        [&model, &network](const ConnectionRecord& record) {
            ConnectionDetailWindow::Options options;
            options.network = &network;
            return new ConnectionDetailWindow(record, model, std::move(options));
        });
    openConnection = [&application](const ConnectionRecord& record) { application.windows().openConnection(record); };
    if (instance) QObject::connect(instance.get(), &SingleInstance::requested, &application, &TervanquilApp::showWindow);
    application.finishLaunching();

    const int status = app.exec();
    work.reset();
    io.stop();
    connectionThread.join();
    return status;
}
