#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Records/TimeZone.hpp"

class QButtonGroup;
class QCheckBox;

namespace tervanquil {

class FilterModel;
struct NetworkInventory;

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

// The dialogs of an export, so tests need none.
class Dialogs {
public:
    struct Choice {
        QString path; // as the user typed or picked it
        Options options;
    };
    virtual ~Dialogs() = default;
    // The save dialog with the export's choices; nothing when cancelled.
    virtual std::optional<Choice> chooseFile(QWidget* parent, const QString& suggestedName, int count) = 0;
    // Asked only for the path that will really be written.
    virtual bool confirmReplace(QWidget* parent, const QString& path) = 0;
    virtual void showFailure(QWidget* parent, const QString& message, const QString& detail) = 0;
    virtual void reveal(const QString& path) = 0;
};

// The file dialogs of the desktop; shows the file in the file manager.
Dialogs& desktopDialogs();

struct Context {
    FilterModel* model = nullptr; // only its last status is read
    // The network setup the JSON export digests; the "network" member is left
    // out while there is no network probe to give one.
    std::function<std::optional<NetworkInventory>()> inventory;
    std::function<Date()> clock = [] { return currentDate(); };
    TimeZone timeZone = TimeZone::current();
    Dialogs* dialogs = nullptr; // desktopDialogs() when none
};

// The chosen name with its extension settled by the format: another
// extension is replaced, a missing one added.
QString targetPath(const QString& chosen, Format format);

void run(QWidget* parent, const std::vector<ConnectionRecord>& records, const QString& filter, const Context& context);

} // namespace ConnectionExporter

// The export's choices, shown inside the save dialog.
class ExportAccessory : public QWidget {
    Q_OBJECT
public:
    ExportAccessory(int count, QWidget* parent = nullptr);
    ConnectionExporter::Options options() const;

private:
    QButtonGroup* formats_;
    QCheckBox* includePath_;
};

} // namespace tervanquil
