#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace tervanquil {

// One running application per user session. The first launch listens on a
// local socket in a directory of the user's own (0700 under
// $XDG_RUNTIME_DIR, or under /tmp/runtime-<user> where no session manager
// set that variable, or under the user's cache folder where that one is not
// the user's private folder); a later launch hands its request to it and
// ends. Only a
// peer of the same user is heard: the directory keeps others out, and every
// connection's peer uid is checked as well. A request is one short line,
// the identifier of the window to bring forward (empty for none); anything
// longer or slower is dropped.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int maximumRequest = 64;

    // $XDG_RUNTIME_DIR/tervanquil; without that variable
    // <temporary folder>/runtime-<user>/tervanquil, the outer folder made
    // 0700 and held to the same checks as the inner one. Empty when that
    // folder cannot be used safely.
    static QString defaultDirectory();
    // Where the launches of this user meet, best first: defaultDirectory()
    // (when it is usable) and then <cache folder>/tervanquil-runtime, made
    // 0700. A later launch asks at each, so that it finds the running one
    // even where the first place changed in between (another user took or
    // gave up /tmp/runtime-<user>). Empty when none can be used safely.
    static QStringList defaultDirectories();
    // This user's login name (the uid where it has none).
    static QString userName();
    // Where defaultDirectories() found no place: each folder that was
    // refused and why, and what would mend it, in the user's words.
    static QString whyNoPlace();

    explicit SingleInstance(QString directory, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's path; empty when the directory cannot be used safely.
    QString socketPath() const;

    // Hands `request` to the running instance of this user: true when one
    // took it. Waits at most a moment; call before the event loop runs.
    bool forward(const QString& request) const;
    // Becomes the running instance; false when there is no safe place.
    bool listen();

    // forward() at each of `directories` in turn: true when one took it.
    static bool forwardToAny(const QStringList& directories, const QString& request);
    // The instance listening at the first of `directories` that allows it;
    // nothing when none does.
    static std::unique_ptr<SingleInstance> listenAtFirst(const QStringList& directories);

Q_SIGNALS:
    void requested(const QString& request);

private:
    void accept();
    // Made on first use: the directory 0700, owned by this user, no link.
    bool prepareDirectory() const;
    // Makes the directory 0700 where it is missing; whether it is this
    // user's own, no link, and closed to everybody else.
    static bool isPrivateDirectory(const QString& directory);

    QString directory_;
    QLocalServer* server_ = nullptr;
};

} // namespace tervanquil
