#pragma once

// What the destination test and the TLS section share: their look (a
// headline, secondary texts) and the way a blocking probe runs off the GUI
// thread with its result handed back on it.

#include <functional>
#include <utility>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QWidget>

#include "TervanquilApp/Widgets/GuiThread.hpp"

namespace tervanquil::LiveTestsShared {

inline QColor secondaryColour(const QWidget& widget) { return widget.palette().color(QPalette::PlaceholderText); }

inline void makeSecondary(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget.setPalette(palette);
}

inline QLabel* headline(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    label->setFont(font);
    return label;
}

inline QLabel* explanation(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    makeSecondary(*label);
    return label;
}

// A label for a value that came from outside (a host, a certificate name):
// never read as markup.
inline QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Runs `work` on a thread of the global pool and hands its value to `done`
// on the GUI thread, unless `receiver` is gone by then.
template <class T>
void runOffGuiThread(QObject* receiver, std::function<T()> work, std::function<void(T)> done) {
    QThreadPool::globalInstance()->start(
        [receiver = QPointer<QObject>(receiver), work = std::move(work), done = std::move(done)]() mutable {
            T value = work();
            GuiThread::post(std::move(receiver), [done = std::move(done), value = std::move(value)]() mutable {
                done(std::move(value));
            });
        });
}

} // namespace tervanquil::LiveTestsShared
