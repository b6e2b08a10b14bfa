// Frame time of the connection table while rows arrive at 100 per second.
// Two runs:
//   section  the whole Connections section over the filter model (which keeps
//            the newest 500 records), its history answered by a fake filter;
//   table    the table model and the section's table view over 10,000
//            records.
//
// Timed (the default): five seconds each, a new snapshot every 10 ms and a
// frame drawn every 16 ms; a frame's time is how late it came plus the
// repaint itself. Prints how many passes reached the table, the longest
// frame, the 99th percentile, and the GUI thread's CPU time per arrival and
// per frame, which a loaded machine skews far less than the wall clock.
//
// --steps N: instead of timers, N arrivals one after another, each applied
// in full (the worker awaited without spinning) and followed by one repaint.
// The same work every run, for callgrind: the arrivals are `arrival`, the
// repaints `frame`. Prints the GUI thread's CPU time per step.
//
// --only section|table: one of the two runs. Offscreen unless a display
// platform is set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QThreadPool>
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

double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Run {
    const char* name;
    QWidget& widget;
    ConnectionsTableModel& model;
    std::function<void()> arrive;              // a new snapshot
    std::function<void()> settle;              // until the arrival is shown
    std::function<std::size_t()> rows;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * share))];
}

// Runs `arrive` every 10 ms and draws the widget every 16 ms for five seconds.
void timed(const Run& run) {
    std::vector<double> frames, arrivalCpu, frameCpu;
    int shown = 0;
    QObject::connect(&run.model, &ConnectionsTableModel::rowsChanged, &run.widget, [&] { ++shown; });
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer arrivals;
    QObject::connect(&arrivals, &QTimer::timeout, [&] {
        const double cpu = threadMilliseconds();
        run.arrive();
        arrivalCpu.push_back(threadMilliseconds() - cpu);
    });
    QTimer frame;
    frame.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frame, &QTimer::timeout, [&] {
        const double cpu = threadMilliseconds();
        const qint64 start = clock.nsecsElapsed();
        run.widget.repaint();
        const qint64 end = clock.nsecsElapsed();
        frameCpu.push_back(threadMilliseconds() - cpu);
        if (last != 0) frames.push_back(std::max(0.0, (start - last) / 1e6 - 16.0) + (end - start) / 1e6);
        last = end;
    });
    QEventLoop loop;
    const double cpuBefore = threadMilliseconds();
    arrivals.start(10);
    frame.start(16);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpuTotal = threadMilliseconds() - cpuBefore;
    if (frames.empty()) return;
    std::printf("%s: %zu frames, %zu arrivals, %d passes shown, %zu rows: longest frame %.1f ms, 99th percentile %.1f ms\n",
                run.name, frames.size(), arrivalCpu.size(), shown, run.rows(), *std::max_element(frames.begin(), frames.end()),
                percentile(frames, 0.99));
    // The arrival's own call; a worker pass's result is applied later, in
    // the GUI thread's other time.
    std::printf("%s: GUI thread CPU %.0f ms in 5 s; per arrival call %.2f ms (longest %.2f), per frame %.2f ms "
                "(longest %.2f)\n",
                run.name, cpuTotal, percentile(arrivalCpu, 0.5), *std::max_element(arrivalCpu.begin(), arrivalCpu.end()),
                percentile(frameCpu, 0.5), *std::max_element(frameCpu.begin(), frameCpu.end()));
}

// Kept out of line so that callgrind shows each as one entry.
[[gnu::noinline]] void arrival(const Run& run) {
    run.arrive();
    run.settle();
}

[[gnu::noinline]] void frame(const Run& run) { run.widget.repaint(); }

void stepped(const Run& run, int steps) {
    std::vector<double> arrivals, frames;
    for (int step = 0; step < steps; ++step) {
        double cpu = threadMilliseconds();
        arrival(run);
        arrivals.push_back(threadMilliseconds() - cpu);
        cpu = threadMilliseconds();
        frame(run);
        frames.push_back(threadMilliseconds() - cpu);
    }
    if (steps == 0) return;
    std::printf("%s: %d steps, %zu rows shown: GUI thread CPU per arrival %.2f ms (longest %.2f), per frame %.2f ms "
                "(longest %.2f)\n",
                run.name, steps, run.rows(), percentile(arrivals, 0.5), *std::max_element(arrivals.begin(), arrivals.end()),
                percentile(frames, 0.5), *std::max_element(frames.begin(), frames.end()));
}

void measure(const Run& run, int steps) {
    if (steps >= 0) {
        stepped(run, steps);
    } else {
        timed(run);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int steps = -1;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--steps") == 0) steps = std::stoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }

    if (only.empty() || only == "section") {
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
        const auto pumpOnce = [&] {
            io.poll();
            io.restart();
        };
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout, pumpOnce);
        pump.start(1);
        model.refresh(true);
        while (view.records().empty()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (steps >= 0) pump.stop();
        measure(Run{"section", view, view.tableModel(),
                    [&] {
                        filter.historyValue.erase(filter.historyValue.begin());
                        filter.historyValue.push_back(record(next++));
                        model.refresh(true);
                    },
                    [&] {
                        const auto shown = [&] {
                            return !model.history().empty() && model.history().back().id() == filter.historyValue.back().id();
                        };
                        while (!shown() || view.tableModel().deriving()) {
                            pumpOnce();
                            QApplication::processEvents();
                            QThreadPool::globalInstance()->waitForDone();
                        }
                    },
                    [&] { return view.records().size(); }},
                steps);
    }

    if (only.empty() || only == "table") {
        ConnectionsTableModel model;
        std::vector<ConnectionRecord> snapshot;
        int next = 0;
        for (; next < 10'000; ++next) snapshot.push_back(record(next));
        model.setExpression(QString::fromLatin1(expression));
        model.setSnapshot(snapshot);
        QWidget window;
        QTableView* table = ConnectionsView::makeTableView(model, &window);
        table->resize(1200, 800);
        window.resize(1200, 800);
        window.show();
        // The first 10,000 rows are the initial load, not an arrival.
        while (model.deriving() || model.shownCount() == 0) QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
        measure(Run{"table", window, model,
                    [&] {
                        snapshot.erase(snapshot.begin());
                        snapshot.push_back(record(next++));
                        model.setSnapshot(snapshot);
                    },
                    [&] {
                        while (model.deriving()) {
                            QThreadPool::globalInstance()->waitForDone();
                            QApplication::processEvents();
                        }
                    },
                    [&] { return model.shownCount(); }},
                steps);
    }
    return 0;
}
