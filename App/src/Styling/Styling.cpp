#include "TervanquilApp/Styling/Styling.hpp"

#include <cmath>
#include <memory>

#include <QApplication>
#include <QResizeEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPixmapCache>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

namespace tervanquil {

namespace Palette {

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// In a dark style the bright system-like green and red read well on the dark
// window; in a light one the deeper fixed colours keep their contrast.
QColor good(const QPalette& palette) {
    return isDark(palette) ? QColor(48, 209, 88) : QColor::fromRgbF(0.10f, 0.46f, 0.20f, 1.0f);
}

QColor bad(const QPalette& palette) {
    // Light enough in the dark appearance to read at 4.5:1 on the window.
    return isDark(palette) ? QColor(255, 94, 85) : QColor::fromRgbF(0.75f, 0.14f, 0.11f, 1.0f);
}

// White on the bright dark-appearance colours read at 2:1 and 3.4:1: a
// button's fill takes a deeper shade there, the light appearance's colours
// carry white as they are.
QColor goodFill(const QPalette& palette) { return isDark(palette) ? QColor(30, 128, 56) : good(palette); }

QColor badFill(const QPalette& palette) { return isDark(palette) ? QColor(215, 48, 40) : bad(palette); }

QColor good() { return good(QApplication::palette()); }
QColor bad() { return bad(QApplication::palette()); }

} // namespace Palette

QIcon themedIcon(const QString& name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(name, QApplication::style()->standardIcon(fallback));
}

void showChosen(QAbstractButton* button) {
    const auto follow = [button](bool chosen) {
        // Only the two roles are set: every other one follows the appearance.
        button->setPalette(QPalette());
        if (!chosen) return;
        const QPalette shown = button->palette();
        QPalette marked;
        marked.setColor(QPalette::Button, shown.color(QPalette::Highlight));
        marked.setColor(QPalette::ButtonText, shown.color(QPalette::HighlightedText));
        button->setPalette(marked);
    };
    QObject::connect(button, &QAbstractButton::toggled, button, follow);
    follow(button->isChecked());
}

namespace {
constexpr int iconSize = 14;

QIcon verdictIcon(Verdict verdict) {
    if (verdict == Verdict::allow) {
        return QIcon::fromTheme(QStringLiteral("emblem-ok-symbolic"),
                                QApplication::style()->standardIcon(QStyle::SP_DialogApplyButton));
    }
    return QIcon::fromTheme(QStringLiteral("process-stop-symbolic"),
                            QApplication::style()->standardIcon(QStyle::SP_DialogCancelButton));
}
} // namespace

VerdictLabel::VerdictLabel(Verdict verdict, const QString& allowed, const QString& denied, QWidget* parent)
    : QWidget(parent), verdict_(verdict), icon_(new QLabel(this)), text_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(4);
    const int horizontal = verdict == Verdict::deny ? 6 : 0;
    layout->setContentsMargins(horizontal, 1, horizontal, 1);
    layout->addWidget(icon_);
    layout->addWidget(text_);
    // In a wide cell the label keeps its own small size at the leading edge.
    layout->addStretch();
    icon_->setPixmap(verdictIcon(verdict).pixmap(iconSize, iconSize));
    // The caller's words, never markup.
    text_->setTextFormat(Qt::PlainText);
    // In a table the view's background would make it draw with the Text
    // role, not the coloured WindowText.
    text_->setForegroundRole(QPalette::WindowText);
    text_->setText(verdict == Verdict::allow ? allowed : denied);
    QFont font = text_->font();
    font.setWeight(verdict == Verdict::deny ? QFont::DemiBold : QFont::Normal);
    text_->setFont(font);
    restyle();
}

QString VerdictLabel::text() const { return text_->text(); }

QColor VerdictLabel::foreground() const {
    if (verdict_ == Verdict::deny) return Palette::bad(palette());
    // On a selection the quiet grey all but vanished: the label reads as
    // the row's other selected text does.
    if (onSelection_) return palette().color(QPalette::HighlightedText);
    return palette().color(QPalette::PlaceholderText);
}

QColor VerdictLabel::background() const {
    if (verdict_ == Verdict::allow) return Qt::transparent;
    if (onSelection_) return palette().color(QPalette::Base);
    QColor fill = Palette::bad(palette());
    fill.setAlphaF(0.12f);
    return fill;
}

void VerdictLabel::setOnSelection(bool onSelection) {
    if (onSelection_ == onSelection) return;
    onSelection_ = onSelection;
    restyle();
}

void VerdictLabel::restyle() {
    QPalette textPalette = text_->palette();
    textPalette.setColor(QPalette::WindowText, foreground());
    text_->setPalette(textPalette);
    update();
}

void VerdictLabel::changeEvent(QEvent* event) {
    // The palette follows the style; the colours are taken from it again.
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void VerdictLabel::paintEvent(QPaintEvent*) {
    if (verdict_ == Verdict::allow) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background());
    // The capsule around the icon and the text only, however wide the cell.
    const QMargins margins = layout()->contentsMargins();
    const QRect content = icon_->geometry().united(text_->geometry());
    const QRectF area = QRectF(content.adjusted(-margins.left(), -margins.top(), margins.right(), margins.bottom()))
                            .intersected(QRectF(rect()));
    painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
}

