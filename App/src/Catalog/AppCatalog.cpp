#include "TervanquilApp/Catalog/AppCatalog.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <OrvCore/FileIO.hpp>
#include <OrvCore/Log.hpp>

#include "TervanquilApp/Catalog/KnownAppsFile.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilApp/Core/Identity.hpp"
#include "TervanquilCore/Base/PlatformProgram.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"
#include "TervanquilCore/Model/ISODate.hpp"

namespace tervanquil {
namespace {

namespace fs = std::filesystem;

// "20261214T181500Z": sortable, and free of characters a file name should
// not hold.
std::string compactStamp(Date date) {
    std::string text = formatISODate(date);
    std::string out;
    for (char c : text) {
        if (c != '-' && c != ':') out += c;
    }
    return out;
}

std::string fileKey(const RunningProcess& process) {
    const auto& s = process.status;
    return process.path + '\n' + std::to_string(s.st_dev) + ':' + std::to_string(s.st_ino) + ':' +
           std::to_string(s.st_mtim.tv_sec) + '.' + std::to_string(s.st_mtim.tv_nsec) + ':' +
           std::to_string(s.st_uid) + ':' + std::to_string(s.st_mode);
}

} // namespace

AppCatalog::Options AppCatalog::defaults(bool demo) {
    Options options;
    options.demo = demo;
    options.file = demo ? fs::temp_directory_path() / "tervanquil-demo-apps.json"
                        : Identity::app().userSupportDirectory() / "known-apps.json";
    options.applicationDirectories = DesktopEntries::applicationDirectories();
    options.programSearchPath = DesktopEntries::programSearchPath();
    options.packages = [] {
        return std::make_shared<PackageIndex>(PackageIndex::ofThisMachine());
    };
    return options;
}

AppCatalog::AppCatalog(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return currentDate(); };
    if (!options_.warn) options_.warn = [](const std::string& message) { orv::CategoryLogger("catalog").error(message); };
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &AppCatalog::pass);
    if (options_.demo) {
        tally_ = AppTally(DemoData::apps());
    } else {
        load();
    }
}

AppCatalog::~AppCatalog() = default;

void AppCatalog::load() {
    std::string bytes;
    try {
        bytes = orv::readFileNoFollow(options_.file);
    } catch (const std::system_error& error) {
        // No file yet: a first start.
        if (error.code().value() == ENOENT) return;
    }
    // Here the file exists: read whole, or there but unreadable.
    auto apps = KnownAppsFile::decode(bytes);
    if (apps) {
        tally_ = AppTally(std::move(*apps));
        return;
    }
    // A file we cannot read may still be worth something to the user (a
    // newer version's, a half-restored backup): it is put aside, never
    // overwritten by the first save of the empty catalogue.
    fs::path aside = options_.file;
    aside += ".unreadable-" + compactStamp(options_.now());
    std::error_code error;
    // Never onto an earlier one put aside.
    for (int n = 2; fs::exists(fs::symlink_status(aside, error)); ++n) {
        aside = options_.file;
        aside += ".unreadable-" + compactStamp(options_.now()) + "-" + std::to_string(n);
    }
    fs::rename(options_.file, aside, error);
    if (error) {
        mayWrite_ = false;
        options_.warn("The known-applications file " + options_.file.string() +
                      " cannot be read and could not be put aside (" + error.message() +
                      "); the catalogue starts empty and is not saved.");
        return;
    }
    options_.warn("The known-applications file " + options_.file.string() + " cannot be read; it was kept as " +
                  aside.string() + " and the catalogue starts empty.");
}

void AppCatalog::save() {
    if (options_.demo || !mayWrite_) return;
    std::string bytes;
    try {
        bytes = KnownAppsFile::encode(tally_.apps());
        orv::writeFileAtomically(options_.file, bytes, 0600, 0700);
    } catch (const std::exception&) {
        // The catalogue in memory stays; the next change tries again.
    }
}

std::optional<PackageIndex::Owner> AppCatalog::vouchingPackage(const RunningProcess& process) {
    const std::string key = fileKey(process);
    if (auto it = vouched_.find(key); it != vouched_.end()) return it->second;
    if (!packages_ || packages_->isStale()) {
        packages_ = options_.packages ? options_.packages() : std::make_shared<PackageIndex>();
        vouched_.clear();
    }
    auto package = PlatformProgram::vouchingPackage(*packages_, process.path, process.status);
    // Files are replaced on upgrades, so old keys would only pile up.
    if (vouched_.size() > 4000) vouched_.clear();
    vouched_.emplace(key, package);
    return package;
}

void AppCatalog::scanRunning() {
    if (!entries_ || entries_->isStale())
        entries_ = std::make_unique<DesktopEntries>(options_.applicationDirectories, options_.programSearchPath);

    std::set<std::string> running;
    std::map<std::string, std::vector<Instance>> instances;
    bool added = false;
    for (const auto& process : runningProcesses(options_.procRoot, options_.uid)) {
        const DesktopEntry* entry = entries_->forExecutable(process.path);
        if (!entry || entry->noDisplay) continue;
        auto package = vouchingPackage(process);
        const std::string id = package ? package->package : process.path;
        running.insert(id);
        instances[id].push_back(Instance{process.pid, process.path});
        if (!entry->icon.empty()) icons_.try_emplace(id, entry->icon);
        if (tally_.contains(id)) continue;
        std::string name = entry->name.empty() ? fs::path(process.path).filename().string() : entry->name;
        added |= tally_.add(KnownApp(id, std::move(name), process.path, std::nullopt, package && package->distribution,
                                     options_.now()));
    }
    instances_ = std::move(instances);
    if (running != running_) {
        running_ = std::move(running);
        Q_EMIT runningChanged();
    }
    if (added) {
        save();
        Q_EMIT tallyChanged();
    }
}

void AppCatalog::merge(const std::vector<AppCount>& counts) {
    if (counts.empty() || !tally_.merge(counts)) return;
    save();
    Q_EMIT tallyChanged();
}

std::vector<std::int32_t> AppCatalog::processIds(const std::string& id) const {
    std::vector<std::int32_t> pids;
    auto it = instances_.find(id);
    if (it == instances_.end()) return pids;
    for (const auto& instance : it->second) {
        // A process that ended since the scan, or whose number another
        // program took, is no instance any more.
        if (executableOf(options_.procRoot, instance.pid) == instance.path) pids.push_back(instance.pid);
    }
    return pids;
}

std::string AppCatalog::iconName(const std::string& id) const {
    auto it = icons_.find(id);
    return it == icons_.end() ? std::string() : it->second;
}

void AppCatalog::start(FilterModel& model, asio::any_io_executor executor) {
    if (started_ || options_.demo || model.isDemo()) return;
    started_ = true;
    model_ = &model;
    executor_ = std::move(executor);
    pass();
}

void AppCatalog::pass() {
    scanRunning();
    // The connection has no time-out of its own: a filter that never
    // answers must not stop the scans, so the next pass is due whatever
    // becomes of this ask, and no second ask goes out while one is open.
    timer_.start(options_.interval);
    if (askingForCounts_) return;
    askingForCounts_ = true;
    GuiThread::deliver<std::vector<AppCount>>(
        executor_, model_->client().appCounts(), this, [this](GuiThread::Outcome<std::vector<AppCount>> outcome) {
            askingForCounts_ = false;
            // An unreachable or refusing filter skips the counts this time.
            if (outcome.succeeded()) merge(*outcome.value);
        });
}

} // namespace tervanquil
