/*
 * Supplies the shell's symbols. symbolIcon first asks the desktop theme for an icon by its theme
 * name and otherwise draws the kit's own shape at 16, 32 and 64 pixels. symbolPixmap renders that
 * icon at the requested size and recolours every painted pixel in one colour, so a themed icon and
 * a drawn one come out alike. symbolName gives the fixed name stored on widgets so the choice can
 * be read back.
 */
#include "AppShellKit/Symbols.hpp"

#include <QPainter>
#include <QPainterPath>

namespace appshell {

namespace {

// The icon theme name for each symbol; the empty return after the switch is reached only by a
// value outside the enum.
const char* themeName(Symbol symbol) {
    switch (symbol) {
    case Symbol::checkmarkCircleFill: return "emblem-ok-symbolic";
    case Symbol::exclamationmarkCircleFill: return "dialog-warning-symbolic";
    case Symbol::lockFill: return "changes-prevent-symbolic";
    }
    return "";
}

// The kit's own drawing on a 16-unit grid, in black; symbolPixmap tints it.
QPixmap drawn(Symbol symbol, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // After scaling, every coordinate below is on the 16-unit grid: at size 32 one unit is 2
    // pixels.
    painter.scale(size / 16.0, size / 16.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    switch (symbol) {
    case Symbol::checkmarkCircleFill:
    case Symbol::exclamationmarkCircleFill: {
        QPainterPath path;
        path.addEllipse(QRectF(1, 1, 14, 14));
        QPainterPath mark;
        if (symbol == Symbol::checkmarkCircleFill) {
            QPainterPathStroker stroker;
            stroker.setWidth(1.8);
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            QPainterPath tick;
            tick.moveTo(4.5, 8.2);
            tick.lineTo(7, 10.7);
            tick.lineTo(11.5, 5.5);
            mark = stroker.createStroke(tick);
        } else {
            mark.addRoundedRect(QRectF(7.1, 3.5, 1.8, 6), 0.9, 0.9);
            mark.addEllipse(QRectF(7, 10.8, 2, 2));
        }
        // The mark is cut out of the disc rather than painted over it, so it stays transparent and
        // the tint later fills only the disc.
        painter.drawPath(path.subtracted(mark));
        break;
    }
    case Symbol::lockFill: {
        painter.drawRoundedRect(QRectF(3, 7, 10, 8), 1.5, 1.5);
        QPen shackle(Qt::black, 1.8);
        painter.setPen(shackle);
        painter.setBrush(Qt::NoBrush);
        // The shackle is the upper half of an ellipse (angles in sixteenths of a degree, 0 to 180
        // × 16), with two short legs down into the body at y 7.5.
        painter.drawArc(QRectF(5, 2, 6, 8), 0, 180 * 16);
        painter.drawLine(QPointF(5, 6), QPointF(5, 7.5));
        painter.drawLine(QPointF(11, 6), QPointF(11, 7.5));
        break;
    }
    }
    return pixmap;
}

} // namespace

const char* symbolName(Symbol symbol) {
    switch (symbol) {
    case Symbol::checkmarkCircleFill: return "checkmark.circle.fill";
    case Symbol::exclamationmarkCircleFill: return "exclamationmark.circle.fill";
    case Symbol::lockFill: return "lock.fill";
    }
    return "";
}

QIcon symbolIcon(Symbol symbol) {
    const QIcon themed = QIcon::fromTheme(QString::fromLatin1(themeName(symbol)));
    if (!themed.isNull()) return themed;
    QIcon own;
    // With three sizes, QIcon picks the nearest one when asked for another size.
    for (int size : {16, 32, 64}) own.addPixmap(drawn(symbol, size));
    return own;
}

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour) {
    QPixmap pixmap = symbolIcon(symbol).pixmap(size, size);
    QPainter painter(&pixmap);
    // SourceIn keeps each pixel's alpha and replaces its colour, so an icon of any colours comes
    // out in one tint with its antialiased edges intact.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

} // namespace appshell
