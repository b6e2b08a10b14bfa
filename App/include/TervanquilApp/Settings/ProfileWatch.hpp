#pragma once

#include <filesystem>

#include <QObject>

class QFileSystemWatcher;

namespace managedconfig {
class ManagedConfig;
}

namespace tervanquil {

// Follows the organisation's profile file: when it is installed, changed,
// handed to another owner or removed, the settings are read again
// (ManagedConfig::refresh), so that an open settings window shows the new
// forced values and hands the filter a changed time-out at once. Watches the
// file and the folder it is in, or, while that folder does not exist, the
// nearest folder above it that does.
class ProfileWatch : public QObject {
    Q_OBJECT
public:
    ProfileWatch(managedconfig::ManagedConfig& config, std::filesystem::path file, QObject* parent = nullptr);

private:
    void watch();
    void changed();

    managedconfig::ManagedConfig& config_;
    std::filesystem::path file_;
    QFileSystemWatcher* watcher_;
};

} // namespace tervanquil
