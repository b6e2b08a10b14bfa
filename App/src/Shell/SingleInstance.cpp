#include "TervanquilApp/Shell/SingleInstance.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

QStringList SingleInstance::defaultDirectories() {
    QStringList directories;
    if (const QString first = defaultDirectory(); !first.isEmpty()) directories << first;
    // A folder of the user's own home: nobody else can take it first. Its
    // parent is made as any cache folder is, and must be the user's and
    // closed to others' writes, or another user could swap the folder; the
    // folder itself is held to the same checks as the runtime folder.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    struct stat parent {};
    if (!cache.isEmpty() && QDir::isAbsolutePath(cache) && QDir().mkpath(cache) &&
        ::stat(cache.toLocal8Bit().constData(), &parent) == 0 && parent.st_uid == ::geteuid() &&
        (parent.st_mode & 022) == 0) {
        const QString own = cache + QStringLiteral("/tervanquil-runtime");
        // A socket's path has room for 107 bytes.
        if (isPrivateDirectory(own) && (own + QStringLiteral("/instance")).toLocal8Bit().size() < 108)
            directories << own;
    }
    return directories;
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
