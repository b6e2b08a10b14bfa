// The service: its listener, and the sessions of the connections it
// accepted. What a session answers is in XPCSession/.

#include "Filter/FilterXPCService.hpp"

#include "Filter/ActiveSession.hpp"
#include "Filter/FilterLog.hpp"
#include "XPCSession/Session.hpp"

#include <OrvCore/Locked.hpp>
#include <OrvCore/RateLimit.hpp>
#include <PlatformKit/SocketLocation.hpp>
#include <TervanquilCore/Base/LiteralText.hpp>
#include <TervanquilCore/Base/SystemUsers.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

namespace tervanquil {

using platformkit::Connection;

namespace {

FilterServiceOptions withDefaults(FilterServiceOptions options) {
    if (!options.isAdministrator) options.isAdministrator = [](uid_t uid) { return SystemUsers::isAdministrator(uid); };
    if (!options.mayRegister) {
        options.mayRegister = [devMode = options.devMode](uid_t uid) {
            return ActiveSession::mayRegister(uid, devMode, ::geteuid(), ActiveSession::localUser());
        };
    }
    if (!options.processID) options.processID = [] { return ::getpid(); };
    if (!options.log) options.log = FilterLog::logger(FilterLog::ipc);
    if (!options.sessionManagerRuns) options.sessionManagerRuns = [] { return SystemUsers::sessionManagerRuns(); };
    return options;
}

// A peer can open connections as fast as it likes, each one refused: the
// log says so a few times a minute and counts the rest.
FilterXPCService::Report rateLimitedLog(std::shared_ptr<orv::UnifiedLogger> log) {
    auto limit = std::make_shared<orv::Locked<orv::RateLimit>>(orv::RateLimit(10, 60));
    return [log = std::move(log), limit](orv::UnifiedLogType type, const std::string& line) {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::int64_t left = 0;
        const bool allowed = limit->withLock([&](orv::RateLimit& rate) {
            if (!rate.allow(now)) return false;
            left = rate.suppressed();
            rate.resetSuppressed();
            return true;
        });
        if (!allowed || !log->isEnabled(type)) return;
        log->write(type, left > 0 ? line + " (" + std::to_string(left) + " more not logged)" : line);
    };
}

} // namespace

FilterXPCService::FilterXPCService(asio::any_io_executor executor, FilterServiceOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), withDefaults(std::move(options)))) {}

FilterXPCService::FilterXPCService(asio::any_io_executor executor, FilterServiceParts parts,
                                   FilterServiceOptions options)
    : FilterXPCService(std::move(executor), std::move(options)) {
    shared_->parts.emplace(std::move(parts));
}

FilterXPCService::~FilterXPCService() { stop(); }

std::size_t FilterXPCService::sessionCount() const {
    return shared_->connections.withLock([](auto& held) {
        return static_cast<std::size_t>(
            std::count_if(held.begin(), held.end(), [](const auto& weak) { return !weak.expired(); }));
    });
}

const std::filesystem::path& FilterXPCService::socketPath() const { return shared_->options.socketPath; }

