/*
 * Maps an executable's path to the icon named by the desktop entries that launch it, and turns
 * that name into a QIcon. The first lookup scans every *.desktop file under the configured
 * directories, subfolders included. It keeps only entries that have an Icon and whose Exec program
 * resolves to a file; later lookups read the built map. Both the stored paths and the looked-up
 * ones go through resolved, so a symlinked launcher and its target meet on one key.
 */
#include "TervanquilApp/Prompt/ApplicationIcons.hpp"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStyle>
#include <QTextStream>

#include "TervanquilApp/Catalog/RunningPrograms.hpp"

namespace tervanquil {

namespace {

// When the file exists, symlinks and relative parts are followed. A path that does not exist comes
// back unchanged, so it is still looked up, only without a canonical form.
QString resolved(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// The Exec and Icon values of a desktop entry's main group.
struct Entry {
    QString exec;
    QString icon;
};

// Reads only key=value lines under [Desktop Entry]; any other group header stops reading until
// that header comes again. An unreadable file gives both fields empty, which load skips, and a
// repeated key keeps its last value.
Entry readEntry(const QString& file) {
    Entry entry;
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly | QIODevice::Text)) return entry;
    QTextStream stream(&input);
    bool inMain = false;
    // Entries are small; a huge file is no desktop entry.
    for (int lines = 0; !stream.atEnd() && lines < 2000; ++lines) {
        const QString line = stream.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain) continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Exec")) entry.exec = value;
        else if (key == QLatin1String("Icon")) entry.icon = value;
    }
    return entry;
}

} // namespace

ApplicationIcons::ApplicationIcons(QStringList applicationDirectories) : directories_(std::move(applicationDirectories)) {}

ApplicationIcons& ApplicationIcons::shared() {
    // Built once, on first use, from the platform's applications folders in their standard order.
    static ApplicationIcons icons(QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation));
    return icons;
}

// The catalogue's reading of Exec: a shell, an interpreter or a launcher is
// never given an application's icon, or every script it runs would wear it.
QString ApplicationIcons::program(const QString& exec) {
    const auto found = DesktopEntries::execProgram(exec.toStdString());
    return found ? QString::fromStdString(*found) : QString();
}

void ApplicationIcons::load() {
    loaded_ = true;
    for (const QString& directory : directories_) {
        QDirIterator files(directory, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const Entry entry = readEntry(files.next());
            if (entry.icon.isEmpty()) continue;
            QString executable = program(entry.exec);
            if (executable.isEmpty()) continue;
            // A bare program name is looked up on PATH; one not found there gives an empty string,
            // and the entry is skipped.
            if (!executable.startsWith(QLatin1Char('/'))) executable = QStandardPaths::findExecutable(executable);
            if (executable.isEmpty()) continue;
            // Earlier folders win.
            icons_.emplace(resolved(executable), entry.icon);
        }
    }
}

std::optional<QString> ApplicationIcons::iconName(const QString& executable) {
    // The map is filled once, so a desktop entry added later is not seen in this run.
    if (!loaded_) load();
    const auto it = icons_.find(resolved(executable));
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

QIcon ApplicationIcons::generic() {
    return QIcon::fromTheme(QStringLiteral("application-x-executable"),
                            QApplication::style()->standardIcon(QStyle::SP_DesktopIcon));
}

QIcon ApplicationIcons::icon(const QString& executable) {
    const auto name = iconName(executable);
    if (!name) return generic();
    // An Icon value may be a file path rather than a theme name; a file that does not load gives a
    // null icon and so the generic one.
    if (QDir::isAbsolutePath(*name)) {
        QIcon icon(*name);
        return icon.isNull() ? generic() : icon;
    }
    return QIcon::fromTheme(*name, generic());
}

} // namespace tervanquil
