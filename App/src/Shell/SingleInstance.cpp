#include "TervanquilApp/Shell/SingleInstance.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

namespace tervanquil {

namespace {

constexpr int answerMs = 2000;
// A few launches at once are plenty; more connections are not kept open.
constexpr int maximumPending = 4;

bool peerIsThisUser(qintptr descriptor) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == ::geteuid();
}

} // namespace

QString SingleInstance::defaultDirectory() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) {
        // Without logind nobody sets the variable. The fallback is the one Qt
        // and other toolkits use, so that it is checked the same way as the
        // folder it stands in for: made 0700, and refused when another user
        // owns it, others may enter it or it is a link.
        runtime = QDir::tempPath() + QStringLiteral("/runtime-") + userName();
        if (!isPrivateDirectory(runtime)) return {};
    }
    return runtime + QStringLiteral("/tervanquil");
}

namespace {

// The second place: a folder of the user's own cache.
QString cacheFolder() { return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation); }

// What keeps a cache folder from holding the second place: empty when
// nothing does. It is made as any cache folder is, and must be the user's
// and closed to others' writes, or another user could swap what is in it.
QString cacheFault(const QString& cache) {
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache)) return QStringLiteral("no cache folder is known (HOME is not set)");
    if (!QDir().mkpath(cache)) return cache + QStringLiteral(" cannot be made");
    struct stat parent {};
    if (::stat(cache.toLocal8Bit().constData(), &parent) != 0) return cache + QStringLiteral(" cannot be read");
    if (parent.st_uid != ::geteuid()) return cache + QStringLiteral(" belongs to another user");
    if ((parent.st_mode & 022) != 0) return cache + QStringLiteral(" can be written to by others");
    return {};
}

// What keeps `folder` from being this user's private folder, naming it;
// empty when nothing does. A missing one is made, as a launch would.
QString folderFault(const QString& folder) {
    const QByteArray path = folder.toLocal8Bit();
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0) {
        if (::mkdir(path.constData(), 0700) == 0) return {};
        return folder + QStringLiteral(" cannot be made (") + QString::fromLocal8Bit(std::strerror(errno)) + ')';
    }
    if (S_ISLNK(status.st_mode)) return folder + QStringLiteral(" is a link");
    if (!S_ISDIR(status.st_mode)) return folder + QStringLiteral(" is not a folder");
    if (status.st_uid != ::geteuid()) return folder + QStringLiteral(" belongs to another user");
    if ((status.st_mode & 077) != 0)
        return folder + QStringLiteral(" can be opened by others (mode %1, not 0700)")
                            .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'));
    return {};
}

} // namespace

QStringList SingleInstance::defaultDirectories() {
    QStringList directories;
    if (const QString first = defaultDirectory(); !first.isEmpty()) directories << first;
    // A folder of the user's own home: nobody else can take it first. The
    // folder itself is held to the same checks as the runtime folder.
    const QString cache = cacheFolder();
    if (cacheFault(cache).isEmpty()) {
        const QString own = cache + QStringLiteral("/tervanquil-runtime");
        // A socket's path has room for 107 bytes.
        if (isPrivateDirectory(own) && (own + QStringLiteral("/instance")).toLocal8Bit().size() < 108)
            directories << own;
    }
    return directories;
}

QString SingleInstance::whyNoPlace() {
    QStringList faults;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The session's own runtime folder is the session manager's; without one
    // the stand-in under the temporary folder is held to the checks too.
    const QString outer = QDir::tempPath() + QStringLiteral("/runtime-") + userName();
    QString fault = runtime.isEmpty() ? folderFault(outer) : QString();
    if (fault.isEmpty()) fault = folderFault((runtime.isEmpty() ? outer : runtime) + QStringLiteral("/tervanquil"));
    if (!fault.isEmpty()) faults << fault;
    const QString cache = cacheFolder();
    fault = cacheFault(cache);
    const QString own = cache + QStringLiteral("/tervanquil-runtime");
    if (fault.isEmpty()) fault = folderFault(own);
    if (fault.isEmpty() && (own + QStringLiteral("/instance")).toLocal8Bit().size() >= 108)
        fault = own + QStringLiteral(" is too long a path for a socket");
    if (!fault.isEmpty()) faults << fault;
    if (faults.isEmpty()) faults << QStringLiteral("no socket could be opened in its folders");
    return QStringLiteral("Tervanquil cannot make sure that it runs only once for you: ") +
           faults.join(QStringLiteral(", and ")) +
           QStringLiteral(". Until one of these folders is yours alone (mode 0700, no link), launching Tervanquil "
                          "again starts a second application instead of bringing this one forward. Mend it, or set "
                          "XDG_RUNTIME_DIR to a folder of your own with mode 0700.");
}

QString SingleInstance::userName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && *found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(::geteuid());
}

bool SingleInstance::isPrivateDirectory(const QString& directory) {
    const QByteArray path = directory.toLocal8Bit();
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat status {};
    // Another user's directory, a link or one others may enter could let
    // them listen in this user's place.
    if (::lstat(path.constData(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::prepareDirectory() const { return !directory_.isEmpty() && isPrivateDirectory(directory_); }

QString SingleInstance::socketPath() const {
    if (!prepareDirectory()) return {};
    return directory_ + QStringLiteral("/instance");
}

bool SingleInstance::forward(const QString& request) const {
    const QString path = socketPath();
    if (path.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(answerMs) || !peerIsThisUser(socket.socketDescriptor())) return false;
    socket.write(request.left(maximumRequest).toUtf8() + '\n');
    if (!socket.waitForBytesWritten(answerMs)) return false;
    // The running instance closes the connection once it has the request.
    socket.waitForDisconnected(answerMs);
    return true;
}

bool SingleInstance::listen() {
    const QString path = socketPath();
    if (path.isEmpty()) return false;
    // Nobody answered there (forward() came first): what is left is stale.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(maximumPending);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return server_->listen(path);
}

bool SingleInstance::forwardToAny(const QStringList& directories, const QString& request) {
    for (const QString& directory : directories)
        if (SingleInstance(directory).forward(request)) return true;
    return false;
}

std::unique_ptr<SingleInstance> SingleInstance::listenAtFirst(const QStringList& directories) {
    for (const QString& directory : directories) {
        auto instance = std::make_unique<SingleInstance>(directory);
        if (instance->listen()) return instance;
    }
    return nullptr;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        const auto drop = [socket] {
            socket->abort();
            socket->deleteLater();
        };
        if (!peerIsThisUser(socket->socketDescriptor()) || findChildren<QLocalSocket*>().size() > maximumPending) {
            drop();
            continue;
        }
        socket->setReadBufferSize(maximumRequest + 1);
        // A peer that says nothing is not waited for.
        QTimer::singleShot(answerMs, socket, drop);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, drop] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maximumRequest) drop();
                return;
            }
            const QString request = QString::fromUtf8(socket->readLine(maximumRequest + 2)).trimmed();
            drop();
            Q_EMIT requested(request);
        });
    }
}

} // namespace tervanquil
