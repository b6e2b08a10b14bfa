#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

namespace appshell {

// The secondary text colour of the running style.
inline QColor secondaryColour(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

// The same colour made opaque over the window: rich text drops the alpha.
inline QColor opaqueSecondaryColour(const QWidget* widget) {
    const QColor text = secondaryColour(widget);
    const QColor window = widget->palette().color(QPalette::Window);
    const double a = text.alphaF();
    return QColor::fromRgbF(text.redF() * a + window.redF() * (1 - a), text.greenF() * a + window.greenF() * (1 - a),
                            text.blueF() * a + window.blueF() * (1 - a));
}

inline void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, secondaryColour(widget));
    palette.setColor(QPalette::Text, secondaryColour(widget));
    widget->setPalette(palette);
}

inline QFont sizedFont(const QWidget* widget, qreal points, QFont::Weight weight = QFont::Normal) {
    QFont font = widget->font();
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

} // namespace appshell