VerdictDelegate::VerdictDelegate(int verdictRole, QString allowed, QString denied, QObject* parent)
    : QStyledItemDelegate(parent), verdictRole_(verdictRole), allowed_(std::move(allowed)), denied_(std::move(denied)) {}

VerdictDelegate::~VerdictDelegate() = default;

VerdictLabel& VerdictDelegate::label(Verdict verdict) const {
    auto& made = verdict == Verdict::deny ? denyLabel_ : allowLabel_;
    if (!made) made = std::make_unique<VerdictLabel>(verdict, allowed_, denied_);
    return *made;
}

void VerdictDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The cell's background and selection as the view draws any cell, but
    // no text of its own: the label says it.
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    cell.text.clear();
    cell.icon = QIcon();
    cell.features &= ~QStyleOptionViewItem::HasDisplay;
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, option.widget);

    const QVariant value = index.data(verdictRole_);
    if (!value.isValid()) return;
    const auto verdict = static_cast<Verdict>(value.toInt());
    VerdictLabel& shown = label(verdict);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    shown.setOnSelection(selected);
    const QSize size(option.rect.width(), qMin(option.rect.height(), shown.sizeHint().height()));
    // Drawn once into a picture per verdict, size and palette, then copied
    // into each cell: a label rendered straight into the view's painter
    // came out shifted and missed cells.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QString key = QStringLiteral("tervanquil-verdict:%1%7:%2:%3x%4@%5:%6")
                            .arg(static_cast<int>(verdict))
                            .arg(shown.text())
                            .arg(size.width())
                            .arg(size.height())
                            .arg(ratio)
                            .arg(QApplication::palette().cacheKey())
                            .arg(selected ? QStringLiteral("s") : QString());
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
        shown.resize(size);
        picture = QPixmap(size * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        shown.render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        QPixmapCache::insert(key, picture);
    }
    painter->drawPixmap(QPoint(option.rect.left(), option.rect.top() + (option.rect.height() - size.height()) / 2),
                        picture);
}

QSize VerdictDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVariant value = index.data(verdictRole_);
    if (!value.isValid()) return QStyledItemDelegate::sizeHint(option, index);
    return label(static_cast<Verdict>(value.toInt())).sizeHint();
}

WrappedText::WrappedText(const QString& text, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // As a selectable label: focus by a click, to copy, not by Tab.
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setPlainText(text);
}

int WrappedText::heightForWidth(int width) const {
    const std::unique_ptr<QTextDocument> laid(document()->clone());
    laid->setDefaultFont(font());
    laid->setTextWidth(qMax(1, width - 2 * frameWidth()));
    return static_cast<int>(std::ceil(laid->size().height())) + 2 * frameWidth();
}

QSize WrappedText::sizeHint() const {
    // As wide as the text on one line; as high as it is at its width now.
    const std::unique_ptr<QTextDocument> laid(document()->clone());
    laid->setDefaultFont(font());
    const int ideal = static_cast<int>(std::ceil(laid->idealWidth())) + 2 * frameWidth();
    return {ideal, heightForWidth(width() > 1 ? width() : ideal)};
}

QSize WrappedText::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 8, fontMetrics().height()};
}

void WrappedText::resizeEvent(QResizeEvent* event) {
    const bool wider = event->size().width() != event->oldSize().width();
    QTextEdit::resizeEvent(event);
    // Another width is another height: the layout asks again.
    if (wider) updateGeometry();
}

SectionBar::SectionBar(QWidget* leading, QWidget* trailing, QWidget* parent)
    : QWidget(parent), leading_(leading), trailing_(trailing) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    auto* bar = new QWidget(this);
    bar->setFixedHeight(30);
    auto* row = new QHBoxLayout(bar);
    row->setSpacing(8);
    row->setContentsMargins(10, 0, 10, 0);
    if (leading_) row->addWidget(leading_, 0, Qt::AlignVCenter);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    if (trailing_) row->addWidget(trailing_, 0, Qt::AlignVCenter);
    column->addWidget(bar);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
}

UIRequests& UIRequests::shared() {
    static UIRequests* requests = new UIRequests;
    return *requests;
}

void UIRequests::setReport(std::optional<ReportRequest> report) {
    report_ = std::move(report);
    Q_EMIT reportChanged();
}

ReportButton::ReportButton(RecordSource records, QString filter, QWidget* parent)
    : ReportButton(std::move(records), std::move(filter), UIRequests::shared(), parent) {}

ReportButton::ReportButton(RecordSource records, QString filter, UIRequests& requests, QWidget* parent)
    : QPushButton(QStringLiteral("Report…"), parent), records_(std::move(records)), filter_(std::move(filter)),
      requests_(requests) {
    setToolTip(QStringLiteral("A PDF for other teams: setup, rules, what connected and the connections shown"));
    connect(this, &QPushButton::clicked, this, [this] {
        requests_.setReport(UIRequests::ReportRequest{QUuid::createUuid(), records_(), filter_});
    });
}

} // namespace tervanquil
