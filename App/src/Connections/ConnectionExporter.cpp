#include "TervanquilApp/Connections/ConnectionExporter.hpp"

#include <system_error>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include "OrvCore/AppIdentity.hpp"
#include "OrvCore/FileIO.hpp"
#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/Connections/PathStages.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Widgets/SavedFileDialogs.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"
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

namespace {

class DesktopDialogs : public Dialogs {
public:
    std::optional<Choice> chooseFile(QWidget* parent, const QString& suggestedName, int count) override {
        QFileDialog dialog(parent, QStringLiteral("Export Connections"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // The dialog's own question would name the file before its extension
        // is settled; the export asks for the file it really writes.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setNameFilters({QStringLiteral("Comma-separated text (*.csv)"), QStringLiteral("JSON (*.json)")});
        dialog.selectFile(suggestedName);
        auto* accessory = new ExportAccessory(count, &dialog);
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
        }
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

std::string modeName(const FilterModel* model) {
    if (!model || !model->status()) return "unknown";
    return std::string(rawValue(model->status()->mode.kind));
}

} // namespace

Dialogs& desktopDialogs() {
    static DesktopDialogs dialogs;
    return dialogs;
}

void run(QWidget* parent, const std::vector<ConnectionRecord>& records, const QString& filter, const Context& context) {
    Dialogs& dialogs = context.dialogs ? *context.dialogs : desktopDialogs();
    const auto choice = dialogs.chooseFile(parent, QString::fromStdString(ConnectionTexts::suggestedExportName(context.clock())),
                                           static_cast<int>(records.size()));
    if (!choice || choice->path.isEmpty()) return;
    const Options options = choice->options;
    // The extension first: the question about replacing a file is about the
    // file that is really written.
    const QString target = targetPath(choice->path, options.format);
    if (QFileInfo::exists(target) && !dialogs.confirmReplace(parent, target)) return;

    std::vector<ConnectionExport::Row> rows;
    rows.reserve(records.size());
    for (const auto& record : records) {
        std::optional<std::vector<PathStage>> stages;
        if (options.includePath) stages = PathStages::withoutNetworkProbe(record);
        rows.emplace_back(record, stages, context.timeZone);
    }

    std::string bytes;
    try {
        if (options.format == Format::csv) {
            bytes = ConnectionExport::csv(rows, options.includePath);
        } else {
            std::optional<NetworkSummary> network;
            if (context.inventory) {
                if (auto inventory = context.inventory()) network = NetworkSummary(*inventory);
            }
            const std::string application =
                "Tervanquil " + orv::AppIdentity::appVersion() + " (" + orv::AppIdentity::appBuild() + ")";
            bytes = ConnectionExport::json(rows, filter.toStdString(), modeName(context.model), application, network,
                                           context.clock());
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

} // namespace ConnectionExporter

ExportAccessory::ExportAccessory(int count, QWidget* parent) : QWidget(parent), formats_(new QButtonGroup(this)) {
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
    layout->addWidget(csv);
    layout->addWidget(json);
    includePath_ =
        new QCheckBox(QStringLiteral("Include the network path of each connection (route, proxy, DNS, filters; slower)"), this);
    includePath_->setObjectName(QStringLiteral("includePath"));
    layout->addWidget(includePath_);
    auto* note = new QLabel(QStringLiteral("Exports the %1 connections the filter shows. The file names apps, paths and "
                                           "destinations: check it before you share it.")
                                .arg(count),
                            this);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(note);
}

ConnectionExporter::Options ExportAccessory::options() const {
    return {static_cast<ConnectionExporter::Format>(formats_->checkedId()), includePath_->isChecked()};
}

} // namespace tervanquil
