#pragma once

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

// The message boxes the windows ask through, so that tests answer them
// without a dialog.
class MessageDialogs {
public:
    virtual ~MessageDialogs() = default;
    // Modal; true only when the confirming button ended it.
    virtual bool confirm(QWidget* parent, const Confirmation& question) = 0;
};

// The real ones: QMessageBox.
class SystemMessageDialogs final : public MessageDialogs {
public:
    bool confirm(QWidget* parent, const Confirmation& question) override;
};

} // namespace tervanquil
