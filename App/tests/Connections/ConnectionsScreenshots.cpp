// Draws the Connections windows from the demo data into PNG files for a
// person to look at (scripts/screenshots-connections runs it):
//   connections-held, connections-filter-error, connections-filter-help,
//   connection-window, export-dialog, rule-preview.
#include <chrono>
#include <cstdio>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>

#include <asio/io_context.hpp>

#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/Connections/ConnectionDetailWindow.hpp"
#include "TervanquilApp/Connections/ConnectionExporter.hpp"
#include "TervanquilApp/Connections/ConnectionsView.hpp"
#include "TervanquilApp/Connections/FilterHelp.hpp"
#include "TervanquilApp/Connections/RulePreview.hpp"
#include "TervanquilApp/Connections/ViewPreferences.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/PathViews.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"

using namespace tervanquil;

namespace {

// Shows the widget, grabs it and writes it as name.png in the folder, printing the path on success
// or an error on stderr. It returns false only when the PNG could not be written.
bool save(QWidget& widget, const QDir& folder, const QString& name) {
    widget.show();
    // Gives pending layout and paint events ten rounds to run, so the grab shows the settled
    // widget and not its first frame.
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Uses the offscreen platform unless the caller chose one, so the program runs without a
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The output folder is the first argument if one is given, otherwise "screenshots" relative to
    // the working directory.
    const QDir folder(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    QDir().mkpath(folder.path());
    QTemporaryDir directory;
    // Preferences go to an ini file inside a temporary directory, so the views read and write
    // settings that are discarded when the directory is removed on exit.
    QSettings settings(directory.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat);
    ViewPreferences preferences(settings);
    // Every save below is written as save(...) && ok. Calling save first means every picture is
    // still attempted after a failure, while ok remembers that failure for the exit code.
    bool ok = true;

    // The section over a filter whose history grows while the list is held.
    asio::io_context io;
    testing::FakeFilter filter;
    filter.statusValue = DemoData::status();
    filter.rulesValue = DemoData::rules();
    // The file-sync program's denied connections came as a flood, which the
    // filter booked as one record.
    auto demo = DemoData::history();
    const std::size_t flood = 33;
    // The record at this index stands for many flows collapsed into one, seen over eight seconds.
    demo[flood].flowCount = 4812;
    demo[flood].lastDate = demo[flood].flow.date + std::chrono::seconds(8);
    const auto hour = std::chrono::hours(1);
    FilterModel model(filter, io.get_executor(), FilterModel::Options{false, false, {hour, hour, hour, 5}});
    // Hands the records to the fake filter, asks the model to refresh, and then pumps asio and Qt
    // events for up to 200 rounds until the model's history equals what was handed over. restart
    // is needed because poll leaves the io_context stopped once it runs out of work, and a stopped
    // context would not run later handlers.
    const auto arrive = [&](std::vector<ConnectionRecord> records) {
        filter.historyValue = std::move(records);
        model.refresh(true);
        for (int i = 0; i < 200 && model.history() != filter.historyValue; ++i) {
            io.poll();
            io.restart();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    };
    arrive({demo.begin() + static_cast<std::ptrdiff_t>(demo.size() / 3), demo.end()});

    preferences.setLive(false);
    ConnectionsView::Options options;
    options.preferences = &preferences;
    ConnectionsView view(model, std::move(options));
    view.resize(1100, 640);
    view.show();
    QApplication::processEvents();
    // The flood record is selected before it arrives, so the held list is pictured with a
    // selection in the records still to come.
    view.setSelection({demo[flood].id()});
    arrive(demo);
    ok = save(view, folder, QStringLiteral("connections-held")) && ok;

    view.setSelection({});
    // An incomplete expression, so the picture shows the filter field in its error state.
    view.setExpression(QStringLiteral("port =="));
    ok = save(view, folder, QStringLiteral("connections-filter-error")) && ok;

    // The pane with the path's stages, worked out against the demo setup.
    {
        NetworkModel::Options paneNetworkOptions;
        paneNetworkOptions.demo = true;
        NetworkModel paneNetwork(std::move(paneNetworkOptions));
        ConnectionsView::Options paneOptions;
        paneOptions.preferences = &preferences;
        paneOptions.executor = io.get_executor();
        paneOptions.network = &paneNetwork;
        preferences.setShowsFlowDetails(true);
        ConnectionsView pane(model, std::move(paneOptions));
        pane.resize(1100, 760);
        pane.show();
        QApplication::processEvents();
        pane.setSelection({model.history().front().id()});
        auto* summary = pane.findChild<PathSummary*>();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits at most five seconds for the path stages to be worked out. If no PathSummary child
        // exists, the loop is skipped and the picture is taken at once.
        while (summary && summary->stages().empty() && std::chrono::steady_clock::now() < until) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ok = save(pane, folder, QStringLiteral("connections-path")) && ok;
        preferences.setShowsFlowDetails(false);
    }

    // The help is given a callback that does nothing, because only its look is captured.
    FilterHelp help([](const QString&) {});
    ok = save(help, folder, QStringLiteral("connections-filter-help")) && ok;

    preferences.setShowsFlowDetails(true);
    ConnectionDetailWindow::Options windowOptions;
    windowOptions.preferences = &preferences;
    // The path against the demo network setup: shown, it is worked out
    // after its short pause.
    NetworkModel::Options networkOptions;
    networkOptions.demo = true;
    NetworkModel network(std::move(networkOptions));
    windowOptions.network = &network;
    ConnectionDetailWindow window(demo.front(), model, std::move(windowOptions));
    window.resize(720, 900);
    window.show();
    // Same bounded wait as the pane above, this time on the detail window's PathStack.
    auto* stack = window.findChild<PathStack*>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stack && stack->stages().empty() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ok = save(window, folder, QStringLiteral("connection-window")) && ok;

    preferences.setShowsFlowDetails(false);
    ConnectionDetailWindow::Options countedOptions;
    countedOptions.preferences = &preferences;
    // Built without a network model, so this window shows the collapsed flood record's counts and
    // not a path.
    ConnectionDetailWindow counted(demo[flood], model, std::move(countedOptions));
    counted.resize(720, 420);
    counted.show();
    QApplication::processEvents();
    ok = save(counted, folder, QStringLiteral("connection-window-counted")) && ok;

    // The save dialog as the export shows it, its choices below the files.
    const auto exportDialog = ConnectionExporter::saveDialog(nullptr, QStringLiteral("Tervanquil connections 2027-01-15"),
                                                             ConnectionExporter::Count::of(demo));
    // Points the dialog's file listing at the system temporary folder instead of whatever folder
    // it would otherwise open.
    exportDialog->setDirectory(QDir::tempPath());
    ok = save(*exportDialog, folder, QStringLiteral("export-dialog")) && ok;

    // A second model on the same fake filter that differs from the first only in the first option,
    // used just for the rule preview.
    FilterModel demoModel(filter, io.get_executor(), FilterModel::Options{true, false, {hour, hour, hour, 5}});
    PreviewSheet preview(demoModel, PreviewSheet::Options{});
    // The mode is set before run so the preview's results are computed for blocking.
    preview.setMode(PreviewSheet::TryMode::block);
    preview.run();
    ok = save(preview, folder, QStringLiteral("rule-preview")) && ok;
    // Exits 1 if any picture failed to save, after all of them have been tried.
    return ok ? 0 : 1;
}
