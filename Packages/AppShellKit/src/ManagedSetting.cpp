/*
 * Puts a settings control inside a holder widget that the lock disables, with a note row (lock
 * symbol and caption text) below it that shows only while locked. Qt passes a disabled state down
 * to children, so disabling the holder disables the control, and enabling the holder again leaves
 * the control as its own state and its surroundings allow.
 */
#include "AppShellKit/ManagedSetting.hpp"

#include "AppShellKit/Symbols.hpp"
#include "SecondaryText.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace appshell {

ManagedSetting::ManagedSetting(QWidget* control, bool isLocked, QWidget* parent)
    : QWidget(parent), control_(control), holder_(new QWidget(this)), note_(new QWidget(this)) {
    auto* holderLayout = new QVBoxLayout(holder_);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(control_);

    // The caption font: a little smaller than the body text.
    const QFont caption = sizedFont(this, font().pointSizeF() * 0.85);
    auto* lock = new QLabel(note_);
    lock->setObjectName("managedLock");
    lock->setProperty("symbol", symbolName(Symbol::lockFill));
    // The lock is as tall as one line of the caption font, so it matches the note's text.
    const int side = QFontMetrics(caption).height();
    lock->setPixmap(symbolPixmap(Symbol::lockFill, side, secondaryColour(this)));
    auto* text = new QLabel(lockedText(), note_);
    text->setObjectName("managedText");
    text->setTextFormat(Qt::PlainText);
    text->setFont(caption);
    makeSecondary(text);
    auto* noteLayout = new QHBoxLayout(note_);
    noteLayout->setContentsMargins(0, 0, 0, 0);
    noteLayout->setSpacing(4);
    noteLayout->addWidget(lock);
    noteLayout->addWidget(text);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // Both rows keep their own width at the left edge instead of stretching to the full width.
    layout->addWidget(holder_, 0, Qt::AlignLeft);
    layout->addWidget(note_, 0, Qt::AlignLeft);

    // Applied last, once holder_ and note_ exist.
    setLocked(isLocked);
}

void ManagedSetting::setLocked(bool locked) {
    locked_ = locked;
    holder_->setEnabled(!locked);
    note_->setVisible(locked);
}

ManagedSetting* managedSetting(QWidget* control, bool isLocked) {
    // The wrapper takes the control's current parent, while the control itself moves into the
    // holder; a control without a parent gives a wrapper without one.
    return new ManagedSetting(control, isLocked, control->parentWidget());
}

} // namespace appshell
