/*
 * Qt widgets that draw a list of PathStage values in three ways. PathSummary is one line of
 * icon-and-title elements joined by arrows, falling back to tiny titles when the short ones do not
 * fit. PathChain is a row of StageBox cards, and PathStack is a column of framed rows with a
 * fixed-width header. Each takes a whole stage list in setStages and rebuilds its widgets from
 * scratch, deleting the old ones through clear. StatusIcon paints its symbol in code, and PathLook
 * maps tone and status to the colour, symbol name and spoken label that all the views share.
 */
#include "TervanquilApp/NetworkViews/PathViews.hpp"

#include <string>
#include <utility>

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {

namespace {

// Edge of a status icon in device-independent pixels; minimumSizeHint counts it into its widths
// too.
constexpr int iconSize = 14;

// Stage titles and lines name programs, hosts and proxies: outside text.
QString qs(const std::string& text) { return shownText(text); }

// Secondary text borrows the palette's placeholder colour, so it follows light and dark themes.
QColor secondaryColour(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

void secondary(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, secondaryColour(palette));
    widget.setPalette(palette);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text, so a name from outside is never read as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A stage line wraps onto at most four lines; a longer one keeps its start
// and its end and gives up its middle to "…" (the whole text is in the
// box's help), so no line is ever cut off at the bottom.
class StageLine : public QLabel {
public:
    static constexpr int maxLines = 4;

    // The full text stays in full_; what is shown may be shortened from it on every resize.
    StageLine(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setText(full_);
    }

    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        // Computed again from the full text each time, so widening the label brings back more of
        // it.
        const QString shown = fitted(contentsRect().width());
        if (shown != text()) setText(shown);
        QLabel::resizeEvent(event);
    }

private:
    bool fits(const QString& candidate, int width) const {
        const QFontMetrics metrics(font());
        // A very tall box lets the wrapped height be measured without clipping.
        const QRect bounds = metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, candidate);
        // Four lines measured the same way, so rounding cannot cost a line.
        static const QString fourLines = QStringLiteral("x\nx\nx\nx");
        const int allowed = metrics.boundingRect(QRect(0, 0, width, 1 << 20), 0, fourLines).height();
        // The width test catches a single unbreakable word wider than the label.
        return bounds.height() <= allowed && bounds.width() <= width;
    }

    QString fitted(int width) const {
        // Before the first layout the width may be zero or less; the full text is shown then.
        if (width <= 0 || fits(full_, width)) return full_;
        // The most characters kept on each side that still fit.
        int low = 0;
        // Keeping half the length on each side gives back the whole text. For 11 characters, high
        // is 5, and shortened(5) is the first five, "…" and the last five.
        int high = static_cast<int>(full_.size()) / 2;
        const auto shortened = [this](int kept) {
            return full_.left(kept) + QStringLiteral("…") + full_.right(kept);
        };
        while (low < high) {
            // Rounding up makes low move whenever the candidate fits. For low 2 and high 3, middle
            // is 3; rounding down would give 2 and the loop would never end.
            const int middle = (low + high + 1) / 2;
            if (fits(shortened(middle), width)) low = middle;
            else high = middle - 1;
        }
        // low can end at 0, and then only "…" is shown.
        return shortened(low);
    }

    QString full_;
};

QLabel* semiboldTitle(const PathStage& stage, QWidget* parent) {
    auto* title = plainLabel(qs(stage.title), parent);
    title->setObjectName(QStringLiteral("stageTitle"));
    // The label's own font is copied and only its weight changed, so size and family stay.
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    return title;
}

// The arrow between two stages: decoration, not read out.
QLabel* arrow(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setObjectName(QStringLiteral("arrow"));
    // An empty accessible name and no focus keep the arrow out of screen readers and tab order.
    label->setAccessibleName(QString());
    label->setFocusPolicy(Qt::NoFocus);
    secondary(*label);
    return label;
}

QString joinedLines(const PathStage& stage, const char* separator) {
    QStringList lines;
    for (const auto& line : stage.lines) lines << qs(line);
    // The separator is "\n" for tooltips and ". " for accessible descriptions.
    return lines.join(QString::fromUtf8(separator));
}

void paintToneFrame(QWidget& widget, PathStage::Tone tone) {
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(PathLook::toneColour(tone, widget.palette()), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the one-pixel antialiased line on pixel centres inside the widget,
    // with corners of radius 4.
    painter.drawRoundedRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

void clear(QLayout* layout) {
    // Items are taken from the front until none remain. A widget goes with its item, while a
    // stretch has no widget, so only the item is deleted.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// A row of the stack: framed in the stage's tone.
class ToneFrame : public QFrame {
public:
    ToneFrame(PathStage::Tone tone, QWidget* parent) : QFrame(parent), tone_(tone) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        // The base frame paints first, and the tone outline is drawn over it.
        QFrame::paintEvent(event);
        paintToneFrame(*this, tone_);
    }

private:
    PathStage::Tone tone_;
};

} // namespace

namespace PathLook {

QColor toneColour(PathStage::Tone tone, const QPalette& palette) {
    switch (tone) {
    case PathStage::Tone::allowed:
        // Allowed and denied use fixed green and red whatever the palette, while a note follows
        // the palette's highlight.
        return QColor::fromRgbF(0.13f, 0.52f, 0.24f);
    case PathStage::Tone::denied:
        return QColor::fromRgbF(0.76f, 0.19f, 0.19f);
    case PathStage::Tone::note:
        return palette.color(QPalette::Highlight);
    case PathStage::Tone::normal:
        break;
    }
    // Normal, and anything the switch does not return for, gets the secondary colour at 40%
    // opacity.
    QColor colour = secondaryColour(palette);
    colour.setAlphaF(0.4f);
    return colour;
}

const char* symbolName(PathStage::Status status) {
    switch (status) {
    case PathStage::Status::ok:
        // These names are only stored as the icon's "symbol" property; draw paints its own shapes.
        return "checkmark.circle.fill";
    case PathStage::Status::blocked:
        return "xmark.circle.fill";
    case PathStage::Status::neutral:
        break;
    }
    return "circle.dashed";
}

QString spokenLabel(PathStage::Status status) {
    switch (status) {
    case PathStage::Status::ok:
        return QStringLiteral("fine");
    case PathStage::Status::blocked:
        return QStringLiteral("stopped here");
    case PathStage::Status::neutral:
        break;
    }
    return QStringLiteral("not checked or not reached");
}

} // namespace PathLook

StatusIcon::StatusIcon(PathStage::Status status, QWidget* parent) : QLabel(parent), status_(status) {
    setObjectName(QStringLiteral("statusIcon"));
    // The symbol name is exposed as a property; the pixmap does not use it.
    setProperty("symbol", QString::fromLatin1(PathLook::symbolName(status)));
    setAccessibleName(PathLook::spokenLabel(status));
    setFixedSize(iconSize, iconSize);
    draw();
}

void StatusIcon::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Colours are baked into the pixmap, so a palette change needs a fresh drawing.
    if (event->type() == QEvent::PaletteChange) draw();
}

// Drawn here rather than taken from the icon theme: the symbol must carry
// the status's own colour, which a theme icon would not.
void StatusIcon::draw() {
    const qreal ratio = devicePixelRatioF();
    // The pixmap is sized in device pixels, 28 by 28 at ratio 2, while painting stays in the
    // 14-unit space.
    QPixmap pixmap(QSize(iconSize, iconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A one-unit inset leaves room for the stroke, so the circle is not clipped at the edge.
    const QRectF circle(1, 1, iconSize - 2, iconSize - 2);
    if (status_ == PathStage::Status::neutral) {
        QPen pen(secondaryColour(palette()), 1.3);
        // Dash and gap lengths are in units of the pen width.
        pen.setDashPattern({2, 1.6});
        painter.setPen(pen);
        painter.drawEllipse(circle);
    } else {
        const bool ok = status_ == PathStage::Status::ok;
        painter.setPen(Qt::NoPen);
        painter.setBrush(ok ? Palette::good(palette()) : Palette::bad(palette()));
        painter.drawEllipse(circle);
        painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (ok) {
            // Tick and cross points are in the 14-unit icon space, inside the circle.
            painter.drawPolyline(QPolygonF({QPointF(4.2, 7.2), QPointF(6.2, 9.2), QPointF(9.8, 5.0)}));
        } else {
            painter.drawLine(QPointF(4.8, 4.8), QPointF(9.2, 9.2));
            painter.drawLine(QPointF(9.2, 4.8), QPointF(4.8, 9.2));
        }
    }
    // The painter must end before the pixmap is handed to the label.
    painter.end();
    setPixmap(pixmap);
}

StageBox::StageBox(const PathStage& stage, QWidget* parent) : QFrame(parent), tone_(stage.tone) {
    setObjectName(QStringLiteral("stageBox"));
    // Expanding horizontally, so the boxes in a chain share the spare width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(2);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* header = new QHBoxLayout;
    header->setSpacing(5);
    header->addWidget(new StatusIcon(stage.status, this));
    header->addWidget(semiboldTitle(stage, this));
    header->addStretch(1);
    column->addLayout(header);
    for (const auto& line : stage.lines) {
        auto* text = new StageLine(qs(line), this);
        text->setObjectName(QStringLiteral("stageLine"));
        QFont caption = text->font();
        // Detail lines are 85% of the label's own point size.
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        text->setFont(caption);
        secondary(*text);
        column->addWidget(text);
    }
    // The trailing stretch keeps content at the top when a box is taller than it needs, as next to
    // a box with more lines.
    column->addStretch(1);
    // The tooltip holds every line in full, even those StageLine has shortened.
    setToolTip(joinedLines(stage, "\n"));
    setAccessibleName(qs(stage.title));
    setAccessibleDescription(joinedLines(stage, ". "));
}

void StageBox::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    paintToneFrame(*this, tone_);
}

PathSummary::PathSummary(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("pathSummary"));
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(8);
    // Ignored width lets a parent squeeze the row below its hint, and chooseTitles then switches
    // to tiny titles; the height stays fixed.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void PathSummary::setStages(const std::vector<PathStage>& stages) {
    // An equal list still rebuilds while titles_ is empty, as after a first call with no stages.
    if (stages == stages_ && !titles_.empty()) return;
    stages_ = stages;
    clear(row_);
    titles_.clear();
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        // An arrow goes before every stage but the first.
        if (i > 0) row_->addWidget(arrow(QStringLiteral("→"), this));
        auto* element = new QWidget(this);
        element->setObjectName(QStringLiteral("stage"));
        // Read as one element by its short title, whichever title shows.
        element->setAccessibleName(qs(stages_[i].shortTitle()));
        auto* parts = new QHBoxLayout(element);
        parts->setContentsMargins(0, 0, 0, 0);
        parts->setSpacing(4);
        parts->addWidget(new StatusIcon(stages_[i].status, element));
        auto* title = plainLabel(qs(stages_[i].shortTitle()), element);
        title->setObjectName(QStringLiteral("stageTitle"));
        parts->addWidget(title);
        // titles_ keeps the same order as stages_, and chooseTitles pairs them by index.
        titles_.push_back(title);
        row_->addWidget(element);
    }
    row_->addStretch(1);
    // Short titles are measured again from scratch for the new stages.
    tiny_ = false;
    chooseTitles();
    // The minimum width depends on the stages, so the layout must ask again.
    updateGeometry();
}

