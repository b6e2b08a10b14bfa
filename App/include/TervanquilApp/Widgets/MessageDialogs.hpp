#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace tervanquil {

// A question with a confirming button and "Cancel".
struct Confirmation {
    QString message;
    QString informativeText;
    QString confirmTitle;
    // The confirming button does something that cannot be taken back.
    bool destructive = false;
};

// A message that needs no answer: something the user asked for did not
// happen, and why.
struct Information {
    QString message;
    QString informativeText;
};

// The message boxes the windows ask through, so that tests answer them
// without a dialog.
class MessageDialogs {
public:
    virtual ~MessageDialogs() = default;
    // Modal; true only when the confirming button ended it.
    virtual bool confirm(QWidget* parent, const Confirmation& question) = 0;
    // Shown without waiting for it to close: the caller goes on at once.
    virtual void inform(QWidget* parent, const Information& message) = 0;
};

// Asks in a window-modal box without waiting for the answer; `confirmed` runs
// only when the confirming button ended it.
void askToConfirm(QWidget* parent, const Confirmation& question, std::function<void()> confirmed);

// The real ones: QMessageBox.
class SystemMessageDialogs final : public MessageDialogs {
public:
    bool confirm(QWidget* parent, const Confirmation& question) override;
    void inform(QWidget* parent, const Information& message) override;
};

} // namespace tervanquil
