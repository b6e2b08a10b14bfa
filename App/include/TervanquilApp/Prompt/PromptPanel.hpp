#pragma once

#include <QWidget>

namespace tervanquil {

class PromptCenter;
class PromptListView;

// The floating panel of the waiting questions: a frameless tool window above
// ordinary windows that comes up without taking the focus from the program
// the user works in, 520 wide, at the top-right of the primary screen's
// available area. It grows and shrinks with its content; its top edge stays.
// On Wayland a client cannot place its windows, so there it shows where the
// compositor puts it.
class PromptPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 520;
    static constexpr int margin = 24;

    explicit PromptPanel(PromptCenter& center);

    // Fits the height to the content; the top-left corner stays.
    void refit();
    PromptListView& content() const { return *content_; }

protected:
    // Return answers Allow, Escape Deny, wherever the focus is in the panel.
    void keyPressEvent(QKeyEvent* event) override;

private:
    PromptListView* content_;
};

} // namespace tervanquil
