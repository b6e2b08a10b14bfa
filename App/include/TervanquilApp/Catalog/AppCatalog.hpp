#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include <asio/any_io_executor.hpp>

#include "TervanquilApp/Catalog/RunningPrograms.hpp"
#include "TervanquilCore/Base/PackageIndex.hpp"
#include "TervanquilCore/Model/KnownApp.hpp"

namespace tervanquil {

class FilterModel;

// The application's memory of every program it has seen: the user's
// programs found running, and those the filter reports in its
// per-application counts. Lives on the GUI thread; tallyChanged and
// runningChanged fire only on change.
//
// A program's identity comes only from what it cannot choose: the canonical
// path of its executable and whether a Debian package vouches for it (then
// the package's name is its identifier, as in the filter's counts, and it is
// a platform program when the package is the distribution's; else its path
// is). Its desktop entry gives only its name and icon, and whether it
// is an application at all: a program without an entry, or with NoDisplay,
// is a background program and enters the catalogue only through the counts.
class AppCatalog : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The demo data set: the demo applications, no loop, no file.
        bool demo = false;
        // known-apps.json (in demo mode only reported, never read or written).
        std::filesystem::path file;
        std::filesystem::path procRoot = "/proc";
        // Whose processes count: this process's user.
        uid_t uid = ::getuid();
        std::vector<std::filesystem::path> applicationDirectories;
        std::vector<std::filesystem::path> programSearchPath;
        // This machine's package database; asked for when first needed.
        std::function<std::shared_ptr<const PackageIndex>()> packages;
        std::chrono::milliseconds interval{10000};
        std::function<Date()> now;
        // Where a warning goes (the log by default).
        std::function<void(const std::string&)> warn;
    };

    // The places of this machine and user: the user's data directory, /proc,
    // the XDG application directories, $PATH and dpkg's database.
    static Options defaults(bool demo);

    explicit AppCatalog(Options options, QObject* parent = nullptr);
    ~AppCatalog() override;

    const AppTally& tally() const { return tally_; }
    // Identifiers of the applications found running at the latest scan.
    const std::set<std::string>& running() const { return running_; }
    const std::filesystem::path& url() const { return options_.file; }
    bool isStarted() const { return started_; }

    // The process ids of the application's instances found at the latest
    // scan that still run the same executable.
    std::vector<std::int32_t> processIds(const std::string& id) const;
    // The icon name of the application's desktop entry; empty when unknown.
    std::string iconName(const std::string& id) const;

    // Starts the refresh loop once: a scan and the filter's counts at once,
    // then every `interval` (counts only once the last ask was answered).
    // Nothing in demo mode.
    void start(FilterModel& model, asio::any_io_executor executor);

    // Adds the applications running now and refreshes running(); saves
    // when it added any.
    void scanRunning();
    // Folds the filter's counts in; saves when that changed anything.
    void merge(const std::vector<AppCount>& counts);

Q_SIGNALS:
    void tallyChanged();
    void runningChanged();

private:
    struct Instance {
        std::int32_t pid;
        std::string path;
    };

    void load();
    void save();
    void pass();
    std::optional<PackageIndex::Owner> vouchingPackage(const RunningProcess& process);

    Options options_;
    AppTally tally_;
    std::set<std::string> running_;
    std::map<std::string, std::vector<Instance>> instances_;
    std::map<std::string, std::string> icons_;
    // False when an unreadable file could not be put aside: it is kept, and
    // nothing overwrites it.
    bool mayWrite_ = true;

    std::unique_ptr<DesktopEntries> entries_;
    std::shared_ptr<const PackageIndex> packages_;
    // The package verdict per executable file, by its identity and status.
    std::map<std::string, std::optional<PackageIndex::Owner>> vouched_;

    bool started_ = false;
    bool askingForCounts_ = false;
    FilterModel* model_ = nullptr;
    asio::any_io_executor executor_;
    QTimer timer_;
};

} // namespace tervanquil
