#include "TervanquilApp/Shell/SingleInstance.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FilterConnection/ConnectionThread.hpp"

namespace tervanquil {
namespace {

using testing::processUntil;

// A second launch, which waits on its socket: on a thread of its own while
// the running instance's events turn on this one.
bool forwardFromAnotherLaunch(const QString& directory, const QString& request) {
    auto forwarded = std::async(std::launch::async, [&] { return SingleInstance(directory).forward(request); });
    processUntil([&] { return forwarded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return forwarded.get();
}

TEST(SingleInstance, ASecondLaunchHandsItsWindowToTheRunningOne) {
    QTemporaryDir runtime;
    const QString directory = runtime.filePath("tervanquil");
    // Nobody runs yet: the first launch finds nobody to hand to.
    EXPECT_FALSE(SingleInstance(directory).forward("main"));

    SingleInstance running(directory);
    ASSERT_TRUE(running.listen());
    struct stat status {};
    ASSERT_EQ(::stat(directory.toLocal8Bit().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    std::vector<QString> requests;
    QObject::connect(&running, &SingleInstance::requested, [&](const QString& r) { requests.push_back(r); });

    EXPECT_TRUE(forwardFromAnotherLaunch(directory, "settings"));
    EXPECT_TRUE(forwardFromAnotherLaunch(directory, "")); // --background: nothing to show
    ASSERT_TRUE(processUntil([&] { return requests.size() == 2; }));
    EXPECT_EQ(requests, (std::vector<QString>{"settings", ""}));

    // The socket of an instance that ended is taken over, not in the way.
    SingleInstance next(directory);
    EXPECT_TRUE(next.listen());
}

TEST(SingleInstance, ADirectoryOthersCouldUseIsNotUsed) {
    QTemporaryDir runtime;
    struct Case {
        const char* name;
        std::function<QString()> make;
    };
    const Case cases[] = {
        {"open to others",
         [&] {
             const QString path = runtime.filePath("open");
             QDir().mkdir(path);
             ::chmod(path.toLocal8Bit().constData(), 0755);
             return path;
         }},
        {"a link to a private directory",
         [&] {
             const QString target = runtime.filePath("target");
             QDir().mkdir(target);
             ::chmod(target.toLocal8Bit().constData(), 0700);
             const QString link = runtime.filePath("link");
             QFile::link(target, link);
             return link;
         }},
        {"no runtime directory", [] { return QString(); }},
    };
    for (const auto& c : cases) {
        SingleInstance instance(c.make());
        EXPECT_TRUE(instance.socketPath().isEmpty()) << c.name;
        EXPECT_FALSE(instance.listen()) << c.name;
        EXPECT_FALSE(instance.forward("main")) << c.name;
    }
}

// An environment variable set (or unset) for the scope.
class Variable {
public:
    Variable(const char* name, std::optional<QByteArray> value) : name_(name), saved_(qgetenv(name)) { set(value); }
    ~Variable() { set(saved_.isNull() ? std::nullopt : std::optional(saved_)); }

private:
    void set(const std::optional<QByteArray>& value) const {
        if (value) {
            qputenv(name_, *value);
        } else {
            qunsetenv(name_);
        }
    }
    const char* name_;
    QByteArray saved_;
};

// Without logind nothing sets XDG_RUNTIME_DIR: the launches of one user
// still find each other, in a private folder under the temporary folder,
// and a folder there that others could use is refused as before.
TEST(SingleInstance, WithoutARuntimeDirectoryAPrivateFolderOfTheUserServes) {
    QTemporaryDir temporary;
    const Variable runtime("XDG_RUNTIME_DIR", std::nullopt);
    const Variable temporaryFolder("TMPDIR", temporary.path().toLocal8Bit());
    const QString user = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
    const QString outer = temporary.filePath("runtime-" + user);
    const QByteArray outerPath = outer.toLocal8Bit();

    const QString directory = SingleInstance::defaultDirectory();
    EXPECT_EQ(directory, outer + "/tervanquil");
    struct stat status {};
    ASSERT_EQ(::lstat(outerPath.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    SingleInstance running(directory);
    ASSERT_TRUE(running.listen());
    EXPECT_TRUE(forwardFromAnotherLaunch(SingleInstance::defaultDirectory(), "about"));

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"open to the group",
         [&] {
             QDir().mkdir(outer);
             ::chmod(outerPath.constData(), 0750);
         }},
        {"a link to a private folder",
         [&] {
             const QString target = temporary.filePath("elsewhere");
             QDir().mkdir(target);
             ::chmod(target.toLocal8Bit().constData(), 0700);
             QFile::link(target, outer);
         }},
        {"another user's", [&] {
             QDir().mkdir(outer);
             ::chmod(outerPath.constData(), 0700);
             if (::geteuid() == 0) {
                 [[maybe_unused]] const int changed = ::chown(outerPath.constData(), 65534, 65534);
             }
         }},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        QDir(outer).removeRecursively();
        QFile::remove(outer);
        // Giving a folder away needs root.
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        c.make();
        EXPECT_TRUE(SingleInstance::defaultDirectory().isEmpty()) << c.name;
    }
    if (skipped) GTEST_SKIP() << "Skipped in part: another user's folder needs root to make";
}

// Where /tmp/runtime-<user> is not this user's private folder (another user
// made it first, as a folder or a link, or the user's own is open to
// others), the launches still find each other in a folder of the user's own
// cache; and a later launch still finds that one after the first place has
// become usable in between.
TEST(SingleInstance, WhereTheTemporaryFolderIsTakenTheLaunchesMeetInTheUsersCache) {
    QTemporaryDir temporary;
    QTemporaryDir cache;
    const Variable runtime("XDG_RUNTIME_DIR", std::nullopt);
    const Variable temporaryFolder("TMPDIR", temporary.path().toLocal8Bit());
    const Variable cacheFolder("XDG_CACHE_HOME", cache.filePath("cache").toLocal8Bit());
    const QString outer = temporary.filePath("runtime-" + SingleInstance::userName());
    const QByteArray outerPath = outer.toLocal8Bit();
    const QString own = cache.filePath("cache/tervanquil-runtime");

    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"the user's own, open to others", false,
         [&] {
             QDir().mkdir(outer);
             ::chmod(outerPath.constData(), 0755);
         }},
        {"a link made by someone else", false,
         [&] {
             const QString target = temporary.filePath("elsewhere");
             QDir().mkdir(target);
             QFile::link(target, outer);
         }},
        {"another user's folder", true,
         [&] {
             QDir().mkdir(outer);
             ::chmod(outerPath.constData(), 0700);
             [[maybe_unused]] const int changed = ::chown(outerPath.constData(), 65534, 65534);
         }},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        QDir(outer).removeRecursively();
        QFile::remove(outer);
        c.make();
        EXPECT_EQ(SingleInstance::defaultDirectories(), QStringList{own}) << c.name;
        const auto running = SingleInstance::listenAtFirst(SingleInstance::defaultDirectories());
        ASSERT_TRUE(running) << c.name;
        QString asked;
        QObject::connect(running.get(), &SingleInstance::requested, [&](const QString& r) { asked = r; });
        struct stat status {};
        ASSERT_EQ(::lstat(own.toLocal8Bit().constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << c.name;

        // The other user gives the folder up: a later launch could make it
        // its own, yet still reaches the running instance.
        QDir(outer).removeRecursively();
        QFile::remove(outer);
        const QStringList later = SingleInstance::defaultDirectories();
        EXPECT_EQ(later, (QStringList{outer + "/tervanquil", own})) << c.name;
        auto forwarded = std::async(std::launch::async, [&] { return SingleInstance::forwardToAny(later, "about"); });
        processUntil([&] { return forwarded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_TRUE(forwarded.get()) << c.name;
        ASSERT_TRUE(processUntil([&] { return asked == "about"; })) << c.name;
    }

    // A cache folder that others may write to or another user owns could
    // have its tervanquil-runtime swapped under the running instance: it is
    // no place to meet.
    QDir(outer).removeRecursively();
    QDir().mkdir(outer);
    ::chmod(outerPath.constData(), 0755);
    const QByteArray cachePath = cache.filePath("cache").toLocal8Bit();
    struct Parent {
        const char* name;
        mode_t mode;
        bool givenAway;
    };
    for (const Parent parent : {Parent{"open to all", 0777, false}, Parent{"open to its group", 0775, false},
                                Parent{"another user's", 0755, true}}) {
        if (parent.givenAway && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        QDir(cache.filePath("cache")).removeRecursively();
        QDir().mkdir(cache.filePath("cache"));
        ::chmod(cachePath.constData(), parent.mode);
        if (parent.givenAway) {
            [[maybe_unused]] const int changed = ::chown(cachePath.constData(), 65534, 65534);
        }
        EXPECT_TRUE(SingleInstance::defaultDirectories().isEmpty()) << parent.name;
    }

    // Without a cache folder to make either, there is nowhere: the caller
    // says so rather than running as a second application unawares.
    QFile(cache.filePath("file")).open(QIODevice::WriteOnly);
    const Variable noCache("XDG_CACHE_HOME", cache.filePath("file").toLocal8Bit());
    EXPECT_TRUE(SingleInstance::defaultDirectories().isEmpty());
    EXPECT_FALSE(SingleInstance::listenAtFirst(SingleInstance::defaultDirectories()));
    // The user is told which folders to mend, as they are named on disk.
    const QString why = SingleInstance::whyNoPlace();
    EXPECT_TRUE(why.contains(outer + " can be opened by others (mode 0755, not 0700)")) << why.toStdString();
    EXPECT_TRUE(why.contains(cache.filePath("file") + " cannot be made")) << why.toStdString();
    EXPECT_FALSE(why.contains("$XDG")) << why.toStdString();
    if (skipped) GTEST_SKIP() << "Skipped in part: the folders of another user need root to make";
}

TEST(SingleInstance, AnotherUserCannotDriveTheRunningInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir runtime;
    const QString directory = runtime.filePath("tervanquil");
    SingleInstance running(directory);
    ASSERT_TRUE(running.listen());
    int requests = 0;
    QObject::connect(&running, &SingleInstance::requested, [&] { ++requests; });
    // Even where the user's own directory and socket were opened up, a peer
    // of another uid is not heard.
    ::chmod(runtime.path().toLocal8Bit().constData(), 0755);
    ::chmod(directory.toLocal8Bit().constData(), 0755);
    const std::string socketPath = (directory + "/instance").toStdString();
    ::chmod(socketPath.c_str(), 0777);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nobody: connects, asks, and reads until the instance hangs up.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        // The instance may hang up before this is sent: a write would then
        // end the child with SIGPIPE.
        const char request[] = "settings\n";
        [[maybe_unused]] const auto sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        char answer[16];
        while (::read(fd, answer, sizeof answer) > 0) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(processUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user could not reach the socket at all";
    // The instance hung up on it; a request of its own user still comes
    // through after it.
    EXPECT_EQ(requests, 0);
    ::chmod(directory.toLocal8Bit().constData(), 0700);
    EXPECT_TRUE(forwardFromAnotherLaunch(directory, "about"));
    ASSERT_TRUE(processUntil([&] { return requests == 1; }));
}

} // namespace
} // namespace tervanquil
