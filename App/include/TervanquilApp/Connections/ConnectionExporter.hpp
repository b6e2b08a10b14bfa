#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QLabel>
#include <QString>
#include <QWidget>

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Records/TimeZone.hpp"

class QButtonGroup;
class QCheckBox;
class QFileDialog;

namespace tervanquil {

class FilterModel;
class NetworkModel;

// Writes connection records to a CSV or JSON file the user names, optionally
// with each connection's path. Every outcome is shown to the user; nothing is
// returned.
namespace ConnectionExporter {

enum class Format { csv, json };
QString extension(Format format);

struct Options {
    Format format = Format::csv;
    bool includePath = false;
};

// What an export holds: a row per record, and the connections the records
// stand for; more than the rows where connections came too fast to be
// booked one by one and share a record.
struct Count {
    std::int64_t records = 0;
    std::int64_t connections = 0;
    static Count of(const std::vector<ConnectionRecord>& records);
    bool operator==(const Count&) const = default;
};

// The save dialog's note on what the file holds in the format chosen: a CSV
// line has no room for how many connections a record stands for.
QString note(Count count, Format format);
// The export button's tooltip.
QString buttonTooltip(Count count);

// The dialogs of an export, so tests need none.
class Dialogs {
public:
    struct Choice {
        QString path; // as the user typed or picked it
        Options options;
    };
    virtual ~Dialogs() = default;
    // The save dialog with the export's choices; nothing when cancelled.
    virtual std::optional<Choice> chooseFile(QWidget* parent, const QString& suggestedName, Count count) = 0;
    // Asked only for the path that will really be written.
    virtual bool confirmReplace(QWidget* parent, const QString& path) = 0;
    virtual void showFailure(QWidget* parent, const QString& message, const QString& detail) = 0;
    virtual void reveal(const QString& path) = 0;
};

// The file dialogs of the desktop; shows the file in the file manager.
Dialogs& desktopDialogs();

struct Context {
    FilterModel* model = nullptr; // only its last status is read
    // The network setup the JSON export digests, refreshed and asked for
    // routes and proxies when the paths are wanted. Without one (tests of
    // the file alone) the setup is an empty one and the path stages that
    // need it say they are not known.
    NetworkModel* network = nullptr;
    std::function<Date()> clock = [] { return currentDate(); };
    TimeZone timeZone = TimeZone::current();
    Dialogs* dialogs = nullptr; // desktopDialogs() when none
};

// The chosen name with its extension settled by the format: another
// extension is replaced, a missing one added.
QString targetPath(const QString& chosen, Format format);

// Returns once the file is chosen; with the paths wanted, the lookups
// are awaited on the GUI thread's event loop before the file is written.
// `done` runs once the export has ended, whatever its outcome.
void run(QWidget* parent, const std::vector<ConnectionRecord>& records, const QString& filter, const Context& context,
         std::function<void()> done = {});

} // namespace ConnectionExporter

// The export's choices, shown inside the save dialog.
class ExportAccessory : public QWidget {
    Q_OBJECT
public:
    ExportAccessory(ConnectionExporter::Count count, QWidget* parent = nullptr);
    ConnectionExporter::Options options() const;
    void setFormat(ConnectionExporter::Format format);

Q_SIGNALS:
    void formatChanged(ConnectionExporter::Format format);

private:
    QButtonGroup* formats_;
    QCheckBox* includePath_;
    QLabel* note_ = nullptr;
};

// A label a click on which does what a click on its check box does.
class ClickableLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        Q_EMIT clicked();
    }
};

namespace ConnectionExporter {
// The desktop's save dialog with the export's choices below it; its file
// type and the Format buttons always agree, choosing either moves the other.
std::unique_ptr<QFileDialog> saveDialog(QWidget* parent, const QString& suggestedName, Count count);
} // namespace ConnectionExporter

} // namespace tervanquil
