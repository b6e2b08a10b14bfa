#include "TervanquilApp/Prompt/PromptPanel.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "TervanquilApp/Prompt/PromptViews.hpp"

namespace tervanquil {

PromptPanel::PromptPanel(PromptCenter& center)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("promptPanel"));
    setWindowTitle(QStringLiteral("Connections Waiting"));
    // Comes up above the program the user works in without taking its focus;
    // a click into the panel still gives it the keyboard.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    content_ = new PromptListView(center, this);
    layout->addWidget(content_);
    setGeometry(0, 0, panelWidth, 260);
    refit();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + area.width() - panelWidth - margin, area.y() + margin);
    }
}

void PromptPanel::refit() {
    QLayout* content = layout();
    if (!content) return;
    content->activate();
    const int height = content->hasHeightForWidth() ? content->totalHeightForWidth(panelWidth)
                                                    : content->totalSizeHint().height();
    if (height <= 0) return;
    // The top edge stays; the panel grows and shrinks downward.
    setGeometry(QRect(geometry().topLeft(), QSize(panelWidth, height)));
}

void PromptPanel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        content_->answerShown(Verdict::allow);
        return;
    case Qt::Key_Escape:
        content_->answerShown(Verdict::deny);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

} // namespace tervanquil
