#pragma once

#include <QLabel>
#include <QWidget>

#include "TervanquilCore/Model/PromptAnswer.hpp"
#include "TervanquilApp/Prompt/PromptCenter.hpp"

class QComboBox;
class QListWidget;
class QPushButton;
class QTimer;
class QToolButton;

namespace tervanquil {

class PromptDetail;

// A one-line label that shows its text literally and elides it in the middle
// when it does not fit.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QString text = {}, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

// The panel's content, exactly 520 wide: the note about an answer that came
// too late when there is one, the list of the waiting questions when two or
// more wait, a divider, and the card of the selected question.
class PromptListView : public QWidget {
    Q_OBJECT
public:
    static constexpr int rowHeight = 22;
    static constexpr int visibleRows = 6;

    explicit PromptListView(PromptCenter& center, QWidget* parent = nullptr);

    // Null when nothing waits.
    PromptDetail* detail() const { return detail_; }
    // Answers the question shown with the card's choices.
    void answerShown(Verdict verdict);
    // Redraws every countdown at once (the timer does it once a second).
    void tick();

private:
    void rebuild();
    void syncSelection();
    void showNote();

    PromptCenter& center_;
    QWidget* noteRow_;
    QLabel* note_;
    QListWidget* list_;
    QWidget* divider_;
    QWidget* detailSlot_;
    PromptDetail* detail_ = nullptr;
    QTimer* ticker_;
    bool rebuilding_ = false;
};

// The card of one question: who wants to connect where, the conflict, the
// details, "Remember" and its scope, the countdown, Deny and Allow. Made
// afresh for each question shown, so its choices start anew.
class PromptDetail : public QWidget {
    Q_OBJECT
public:
    PromptDetail(PromptCenter& center, const PromptCenter::Pending& pending, int waiting, QWidget* parent = nullptr);

    const UUID& questionID() const { return id_; }
    void setWaiting(int waiting);
    void tick();
    // The answer the buttons give: this verdict with the chosen lifetime and
    // scope.
    PromptAnswer choice(Verdict verdict) const;
    void answer(Verdict verdict);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void lifetimeChosen();

    PromptCenter& center_;
    const UUID id_;
    const Flow flow_;
    const double started_;
    const double timeout_;
    const Verdict fallback_;
    ElidedLabel* connectionLine_;
    QComboBox* lifetime_;
    QComboBox* scope_;
    QLabel* countdown_;
    int waiting_;
};

} // namespace tervanquil
