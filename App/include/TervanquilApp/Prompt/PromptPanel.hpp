#pragma once

#include <optional>

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace tervanquil {

class PromptCenter;
class PromptListView;

// The floating panel of the waiting questions: a titled utility window above
// ordinary windows, on every workspace, that comes up without taking the
// focus from the program the user works in, 520 wide, at the top-right of
// the primary screen's available area. The user may drag it by its title;
// hidden between questions, it comes back where it was left, its frame
// whole on the screen. It grows and shrinks with its content; its top edge
// stays. On Wayland a client cannot place its windows, so there it shows
// where the compositor puts it.
//
// A message box that holds the application up stays above the panel: while
// the panel shows, the window manager is told that such an alert belongs to
// the panel, which keeps it above the panel however the panel is dragged or
// raised; when the panel goes, the alert belongs to its own window again.
// Sheets and file dialogs stay with their window, below the panel.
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
    void showEvent(QShowEvent* event) override;
    // Closing or minimising from the window manager leaves it in sight.
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Notes where the user drags it.
    void moveEvent(QMoveEvent* event) override;
    // The panel's native window coming into view.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Return answers Allow, Escape Deny, wherever the focus is in the panel.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The content's top-left at the margin from the top-right of the primary
    // screen's available area.
    QPoint corner() const;
    // Where the content goes so that the frame around it is whole on the
    // screen's available area, as near to `content` as can be.
    QPoint onScreen(QPoint content) const;
    // Where the user left it, else at the corner; whole on the screen.
    void place();
    // Puts every open message box of the application above the panel.
    void keepAlertsAbove();
    // Gives the alerts back to the windows they belong to.
    void releaseAlerts();

    PromptListView* content_;
    QList<QPointer<QWidget>> alerts_;
    // The content's top-left where the user last dragged it.
    std::optional<QPoint> chosen_;
    // The window manager's frame around the content, as last shown.
    QMargins frame_;
    // Shown and framed by the window manager since it was last shown.
    bool managed_ = false;
};

} // namespace tervanquil
