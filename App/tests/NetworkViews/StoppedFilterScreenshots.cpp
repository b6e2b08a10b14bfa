// Draws the main window's Network section after the filter stopped, for
// scripts/screenshots: the bar says the filter is not running, and the
// content filters' table shows Tervanquil's own filter off, as an ordinary
// user's listing (no packet filters) leaves it:
//   network-filter-stopped-light, network-filter-stopped-dark.

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <asio/io_context.hpp>

#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/MainWindow/MainWindow.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkView.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"
#include "TervanquilApp/Widgets/MessageDialogs.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"

using namespace tervanquil;

namespace {

// The demo filter until it is stopped; then nothing answers.
class StoppingFilter final : public testing::FakeFilter {
public:
    // Set by draw between its two refreshes: once true, every status() call throws, so the next
    // refresh fails and the model turns unreachable while keeping the status it already has.
    bool stopped = false;
    asio::awaitable<FilterStatus> status() override {
        if (stopped) throw std::runtime_error("Couldn't communicate with a helper application.");
        co_return co_await FakeFilter::status();
    }
};

// poll() runs only handlers that are ready and never blocks; restart() is needed because a poll
// that runs out of work leaves the context stopped, and a later poll would then do nothing. Qt
// then gets up to 5 ms for its own events.
void turn(asio::io_context& io) {
    io.poll();
    io.restart();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool draw(const QDir& folder, const QString& suffix) {
    asio::io_context io;
    StoppingFilter filter;
    filter.statusValue = DemoData::status();
    const auto hour = std::chrono::hours(1);
    FilterModel model(filter, io.get_executor(), FilterModel::Options{false, false, {hour, hour, hour, 5}});
    model.refresh(false);
    // The first refresh only completes as the context is turned, so this waits up to 200 turns for
    // the demo status to arrive before the filter is stopped.
    for (int i = 0; i < 200 && !model.reachable(); ++i) turn(io);
    filter.stopped = true;
    model.refresh(false);
    for (int i = 0; i < 200 && model.reachable(); ++i) turn(io);
    // The picture needs a filter that does not answer while its last status is still held, which
    // is the state the section must not take at its word.
    if (model.reachable() || !model.status()) {
        std::fprintf(stderr, "the filter did not stop as asked\n");
        return false;
    }

    // gather hands over its setup at once, so the view is not left waiting: no packet filters are
    // listed, packet filters need root and only the demo DNS is kept, as an ordinary user's
    // listing would be.
    NetworkModel::Options options;
    options.gather = [](std::function<void(NetworkSetup)> finished) {
        NetworkSetup setup;
        setup.packetFiltersNeedRoot = true;
        setup.inventory.dns = DemoData::inventory().dns;
        finished(std::move(setup));
    };
    NetworkModel network(options);
    QTemporaryDir directory;
    // Preferences live in a throwaway directory, and the section key makes the window open on
    // Network.
    QSettings settings(directory.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat);
    settings.setValue(MainWindow::sectionKey, QStringLiteral("Network"));
    SystemMessageDialogs dialogs;
    MainWindow window(model, settings, dialogs, {});
    window.addSection(QStringLiteral("Connections"), QStringLiteral("Connections"), [] { return new QWidget; });
    window.addSection(QStringLiteral("Network"), QStringLiteral("Network"),
                      [&] { return new NetworkView(network, model); });
    window.resize(1000, 700);
    window.show();
    // Twenty turns let the gather, the layout and the first paint settle before the grab.
    for (int i = 0; i < 20; ++i) turn(io);
    const QString path = folder.filePath(QStringLiteral("network-filter-stopped-%1.png").arg(suffix));
    if (!window.grab().save(path, "PNG")) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Without a display the window is drawn offscreen; a platform already set is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QDir folder(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    QDir().mkpath(folder.path());
    Appearance::apply(true, false);
    bool ok = draw(folder, QStringLiteral("light"));
    Appearance::apply(false, true);
    // draw comes first in the && so the dark picture is drawn even when the light one failed.
    ok = draw(folder, QStringLiteral("dark")) && ok;
    return ok ? 0 : 1;
}
