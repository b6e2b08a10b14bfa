#include "TervanquilApp/Widgets/MessageDialogs.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace tervanquil {

namespace {

// The box of a question, with Cancel as the default and the Escape button of
// a destructive one; returns the confirming button.
QPushButton* fillConfirmation(QMessageBox& box, const Confirmation& question) {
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
    return confirm;
}

} // namespace

void askToConfirm(QWidget* parent, const Confirmation& question, std::function<void()> confirmed) {
    auto* box = new QMessageBox(parent);
    box->setObjectName("confirmation");
    QPushButton* confirm = fillConfirmation(*box, question);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [confirm, confirmed = std::move(confirmed)](QAbstractButton* pressed) {
                         if (pressed == confirm) confirmed();
                     });
    box->open();
}

bool SystemMessageDialogs::confirm(QWidget* parent, const Confirmation& question) {
    QMessageBox box(parent);
    QPushButton* confirm = fillConfirmation(box, question);
    box.exec();
    return box.clickedButton() == confirm;
}

void SystemMessageDialogs::inform(QWidget* parent, const Information& message) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("information");
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Tervanquil"));
    // The filter's words and the names in them are shown as they are.
    box->setTextFormat(Qt::PlainText);
    box->setText(message.message);
    box->setInformativeText(message.informativeText);
    // QMessageBox guesses the informative text's format; it is plain too.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->setStandardButtons(QMessageBox::Ok);
    if (parent) {
        box->open();
    } else {
        box->show();
    }
    box->raise();
    box->activateWindow();
}

} // namespace tervanquil