void FilterXPCService::listen() {
    if (listener_) return;
    const auto& path = shared_->options.socketPath;
    platformkit::SocketLocation::prepareDirectory(path.parent_path());
    auto report = rateLimitedLog(shared_->options.log);
    auto listener = platformkit::Listener::create(
        shared_->executor, path, shared_->options.peerPolicy,
        [shared = shared_, report](const std::shared_ptr<Connection>& connection) {
            return accept(shared, connection, report);
        });
    // The reason names the program the peer runs, whose path any user chose.
    listener->setRefusalHandler([report](const platformkit::PeerCredentials& peer, const std::string& reason) {
        report(orv::UnifiedLogType::defaultType,
               "ipc refused a connection of uid " + std::to_string(peer.uid) + ": " + auditEscaped(reason));
    });
    listener->setShortageHandler([report](const std::string& reason) {
        report(orv::UnifiedLogType::error, "ipc cannot accept connections for now: " + reason);
    });
    // Any local user may connect: the last places are kept for those who
    // must always reach the filter, whoever holds the others; of them the
    // last 64 for root and the user at this computer, whatever
    // administrators hold, who are many accounts of 64 places each; and of
    // those the last few for root alone, whatever the user at this computer
    // holds. Whoever is at the computer now, not who was when a place was
    // taken, may take those places: a user who left the computer, or is an
    // administrator no more, gives them back when another needs them.
    platformkit::ListenerLimits limits;
    limits.reserveFor = [options = shared_->options](uid_t uid) {
        return options.mayRegister(uid) || options.isAdministrator(uid);
    };
    limits.innermostFor = [options = shared_->options](uid_t uid) { return options.mayRegister(uid); };
    limits.countAs = shared_->options.countAs;
    // What may be on its way in at once is bounded for all clients together;
    // those who may not change the filter send only small calls, and share
    // a small part of it, so that they can never crowd out those who may.
    limits.intakeBytes = intakeBytes;
    limits.lesserIntakeBytes = lesserIntakeBytes;
    limits.intakeFor = [options = shared_->options](uid_t uid) {
        if (options.mayRegister(uid) || options.isAdministrator(uid)) return platformkit::IntakeAllowance{largestCall, false};
        return platformkit::IntakeAllowance{largestCallOfOthers, true};
    };
    listener->setLimits(limits);
    listener->listen();
    listener_ = std::move(listener);
    const std::string line = "ipc listening on " + path.string();
    const auto& log = shared_->options.log;
    if (log->isEnabled(orv::UnifiedLogType::defaultType)) log->write(orv::UnifiedLogType::defaultType, line);
}

void FilterXPCService::start() {
    if (!shared_->parts) throw std::logic_error("The inter-process service was started without its parts.");
    listen();
    // Accepting begins here, after the parts are in place: the accept
    // handler is the first to read them.
    listener_->resume();
}

void FilterXPCService::start(FilterServiceParts parts) {
    if (!shared_->parts) shared_->parts.emplace(std::move(parts));
    start();
}

void FilterXPCService::stop() {
    if (listener_) listener_->invalidate();
    listener_.reset();
    auto sessions = shared_->connections.withLock([](auto& held) { return std::exchange(held, {}); });
    for (auto& weak : sessions) {
        if (auto connection = weak.lock()) connection->invalidate();
    }
}

bool FilterXPCService::accept(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Connection>& connection,
                              const Report& report) {
    auto session = std::make_shared<Session>(shared);
    connection->setExportedInterface(session->interface());
    // A registration made since by another connection stays: each detach
    // clears only this very connection.
    connection->setInvalidationHandler([weak = std::weak_ptr<Connection>(connection), shared, report] {
        auto ended = weak.lock();
        if (!ended) return;
        // The transport cut the peer off: say why, or the user's application
        // only learns that the filter went away.
        if (const auto why = ended->dropReason()) {
            const auto peer = ended->peer().value_or(platformkit::PeerCredentials{});
            report(orv::UnifiedLogType::defaultType, "ipc dropped the connection of uid " + std::to_string(peer.uid) +
                                                         " (process " + std::to_string(peer.pid) +
                                                         "): " + auditEscaped(*why));
        }
        shared->parts->prompter.detach(ended);
        shared->parts->notices.detach(ended);
        shared->connections.withLock([&](auto& held) {
            std::erase_if(held, [&](const auto& other) { return other.expired() || other.lock() == ended; });
        });
    });
    shared->connections.withLock([&](auto& held) {
        std::erase_if(held, [](const auto& weak) { return weak.expired(); });
        held.push_back(connection);
    });
    return true;
}

std::string FilterXPCService::unlockedText(Date until, const std::string& key, bool showUI) {
    const auto seconds = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(until).time_since_epoch().count());
    std::tm local{};
    char time[16] = "";
    if (::localtime_r(&seconds, &local)) std::strftime(time, sizeof time, "%H:%M", &local);
    std::string text = "Unlocked until " + std::string(time) + " (code from " + key +
                       "). Network access is unrestricted";
    if (showUI) text += "; the Tervanquil app is visible";
    return text + ".";
}

} // namespace tervanquil
