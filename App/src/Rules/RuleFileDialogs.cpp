// The file dialogs, messages and file manager of the running application,
// behind RuleFiles::Dialogs.

#include <algorithm>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFontMetrics>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>

#include "TervanquilApp/Rules/RuleFileDialogs.hpp"

namespace tervanquil::RuleFiles {

namespace {

QString nameFilter(Format format) {
    switch (format) {
    case Format::csv: return QStringLiteral("CSV (spreadsheet) (*.csv)");
    case Format::json: return QStringLiteral("JSON (*.json)");
    case Format::profile: return QStringLiteral("Configuration profile for device management (*.mobileconfig)");
    }
    return {};
}

// A line under the dialog's own controls. Qt's own dialog (not the desktop
// portal's) lays itself out in a grid, which takes the line as its last row.
void addNote(QFileDialog& dialog, const QString& text, const char* objectName) {
    auto* note = new QLabel(text, &dialog);
    note->setObjectName(QString::fromLatin1(objectName));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) grid->addWidget(note, grid->rowCount(), 0, 1, -1);
}

} // namespace

ExportDialog::ExportDialog(QWidget* parent, int count) : QFileDialog(parent) {
    // The overwrite question must cover the name that is written, which only
    // Qt's own dialog lets us settle before it asks.
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptSave);
    setFileMode(QFileDialog::AnyFile);
    setWindowTitle(QStringLiteral("Export Rules"));
    QStringList filters;
    for (Format format : allFormats) filters << nameFilter(format);
    setNameFilters(filters);
    selectNameFilter(filters.front());
    setDefaultSuffix(QString::fromLatin1(fileExtension(Format::csv)));
    selectFile(QString::fromLatin1(exportName));
    connect(this, &QFileDialog::filterSelected, this,
            [this] { setDefaultSuffix(QString::fromLatin1(fileExtension(format()))); });
    addNote(*this, countText(count), "countText");
}

Format ExportDialog::format() const {
    const qsizetype index = nameFilters().indexOf(selectedNameFilter());
    return index >= 0 && index < static_cast<qsizetype>(std::size(allFormats)) ? allFormats[index] : Format::csv;
}

bool ExportDialog::settleName() {
    const QStringList files = selectedFiles();
    if (files.size() != 1 || QFileInfo(files.front()).isDir()) return false;
    const QString settled = QString::fromStdString(fileNameFor(files.front().toStdString(), format()).string());
    if (settled == files.front()) return false;
    // The name field now shows the final name, and Qt's own question about
    // an existing file is asked for it.
    selectFile(settled);
    return true;
}

void ExportDialog::accept() {
    settleName();
    QFileDialog::accept();
}


std::optional<Dialogs::SaveChoice> ExportDialog::choice() {
    const QStringList files = selectedFiles();
    if (files.size() != 1) return std::nullopt;
    // Return in the name field can accept the typed name without it passing
    // through accept(): the format's extension is settled on what is written
    // whatever closed the dialog, with the question about an existing file
    // asked here when the dialog did not ask it about this name.
    const std::filesystem::path chosen = files.front().toStdString();
    const std::filesystem::path settled = fileNameFor(chosen, format());
    if (settled != chosen && std::filesystem::exists(settled)) {
        const QString name = QString::fromStdString(settled.filename().string());
        QMessageBox question(QMessageBox::Warning, windowTitle(),
                             QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(name),
                             QMessageBox::Yes | QMessageBox::No, parentWidget());
        question.setTextFormat(Qt::PlainText);
        question.setDefaultButton(QMessageBox::No);
        if (question.exec() != QMessageBox::Yes) return std::nullopt;
    }
    return Dialogs::SaveChoice{settled, format()};
}

std::optional<Dialogs::SaveChoice> SystemDialogs::chooseExportFile(QWidget* parent, int count) {
    ExportDialog dialog(parent, count);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.choice();
}

std::optional<std::filesystem::path> SystemDialogs::chooseImportFile(QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setWindowTitle(QStringLiteral("Import Rules"));
    dialog.setNameFilters({QStringLiteral("Rule sets (*.csv *.json *.xml *.plist *.mobileconfig)"),
                           QStringLiteral("All files (*)")});
    addNote(dialog, QStringLiteral("Choose a CSV, a JSON export, or a configuration profile with ManagedRules."),
            "importMessage");
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.size() != 1) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
}

void SystemDialogs::inform(QWidget* parent, const QString& message, const QString& informative) {
    auto* box = new QMessageBox(QMessageBox::Information, message, message, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(informative);
    // Rule values and file texts appear here as they are, never as markup.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        // The box sizes itself to its short message; a summary of a
        // sentence or two would otherwise wrap after every few words.
        const QFontMetrics metrics = label->fontMetrics();
        label->setMinimumWidth(std::min(metrics.horizontalAdvance(informative), metrics.averageCharWidth() * 60));
    }
    box->open();
}

void SystemDialogs::reveal(const std::filesystem::path& file) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{url.toString()} << QString();
    // Without a file manager on the desktop bus, the folder opens instead.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher* self) {
        if (self->isError()) QDesktopServices::openUrl(folder);
        self->deleteLater();
    });
}

std::shared_ptr<Dialogs> systemDialogs() { return std::make_shared<SystemDialogs>(); }

} // namespace tervanquil::RuleFiles
