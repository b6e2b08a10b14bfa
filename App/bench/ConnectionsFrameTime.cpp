// Frame time of the connection table while rows arrive at 100 per second.
// Two runs of five seconds each:
//   section  the whole Connections section over the filter model (which keeps
//            the newest 500 records), its history answered by a fake filter;
//   table    the table model and a table view over 10,000 records.
// A frame is drawn every 16 ms; a frame's time is how late it came plus the
// repaint itself. Prints the longest frame and the 99th percentile of each
// run. Offscreen unless a display platform is set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <asio/io_context.hpp>

#include "Connections/Records.hpp"
#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilApp/Connections/ConnectionsView.hpp"
#include "TervanquilApp/Connections/ViewPreferences.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

using namespace tervanquil;

namespace {

constexpr const char* expression = "!ip.private && port in {80 443}";

ConnectionRecord record(int i) {
    static const char* apps[] = {"/usr/bin/curl", "/usr/lib/firefox/firefox", "/usr/bin/ssh", "/usr/bin/apt"};
    return testing::connection(apps[i % 4], "host" + std::to_string(i) + ".example.org",
                               "203.0." + std::to_string(i % 250) + "." + std::to_string(i % 200), 443,
                               i % 3 ? Verdict::allow : Verdict::deny, 1'000'000 - i);
}

// Runs `arrive` every 10 ms and draws `widget` every 16 ms for five seconds.
void measure(const char* name, QWidget& widget, const std::function<void()>& arrive, const std::function<std::size_t()>& rows) {
    std::vector<double> frames;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer arrivals;
    QObject::connect(&arrivals, &QTimer::timeout, arrive);
    QTimer frame;
    frame.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frame, &QTimer::timeout, [&] {
        const qint64 start = clock.nsecsElapsed();
        widget.repaint();
        const qint64 end = clock.nsecsElapsed();
        if (last != 0) frames.push_back(std::max(0.0, (start - last) / 1e6 - 16.0) + (end - start) / 1e6);
        last = end;
    });
    QEventLoop loop;
    arrivals.start(10);
    frame.start(16);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    std::sort(frames.begin(), frames.end());
    if (frames.empty()) return;
    std::printf("%s: %zu frames, %zu rows shown: longest frame %.1f ms, 99th percentile %.1f ms\n", name, frames.size(),
                rows(), frames.back(), frames[static_cast<std::size_t>(frames.size() * 0.99)]);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    {
        asio::io_context io;
        testing::FakeFilter filter;
        const auto hour = std::chrono::hours(1);
        FilterModel model(filter, io.get_executor(), FilterModel::Options{false, false, {hour, hour, hour, 5}});
        QTemporaryDir directory;
        QSettings settings(directory.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat);
        ViewPreferences preferences(settings);
        int next = 0;
        for (; next < 500; ++next) filter.historyValue.push_back(record(next));
        ConnectionsView::Options options;
        options.preferences = &preferences;
        ConnectionsView view(model, std::move(options));
        view.resize(1200, 800);
        view.show();
        view.setExpression(QString::fromLatin1(expression));
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout, [&] {
            io.poll();
            io.restart();
        });
        pump.start(1);
        model.refresh(true);
        while (view.records().empty()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        measure(
            "section",
            view,
            [&] {
                filter.historyValue.erase(filter.historyValue.begin());
                filter.historyValue.push_back(record(next++));
                model.refresh(true);
            },
            [&] { return view.records().size(); });
    }

    {
        ConnectionsTableModel model;
        std::vector<ConnectionRecord> snapshot;
        int next = 0;
        for (; next < 10'000; ++next) snapshot.push_back(record(next));
        model.setExpression(QString::fromLatin1(expression));
        model.setSnapshot(snapshot);
        QTableView table;
        table.setModel(&model);
        table.resize(1200, 800);
        table.show();
        // The first 10,000 rows are the initial load, not an arrival.
        while (model.deriving() || model.shownCount() == 0) QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
        measure(
            "table",
            table,
            [&] {
                snapshot.erase(snapshot.begin());
                snapshot.push_back(record(next++));
                model.setSnapshot(snapshot);
            },
            [&] { return model.shownCount(); });
    }
    return 0;
}
