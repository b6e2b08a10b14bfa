#pragma once

#include <QIcon>
#include <QStringList>

namespace tervanquil::testing {

// A desktop without an icon theme, as under a bare window manager; the
// theme settings come back after the test.
struct NoIconTheme {
    const QString name = QIcon::themeName(), fallback = QIcon::fallbackThemeName();
    const QStringList paths = QIcon::themeSearchPaths(), fallbackPaths = QIcon::fallbackSearchPaths();
    NoIconTheme() {
        QIcon::setThemeSearchPaths({});
        QIcon::setFallbackSearchPaths({});
        QIcon::setThemeName(QStringLiteral("none"));
        QIcon::setFallbackThemeName(QStringLiteral("none"));
    }
    ~NoIconTheme() {
        QIcon::setThemeSearchPaths(paths);
        QIcon::setFallbackSearchPaths(fallbackPaths);
        QIcon::setThemeName(name);
        QIcon::setFallbackThemeName(fallback);
    }
};

} // namespace tervanquil::testing
