#pragma once

#include <vector>

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QWidget>

#include "TervanquilCore/Network/PathBuilder.hpp"

class QHBoxLayout;
class QVBoxLayout;

// Three ways to draw the stages of a connection's path, from one line to a
// full column, and their parts. None adds a text of its own to a stage.
namespace tervanquil {

namespace PathLook {
// The colour of a stage's frame; the tone never colours text.
QColor toneColour(PathStage::Tone tone, const QPalette& palette);
// "checkmark.circle.fill", "xmark.circle.fill", "circle.dashed".
const char* symbolName(PathStage::Status status);
// What a screen reader says for the status.
QString spokenLabel(PathStage::Status status);
} // namespace PathLook

// The icon of a stage's status, with its spoken label.
class StatusIcon : public QLabel {
    Q_OBJECT
public:
    explicit StatusIcon(PathStage::Status status, QWidget* parent = nullptr);
    PathStage::Status status() const { return status_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void draw();
    PathStage::Status status_;
};

// One stage as a framed box: the status and title, then its lines.
class StageBox : public QFrame {
    Q_OBJECT
public:
    explicit StageBox(const PathStage& stage, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PathStage::Tone tone_;
};

// The stages on one line; when the short titles do not fit, the tiny ones.
class PathSummary : public QWidget {
    Q_OBJECT
public:
    explicit PathSummary(QWidget* parent = nullptr);
    void setStages(const std::vector<PathStage>& stages);
    const std::vector<PathStage>& stages() const { return stages_; }
    // Whether the tiny titles are shown.
    bool tiny() const { return tiny_; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void chooseTitles();

    std::vector<PathStage> stages_;
    std::vector<QLabel*> titles_;
    QHBoxLayout* row_;
    bool tiny_ = false;
};

// One box per stage in a row, arrows between.
class PathChain : public QWidget {
    Q_OBJECT
public:
    explicit PathChain(QWidget* parent = nullptr);
    void setStages(const std::vector<PathStage>& stages);
    const std::vector<PathStage>& stages() const { return stages_; }

private:
    std::vector<PathStage> stages_;
    QHBoxLayout* row_;
};

// The stages as a column: each a framed row of its title and its lines,
// arrows between.
class PathStack : public QWidget {
    Q_OBJECT
public:
    explicit PathStack(QWidget* parent = nullptr);
    void setStages(const std::vector<PathStage>& stages);
    const std::vector<PathStage>& stages() const { return stages_; }

private:
    std::vector<PathStage> stages_;
    QVBoxLayout* column_;
};

} // namespace tervanquil
