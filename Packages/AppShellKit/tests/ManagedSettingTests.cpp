/*
 * Tests ManagedSetting with real input events: a locked control ignores clicks and typing and
 * shows the note beneath it, and unlocking never enables a control that its enclosing widget or
 * the application disabled, also when one wrapper holds another.
 */
#include "AppShellKit/ManagedSetting.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace appshell;

namespace {

bool noteShown(const ManagedSetting& setting) {
    const auto* text = setting.findChild<QLabel*>("managedText");
    // False both when the label is missing and when it is hidden inside the setting.
    return text && text->isVisibleTo(&setting);
}

} // namespace

TEST(ManagedSetting, LockedControlIgnoresClicksAndTypingAndShowsTheNote) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* check = new QCheckBox("Show details");
    auto* edit = new QLineEdit;
    // The controls have no parent yet, so neither do the wrappers until the layout adds them to
    // the window.
    auto* lockedCheck = managedSetting(check, true);
    auto* lockedEdit = managedSetting(edit, true);
    layout->addWidget(lockedCheck);
    layout->addWidget(lockedEdit);
    window.show();

    // Input to a disabled widget is dropped, so the box stays unchecked and the edit stays empty.
    QTest::mouseClick(check, Qt::LeftButton);
    QTest::keyClicks(edit, "abc");
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(check->isChecked());
    EXPECT_EQ(edit->text(), "");
    EXPECT_TRUE(noteShown(*lockedCheck));
    EXPECT_EQ(lockedCheck->findChild<QLabel*>("managedText")->text(), "Managed by your organization");
    EXPECT_EQ(lockedCheck->findChild<QLabel*>("managedLock")->property("symbol").toString(), "lock.fill");
    // The note sits under the control, at its left edge.
    const auto* note = lockedCheck->findChild<QLabel*>("managedText")->parentWidget();
    // The note row is the label's parent and the holder is the control's parent: the note is lower
    // and starts at the same x.
    EXPECT_GT(note->geometry().top(), check->parentWidget()->geometry().top());
    EXPECT_EQ(note->geometry().left(), check->parentWidget()->geometry().left());

    // Unlocking enables the holder again, so the same click now checks the box.
    lockedCheck->setLocked(false);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_FALSE(noteShown(*lockedCheck));
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_TRUE(check->isChecked());
}

// Unlocking gives the control back the state its surroundings give it, and
// never turns on what something else turned off.
TEST(ManagedSetting, UnlockedLeavesTheEnabledStateToTheSurroundings) {
    QWidget enclosing;
    auto* layout = new QVBoxLayout(&enclosing);
    auto* control = new QCheckBox("a");
    auto* setting = managedSetting(control, false);
    layout->addWidget(setting);
    EXPECT_TRUE(control->isEnabled());
    EXPECT_FALSE(noteShown(*setting));

    // Disabling the enclosing widget reaches the control through the setting and its holder.
    enclosing.setEnabled(false);
    EXPECT_FALSE(control->isEnabled());
    setting->setLocked(true);
    // Locking and then unlocking only re-enables the holder; the control stays disabled while the
    // enclosing widget is.
    setting->setLocked(false);
    EXPECT_FALSE(control->isEnabled());
    enclosing.setEnabled(true);
    EXPECT_TRUE(control->isEnabled());

    auto* disabledByApp = new QCheckBox("b");
    // Disabled on its own before wrapping; enabling the holder does not override that.
    disabledByApp->setEnabled(false);
    auto* other = managedSetting(disabledByApp, true);
    other->setLocked(false);
    EXPECT_FALSE(disabledByApp->isEnabled());
    // other has no parent, so it is deleted here, and the checkbox with it as a child of its
    // holder.
    delete other;

    // Wrapping a wrapper: either lock disables the control.
    auto* inner = new QLineEdit;
    // The inner wrapper is locked and the outer is not: the inner holder alone keeps the edit
    // disabled.
    auto* outer = managedSetting(managedSetting(inner, true), false);
    EXPECT_FALSE(inner->isEnabled());
    delete outer;
}
