#include "TervanquilApp/Connections/ConnectionExporter.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>

#include "OrvCore/AppIdentity.hpp"
#include "OrvCore/FileIO.hpp"
#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/Connections/PathStages.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/Widgets/SavedFileDialogs.hpp"
#include "TervanquilCore/Model/CountWords.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"
#include "TervanquilCore/Records/ConnectionExport.hpp"
#include "TervanquilCore/Records/NetworkSummary.hpp"

namespace tervanquil {

namespace ConnectionExporter {

QString extension(Format format) { return format == Format::json ? QStringLiteral("json") : QStringLiteral("csv"); }

QString targetPath(const QString& chosen, Format format) {
    const QFileInfo info(chosen);
    QString base = info.fileName();
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    // A leading dot names a hidden file, not an extension.
    if (dot > 0) base.truncate(dot);
    const QString directory = info.path();
    const QString name = base + QLatin1Char('.') + extension(format);
    return directory == QLatin1String(".") && !chosen.startsWith(QLatin1String("./")) ? name
                                                                                       : directory + QLatin1Char('/') + name;
}

Count Count::of(const std::vector<ConnectionRecord>& records) {
    return {static_cast<std::int64_t>(records.size()), flowTotal(records)};
}

QString note(Count count, Format format) {
    const QString check = QStringLiteral(" The file names apps, paths and destinations: check it before you share it.");
    if (count.connections == count.records) {
        return QStringLiteral("Exports the %1 connections the filter shows.").arg(count.connections) + check;
    }
    if (format == Format::csv) {
        return QStringLiteral("Exports the %1 connections the filter shows as %2: connections that came too fast "
                              "to be booked one by one share a row, with the first one's details.")
                   .arg(count.connections)
                   .arg(QString::fromStdString(counted(count.records, "row", "rows"))) +
               check;
    }
    return QStringLiteral("Exports the %1 connections the filter shows as %2: connections that came too fast "
                          "to be booked one by one share a record, which says how many.")
               .arg(count.connections)
               .arg(QString::fromStdString(counted(count.records, "record", "records"))) +
           check;
}

QString buttonTooltip(Count count) {
    if (count.connections == count.records) {
        return QStringLiteral("Save the %1 connections the filter shows, with everything known about them")
            .arg(count.connections);
    }
    return QStringLiteral("Save the %1 connections the filter shows (%2), with everything known about them")
        .arg(count.connections)
        .arg(QString::fromStdString(counted(count.records, "record", "records")));
}

namespace {

const QString csvFilter = QStringLiteral("Comma-separated text (*.csv)");
const QString jsonFilter = QStringLiteral("JSON (*.json)");

} // namespace

std::unique_ptr<QFileDialog> saveDialog(QWidget* parent, const QString& suggestedName, Count count) {
    auto dialog = std::make_unique<QFileDialog>(parent, QStringLiteral("Export Connections"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // The dialog's own question would name the file before its extension
    // is settled; the export asks for the file it really writes.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilters({csvFilter, jsonFilter});
    dialog->selectFile(suggestedName);
    auto* accessory = new ExportAccessory(count, dialog.get());
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
    }
    // The Format buttons decide what is written; the dialog's file type
    // follows them, and a file type chosen there moves them along.
    const auto filterFor = [](Format format) { return format == Format::json ? jsonFilter : csvFilter; };
    dialog->selectNameFilter(filterFor(accessory->options().format));
    QFileDialog* raw = dialog.get();
    QObject::connect(accessory, &ExportAccessory::formatChanged, raw,
                     [raw, filterFor](Format format) { raw->selectNameFilter(filterFor(format)); });
    QObject::connect(raw, &QFileDialog::filterSelected, accessory, [accessory](const QString& filter) {
        accessory->setFormat(filter == jsonFilter ? Format::json : Format::csv);
    });
    return dialog;
}

namespace {

class DesktopDialogs : public Dialogs {
public:
    std::optional<Choice> chooseFile(QWidget* parent, const QString& suggestedName, Count count) override {
        const auto made = saveDialog(parent, suggestedName, count);
        QFileDialog& dialog = *made;
        auto* accessory = dialog.findChild<ExportAccessory*>();
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return Choice{dialog.selectedFiles().front(), accessory->options()};
    }

    bool confirmReplace(QWidget* parent, const QString& path) override {
        return QMessageBox::question(parent, QStringLiteral("Export Connections"),
                                     QStringLiteral("“%1” already exists. Replace it?").arg(QFileInfo(path).fileName()),
                                     QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) == QMessageBox::Yes;
    }

    void showFailure(QWidget* parent, const QString& message, const QString& detail) override {
        showSaveFailure(parent, message, detail);
    }

    void reveal(const QString& path) override { showContainingFolder(path); }
};

// Only a filter that answers now has a mode in force.
bool answers(const FilterModel* model) { return model && model->reachable() && model->status(); }

// A filter that stopped answering has no mode in force, as one that never
// answered: both are the one word readers of the file know for that.
std::string modeName(const FilterModel* model) {
    if (!answers(model)) return "unknown";
    return std::string(rawValue(model->status()->mode.kind));
}

using PathTable = std::unordered_map<UUID, std::vector<PathStage>>;

// The path of every record, one after the other, against a network setup
// refreshed once when it is older than a minute. A route is looked up once
// per address and a proxy once per host (or address) and port, for this
// export only. Lives until it hands over the table.
class PathGathering : public QObject {
public:
    PathGathering(NetworkModel& network, std::vector<ConnectionRecord> records, std::function<void(PathTable)> finished)
        : network_(network), records_(std::move(records)), finished_(std::move(finished)) {}

    void start() {
        network_.refreshIfNeeded([self = QPointer<PathGathering>(this)] {
            if (self) self->next();
        });
    }

private:
    static std::string proxyKey(const Destination& destination) {
        return destination.host.value_or(destination.address.value_or("")) + "|" +
               std::to_string(destination.port.value_or(0));
    }

    // Builds every record whose lookups are known and starts the first one
    // that is not; its answer comes back here.
    void next() {
        for (; index_ < records_.size(); ++index_) {
            const auto& record = records_[index_];
            const auto& destination = record.flow.destination;
            std::optional<RouteInfo> route;
            if (destination.address) {
                const auto known = routes_.find(*destination.address);
                if (known == routes_.end()) {
                    network_.route(*destination.address, this,
                                   [this, address = *destination.address](std::optional<RouteInfo> found) {
                                       routes_[address] = std::move(found);
                                       next();
                                   });
                    return;
                }
                route = known->second;
            }
            const std::string key = proxyKey(destination);
            const auto proxy = proxies_.find(key);
            if (proxy == proxies_.end()) {
                network_.proxy(destination.host, destination.address, destination.port, this,
                               [this, key](std::optional<ProxyChoice> found) {
                                   proxies_[key] = std::move(found);
                                   next();
                               });
                return;
            }
            paths_[record.id()] = PathBuilder::build(record, network_.inventory(), route, proxy->second);
        }
        auto finished = std::move(finished_);
        auto paths = std::move(paths_);
        deleteLater();
        finished(std::move(paths));
    }

    NetworkModel& network_;
    const std::vector<ConnectionRecord> records_;
    std::function<void(PathTable)> finished_;
    std::size_t index_ = 0;
    PathTable paths_;
    std::unordered_map<std::string, std::optional<RouteInfo>> routes_;
    std::unordered_map<std::string, std::optional<ProxyChoice>> proxies_;
};

void writeExport(QWidget* parent, const std::vector<ConnectionRecord>& records, const QString& filter,
                 const Context& context, const Options& options, const QString& target, const PathTable& paths) {
    Dialogs& dialogs = context.dialogs ? *context.dialogs : desktopDialogs();
    std::vector<ConnectionExport::Row> rows;
    rows.reserve(records.size());
    for (const auto& record : records) {
        std::optional<std::vector<PathStage>> stages;
        if (options.includePath) {
            const auto found = paths.find(record.id());
            stages = found != paths.end() ? found->second : PathStages::withoutNetworkProbe(record);
        }
        rows.emplace_back(record, stages, context.timeZone);
    }

    std::string bytes;
    try {
        if (options.format == Format::csv) {
            bytes = ConnectionExport::csv(rows, options.includePath);
        } else {
            // The setup as the model holds it now: refreshed only when the
            // paths were wanted.
            NetworkInventory inventory = context.network ? context.network->inventory() : NetworkInventory{};
            if (context.network && context.model) NetworkProbe::addOwnFilter(inventory, answers(context.model));
            const NetworkSummary network(inventory);
            const std::string application =
                "Tervanquil " + orv::AppIdentity::appVersion() + " (" + orv::AppIdentity::appBuild() + ")";
            // A setup listed without root lacks the packet filters: the file
            // says so, as the report does, rather than pass for a computer
            // without any.
            std::vector<std::string> notes;
            if (context.network && context.network->packetFiltersNeedRoot())
                notes.emplace_back("The packet filters could not be listed: that needs root. \"tervanquil --cli "
                                   "network\" run as root (for example with sudo) shows them.");
            if (context.network)
                for (const auto& note : context.network->notes()) notes.push_back(note);
            bytes = ConnectionExport::json(rows, filter.toStdString(), modeName(context.model), application, network,
                                           context.clock(), notes);
        }
        // The history of every user of this computer: readable by its writer
        // alone until they choose to share it.
        orv::writeFileAtomically(target.toStdString(), bytes, 0600, 0755);
    } catch (const std::system_error& failure) {
        dialogs.showFailure(parent, QStringLiteral("The export failed"),
                            QString::fromStdString(failure.code().message()));
        return;
    } catch (const std::exception& failure) {
        dialogs.showFailure(parent, QStringLiteral("The export failed"), QString::fromStdString(failure.what()));
        return;
    }
    dialogs.reveal(target);
}

} // namespace

Dialogs& desktopDialogs() {
    static DesktopDialogs dialogs;
    return dialogs;
}

void run(QWidget* parent, const std::vector<ConnectionRecord>& records, const QString& filter, const Context& context,
         std::function<void()> done) {
    Dialogs& dialogs = context.dialogs ? *context.dialogs : desktopDialogs();
    const auto choice = dialogs.chooseFile(parent, QString::fromStdString(ConnectionTexts::suggestedExportName(context.clock())),
                                           Count::of(records));
    const auto end = [&done] {
        if (done) done();
    };
    if (!choice || choice->path.isEmpty()) return end();
    const Options options = choice->options;
    // The extension first: the question about replacing a file is about the
    // file that is really written.
    const QString target = targetPath(choice->path, options.format);
    if (QFileInfo::exists(target) && !dialogs.confirmReplace(parent, target)) return end();

    if (!options.includePath || !context.network) {
        writeExport(parent, records, filter, context, options, target, {});
        return end();
    }
    // The window that asked may close while the lookups run; the outcome is
    // still shown, without it.
    auto* gathering = new PathGathering(
        *context.network, records,
        [window = QPointer<QWidget>(parent), records, filter, context, options, target,
         done = std::move(done)](PathTable paths) {
            writeExport(window, records, filter, context, options, target, paths);
            if (done) done();
        });
    gathering->start();
}

} // namespace ConnectionExporter

ExportAccessory::ExportAccessory(ConnectionExporter::Count count, QWidget* parent)
    : QWidget(parent), formats_(new QButtonGroup(this)) {
    setObjectName(QStringLiteral("exportAccessory"));
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("Format"), this));
    auto* csv = new QRadioButton(QStringLiteral("CSV (spreadsheet)"), this);
    csv->setObjectName(QStringLiteral("formatCSV"));
    auto* json = new QRadioButton(QStringLiteral("JSON (everything, with the network setup)"), this);
    json->setObjectName(QStringLiteral("formatJSON"));
    formats_->addButton(csv, static_cast<int>(ConnectionExporter::Format::csv));
    formats_->addButton(json, static_cast<int>(ConnectionExporter::Format::json));
    csv->setChecked(true);
    connect(formats_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked) Q_EMIT formatChanged(static_cast<ConnectionExporter::Format>(id));
    });
    layout->addWidget(csv);
    layout->addWidget(json);
    // A check box never wraps its text: at this width the "slower" would be
    // cut off. The text is a wrapping label beside the box, which a click
    // on it ticks as a click on the box's own text would.
    const QString pathText =
        QStringLiteral("Include the network path of each connection (route, proxy, DNS, filters; slower)");
    includePath_ = new QCheckBox(this);
    includePath_->setObjectName(QStringLiteral("includePath"));
    includePath_->setAccessibleName(pathText);
    auto* pathLabel = new ClickableLabel(pathText, this);
    pathLabel->setObjectName(QStringLiteral("includePathText"));
    pathLabel->setWordWrap(true);
    connect(pathLabel, &ClickableLabel::clicked, includePath_, &QCheckBox::click);
    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(6);
    pathRow->addWidget(includePath_, 0, Qt::AlignTop);
    pathRow->addWidget(pathLabel, 1);
    layout->addLayout(pathRow);
    note_ = new QLabel(ConnectionExporter::note(count, ConnectionExporter::Format::csv), this);
    note_->setObjectName(QStringLiteral("exportNote"));
    note_->setWordWrap(true);
    note_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(note_);
    // The dialog's grid gives a row the height of its size hint, worked out
    // before the wrapped texts know their width: ask for the height they
    // take at this width, again when the note changes with the format.
    const auto fit = [this, layout] {
        layout->activate();
        setMinimumHeight(layout->totalHeightForWidth(width()));
    };
    connect(this, &ExportAccessory::formatChanged, note_, [this, count, fit](ConnectionExporter::Format format) {
        note_->setText(ConnectionExporter::note(count, format));
        fit();
    });
    fit();
}

void ExportAccessory::setFormat(ConnectionExporter::Format format) {
    formats_->button(static_cast<int>(format))->setChecked(true);
}

ConnectionExporter::Options ExportAccessory::options() const {
    return {static_cast<ConnectionExporter::Format>(formats_->checkedId()), includePath_->isChecked()};
}

} // namespace tervanquil
