#pragma once

#include <QIcon>

namespace tervanquil {

// The application's icon: the installed theme icon "tervanquil", else the
// copy built into the program.
QIcon appIcon();

// The icon drawn at `opacity` (the tray's while the filter is unreachable).
QIcon dimmedIcon(const QIcon& icon, double opacity);

} // namespace tervanquil
