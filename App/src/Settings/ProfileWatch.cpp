#include "TervanquilApp/Settings/ProfileWatch.hpp"

#include <system_error>

#include <QFileSystemWatcher>
#include <QStringList>

#include "ManagedConfigKit/ManagedConfig.hpp"

namespace tervanquil {

ProfileWatch::ProfileWatch(managedconfig::ManagedConfig& config, std::filesystem::path file, QObject* parent)
    : QObject(parent), config_(config), file_(std::move(file)), watcher_(new QFileSystemWatcher(this)) {
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, &ProfileWatch::changed);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &ProfileWatch::changed);
    watch();
}

void ProfileWatch::watch() {
    if (const QStringList watched = watcher_->files() + watcher_->directories(); !watched.isEmpty())
        watcher_->removePaths(watched);
    std::error_code error;
    if (std::filesystem::exists(file_, error)) watcher_->addPath(QString::fromStdString(file_.string()));
    // A folder made or removed above the profile is a change on the way to it.
    for (auto folder = file_.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::is_directory(folder, error)) {
            watcher_->addPath(QString::fromStdString(folder.string()));
            break;
        }
        if (folder == folder.parent_path()) break;
    }
}

void ProfileWatch::changed() {
    // A file replaced by a rename is a new file: watch what is there now.
    watch();
    config_.refresh();
}

} // namespace tervanquil
