/*
 * Shows a modal plain-text question whose confirm button takes a destructive or accepting role,
 * and answers whether that button was the one clicked.
 */
#include "TervanquilApp/Shell/MessageDialogs.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace tervanquil {

bool SystemMessageDialogs::confirm(QWidget* parent, const Confirmation& question) {
    QMessageBox box(parent);
    box.setIcon(question.destructive ? QMessageBox::Warning : QMessageBox::Question);
    box.setTextFormat(Qt::PlainText);
    box.setText(question.message);
    box.setInformativeText(question.informativeText);
    QPushButton* confirm = box.addButton(
        question.confirmTitle, question.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    // Return must not do what cannot be taken back.
    box.setDefaultButton(question.destructive ? cancel : confirm);
    box.setEscapeButton(cancel);
    box.exec();
    // Escape and Cancel both leave the cancel button as the clicked one, so either reads as a no.
    return box.clickedButton() == confirm;
}

} // namespace tervanquil
