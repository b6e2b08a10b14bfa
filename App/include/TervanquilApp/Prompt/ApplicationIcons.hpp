#pragma once

#include <map>
#include <optional>

#include <QIcon>
#include <QString>
#include <QStringList>

namespace tervanquil {

// An application's icon: the icon of the desktop entry whose Exec names the
// program's executable (compared with links resolved), else a generic one.
// The entries are read once, on first use.
class ApplicationIcons {
public:
    // The entries in `applicationDirectories` (each an "applications" folder);
    // earlier folders win, as in the XDG search order.
    explicit ApplicationIcons(QStringList applicationDirectories);

    // The user's and the system's applications folders.
    static ApplicationIcons& shared();

    // The entry's Icon value (a theme name or an absolute path), if any
    // entry runs this executable.
    std::optional<QString> iconName(const QString& executable);
    QIcon icon(const QString& executable);
    static QIcon generic();

    // The program an Exec line runs: its first word after any "env" and
    // variable assignments, quotes removed; empty when there is none.
    static QString program(const QString& exec);

private:
    void load();

    QStringList directories_;
    bool loaded_ = false;
    // Resolved executable path -> Icon value.
    std::map<QString, QString> icons_;
};

} // namespace tervanquil