QSize PathSummary::minimumSizeHint() const {
    // Narrower than the tiny titles it cannot go without cutting them.
    int width = 0;
    const QFontMetrics metrics(font());
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        // Every arrow is an item of its own between two elements, so it costs its width plus two
        // spacings.
        if (i > 0) width += 2 * row_->spacing() + metrics.horizontalAdvance(QStringLiteral("→"));
        // Icon, the element's inner spacing of 4, and the tiny title.
        width += iconSize + 4 + metrics.horizontalAdvance(qs(stages_[i].tinyTitle()));
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(),
            qMax(iconSize, metrics.height()) + margins.top() + margins.bottom()};
}

void PathSummary::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The base handler runs first, so contentsRect already has the new width.
    chooseTitles();
}

void PathSummary::chooseTitles() {
    const auto show = [this](bool tiny) {
        for (std::size_t i = 0; i < titles_.size(); ++i)
            titles_[i]->setText(qs(tiny ? stages_[i].tinyTitle() : stages_[i].shortTitle()));
        // Each stage takes its title's size at once, and the row with it: left
        // to the next turn of the event loop, the row still measured the titles
        // shown before, and kept short titles that were then cut.
        for (QLabel* title : titles_) {
            if (QLayout* parts = title->parentWidget()->layout()) {
                parts->invalidate();
                parts->activate();
            }
        }
        row_->invalidate();
    };
    // Measured as laid out with the short titles, so nothing is cut.
    show(false);
    // Tiny titles are chosen when the short-title row is wider than the space, for example a hint
    // of 420 in a width of 300.
    tiny_ = row_->sizeHint().width() > contentsRect().width();
    if (tiny_) show(true);
}

