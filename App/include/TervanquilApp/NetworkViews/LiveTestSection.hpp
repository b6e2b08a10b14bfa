#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "TervanquilCore/Network/LiveTest.hpp"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tervanquil {

class FilterModel;

// "Test a destination": the user types a host or host:port, the live test
// runs off the GUI thread, and its steps come back with what the filter's
// own history says about the destination, then a one-line diagnosis.
class LiveTestSection : public QWidget {
    Q_OBJECT
public:
    // Blocks for as long as the test takes; it runs on a worker thread.
    using Probe = std::function<LiveTest(const std::string& host, std::int64_t port, double timeout)>;

    // The live test of this computer unless a probe is given.
    explicit LiveTestSection(FilterModel& model, Probe probe = {}, QWidget* parent = nullptr);

    struct Target {
        std::string host;
        std::int64_t port = 443;

        bool operator==(const Target&) const = default;
    };
    // What the typed text names: a web address loses its scheme and path, a
    // port follows the only colon or a bracketed IPv6 address, else port
    // 443. Nothing when no host is left.
    static std::optional<Target> parseTarget(const QString& text);

    const std::optional<LiveTest>& result() const { return result_; }
    bool running() const { return running_; }

Q_SIGNALS:
    // A test ended and its result is shown.
    void finished();

private:
    void run();
    void finish(LiveTest test);
    void setRunning(bool running);
    void updateButton();
    void showResult();

    FilterModel& model_;
    Probe probe_;
    std::optional<LiveTest> result_;
    bool running_ = false;

    QLineEdit* field_;
    QPushButton* button_;
    QWidget* steps_;
    QGridLayout* grid_;
    QLabel* summary_;
};

} // namespace tervanquil
