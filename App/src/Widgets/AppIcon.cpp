/*
 * Gives the application's icon, taken from the desktop theme or else the bundled SVG, and builds
 * faded copies of any icon at six fixed square sizes.
 */
#include "TervanquilApp/Widgets/AppIcon.hpp"

#include <QPainter>
#include <QPixmap>

namespace tervanquil {

QIcon appIcon() { return QIcon::fromTheme("tervanquil", QIcon(":/tervanquil/tervanquil.svg")); }

// Painter opacity scales each pixel's alpha, so 1.0 copies the icon as it is and 0.5 halves its
// alpha.
QIcon dimmedIcon(const QIcon& icon, double opacity) {
    QIcon dimmed;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setOpacity(opacity);
        painter.drawPixmap(0, 0, icon.pixmap(size, size));
        painter.end();
        dimmed.addPixmap(pixmap);
    }
    return dimmed;
}

} // namespace tervanquil
