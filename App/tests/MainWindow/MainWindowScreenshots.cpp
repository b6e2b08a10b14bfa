// Draws the main window over a running filter that reports warnings into a
// PNG file for a person to look at (scripts/screenshots runs it):
//   main-warnings; and, on a machine without systemd where the filter is
//   not running, the bar with what to do: main-no-systemd.
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>

#include <asio/io_context.hpp>

#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/MainWindow/MainWindow.hpp"
#include "TervanquilApp/Widgets/MessageDialogs.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"

using namespace tervanquil;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QDir folder(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    QDir().mkpath(folder.path());
    QTemporaryDir directory;
    QSettings settings(directory.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat);

    // The two warnings as the filter words them: a rule change the full disk
    // kept from being saved, and a UDP match it could not pin.
    asio::io_context io;
    testing::FakeFilter filter;
    filter.statusValue = DemoData::status();
    filter.statusValue.warnings = {
        "The latest rule changes are not saved yet and would be lost if the filter restarted now; it keeps "
        "trying: writing /var/lib/tervanquil/rules.json: No space left on device",
        "A UDP connection's verdict also holds for other programs' sockets on the same addresses and ports for as "
        "long as the kernel keeps the connection: the filter's match of the sending socket cannot be pinned: "
        "/sys/fs/bpf holds no BPF file system, and no BPF file system of the filter's own can take it: mounting "
        "one needs CAP_SYS_ADMIN, which the filter lacks"};
    // A question open and packets of new connections dropped unasked: the
    // subtitle's longest form.
    filter.statusValue.flowsPending = 1;
    filter.statusValue.flowsDroppedUnasked = 36;
    const auto hour = std::chrono::hours(1);
    FilterModel model(filter, io.get_executor(), FilterModel::Options{false, false, {hour, hour, hour, 5}});
    model.refresh(false);
    for (int i = 0; i < 200 && !(model.reachable() && model.status() == filter.statusValue); ++i) {
        io.poll();
        io.restart();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (!model.reachable()) {
        std::fprintf(stderr, "the fake filter did not answer\n");
        return 1;
    }

    SystemMessageDialogs dialogs;
    MainWindow window(model, settings, dialogs, {});
    for (const char* id : {"Connections", "Applications", "Network", "Rules"})
        window.addSection(id, id, [] { return new QWidget; });
    window.show();
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    const QString path = folder.filePath(QStringLiteral("main-warnings.png"));
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return 1;
    }
    std::printf("%s\n", qPrintable(path));

    // Nothing answers: the bar says the filter is not running and what the
    // installer can tell of the service.
    testing::FakeFilter none;
    FilterModel stopped(none, io.get_executor(), FilterModel::Options{false, false, {hour, hour, hour, 5}});
    MainWindow::Hooks hooks;
    hooks.installerStatus = [] {
        return QStringLiteral("systemd is not running on this computer, so the filter service cannot be switched "
                              "through it. As root (for example with sudo), start the filter with "
                              "/usr/sbin/tervanquil-filter.");
    };
    MainWindow bare(stopped, settings, dialogs, hooks);
    for (const char* id : {"Connections", "Applications", "Network", "Rules"})
        bare.addSection(id, id, [] { return new QWidget; });
    bare.show();
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    const QString noSystemd = folder.filePath(QStringLiteral("main-no-systemd.png"));
    if (!bare.grab().save(noSystemd)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(noSystemd));
        return 1;
    }
    std::printf("%s\n", qPrintable(noSystemd));
    return 0;
}
