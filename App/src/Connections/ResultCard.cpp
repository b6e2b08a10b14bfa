/*
 * Wraps one content widget in a card with rounded corners, a base fill, a thin border and a
 * coloured stripe down the left edge, whose colour setTone can change later.
 */
#include "TervanquilApp/Connections/ResultCard.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace tervanquil {

ResultCard::ResultCard(QWidget* content, QColor tone, QWidget* parent)
    : QFrame(parent), content_(content), tone_(tone) {
    setObjectName(QStringLiteral("resultCard"));
    auto* layout = new QHBoxLayout(this);
    // The stripe is painted; the margin only keeps the content off it.
    layout->setContentsMargins(stripeWidth, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content_);
}

void ResultCard::setTone(QColor tone) {
    // An unchanged colour skips the repaint.
    if (tone == tone_) return;
    tone_ = tone;
    update();
}

void ResultCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border is half a pixel wide and centred on the outline, so insetting by a quarter pixel
    // keeps the whole stroke inside the widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    QPainterPath outline;
    outline.addRoundedRect(bounds, 8, 8);
    // Clipping to the rounded outline makes the fill and the stripe follow the corners; clipping
    // is dropped before the border so its stroke is not cut.
    painter.setClipPath(outline);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    painter.fillRect(QRectF(0, 0, stripeWidth, height()), tone_);
    painter.setClipping(false);
    QPen border(palette().color(QPalette::Mid), 0.5);
    border.setCapStyle(Qt::FlatCap);
    border.setJoinStyle(Qt::MiterJoin);
    painter.setPen(border);
    painter.drawPath(outline);
}

} // namespace tervanquil