PathChain::PathChain(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("pathChain"));
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(4);
}

// No equality check here: every call rebuilds all the boxes.
void PathChain::setStages(const std::vector<PathStage>& stages) {
    stages_ = stages;
    clear(row_);
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        if (i > 0) {
            auto* between = arrow(QStringLiteral("→"), this);
            // A top margin of 6 brings the arrow down to the level of the box headers, which sit
            // inside a 6-pixel margin.
            between->setContentsMargins(0, 6, 0, 0);
            row_->addWidget(between, 0, Qt::AlignTop);
        }
        // Equal stretch gives every box the same share of the row.
        row_->addWidget(new StageBox(stages_[i], this), 1, Qt::AlignTop);
    }
}

PathStack::PathStack(QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("pathStack"));
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

void PathStack::setStages(const std::vector<PathStage>& stages) {
    stages_ = stages;
    clear(column_);
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        const auto& stage = stages_[i];
        if (i > 0) {
            auto* between = arrow(QStringLiteral("↓"), this);
            // Under the titles, which end at the header column's edge.
            between->setIndent(8 + 140 - 12);
            between->setContentsMargins(0, 2, 0, 2);
            column_->addWidget(between);
        }
        auto* row = new ToneFrame(stage.tone, this);
        row->setObjectName(QStringLiteral("stageRow"));
        row->setAccessibleName(qs(stage.title));
        auto* parts = new QHBoxLayout(row);
        parts->setContentsMargins(8, 8, 8, 8);
        parts->setSpacing(12);

        auto* header = new QWidget(row);
        // A fixed 140 makes every row's title end at the same place.
        header->setFixedWidth(140);
        auto* headerRow = new QHBoxLayout(header);
        headerRow->setContentsMargins(0, 0, 0, 0);
        headerRow->setSpacing(5);
        // The leading stretch pushes the icon and title to the right edge of the header.
        headerRow->addStretch(1);
        headerRow->addWidget(new StatusIcon(stage.status, header));
        headerRow->addWidget(semiboldTitle(stage, header));
        parts->addWidget(header, 0, Qt::AlignTop);

        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        for (const auto& line : stage.lines) {
            auto* text = plainLabel(qs(line), row);
            text->setObjectName(QStringLiteral("stageLine"));
            text->setWordWrap(true);
            // Lines can be selected, so a host or proxy can be copied.
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            lines->addWidget(text);
        }
        // The lines take all the width left after the header.
        parts->addLayout(lines, 1);
        column_->addWidget(row);
    }
}

} // namespace tervanquil
