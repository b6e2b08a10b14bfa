#pragma once

#include <QColor>
#include <QFrame>

namespace tervanquil {

// The decision card: the caller's content on the control background with a
// 3-point stripe in the tone colour along its leading edge, rounded corners
// and a hairline border. Adds no padding, font or accessibility element of
// its own; the tone is the only thing that varies.
class ResultCard : public QFrame {
    Q_OBJECT
public:
    // Takes ownership of `content`.
    ResultCard(QWidget* content, QColor tone, QWidget* parent = nullptr);

    QColor tone() const { return tone_; }
    void setTone(QColor tone);
    QWidget* content() const { return content_; }

    static constexpr int stripeWidth = 3;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_;
    QColor tone_;
};

} // namespace tervanquil
