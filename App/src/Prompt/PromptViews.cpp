/*
 * Builds the widgets inside the prompt panel. PromptListView stacks a dismissable note, a list of
 * PromptRow lines that shows only when two or more questions wait, and one PromptDetail card for
 * the selected question. The view rebuilds its rows on the centre's queueChanged and swaps the
 * card on selectionChanged; the rebuilding_ flag stops its own row changes from coming back as a
 * new selection. A one-second timer ticks every row's and the card's countdown while the queue is
 * not empty. The card gathers verdict, lifetime and scope and passes them to PromptCenter::answer
 * under the question's ID; ElidedLabel shortens long single-line texts in the middle.
 */
#include "TervanquilApp/Prompt/PromptViews.hpp"

#include <cmath>

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "OrvCore/TimeSource.hpp"
#include "TervanquilApp/Prompt/ApplicationIcons.hpp"
#include "TervanquilApp/Prompt/PromptPanel.hpp"
#include "TervanquilApp/Prompt/PromptTexts.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"

namespace tervanquil {

namespace {

// The fixed width of the panel's content; ElidedLabel also falls back to it before it has a width
// of its own.
constexpr int contentWidth = 520;

// Scales the point size when the font has one, otherwise the pixel size, which never drops below
// 1. For example, 10 pt × 0.92 gives 9.2 pt, and 13 px × 0.92 = 11.96 truncates to 11 px.
QFont scaled(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    else font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * factor)));
    font.setWeight(weight);
    return font;
}

QFont callout(const QWidget* widget) { return scaled(widget->font(), 0.92); }

// Countdowns change every second; digits of one width keep them still.
QFont fixedDigits(const QFont& base) {
    // Takes only the size from base, and 9 pt when base is sized in pixels.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() : 9);
    return font;
}

void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    // Secondary text borrows the palette's placeholder colour, so it stays dimmer than normal text
    // in both light and dark palettes.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QColor warningColour(const QPalette& palette) {
    // A bright orange on dark palettes and a darker brown-orange on light ones.
    return Palette::isDark(palette) ? QColor(255, 159, 10) : QColor::fromRgbF(0.58f, 0.32f, 0.0f);
}

QIcon warningIcon() {
    return QIcon::fromTheme(QStringLiteral("dialog-warning"),
                            QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
}

// The label shows only the pixmap, at exactly size × size, with an empty accessible name; the
// conflict mark sets its own name afterwards.
QLabel* iconLabel(const QIcon& icon, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setPixmap(icon.pixmap(size, size));
    label->setFixedSize(size, size);
    label->setAccessibleName(QString());
    return label;
}

// Fits the panel around a card that came or changed, once the layouts have
// taken the change in.
void refitPanel(QWidget* view) {
    // Does nothing when the view is not inside a PromptPanel. The zero-delay timer runs refit on a
    // later pass of the event loop.
    if (auto* panel = qobject_cast<PromptPanel*>(view->window()))
        QTimer::singleShot(0, panel, [panel] { panel->refit(); });
}

QIcon applicationIcon(const Flow& flow) {
    // Looked up by the process's path, so a program without a matching desktop entry gets the
    // generic icon.
    return ApplicationIcons::shared().icon(QString::fromStdString(flow.process.path));
}

// One line of the list: icon, name, destination, conflict mark, countdown.
class PromptRow : public QWidget {
public:
    // Keeps its own copy of the start and the timeout rather than a reference into the queue,
    // whose elements move as questions are removed.
    PromptRow(const PromptCenter::Pending& pending, QWidget* parent)
        : QWidget(parent), started_(pending.started), timeout_(pending.request.timeout) {
        const Flow& flow = pending.request.flow;
        setFixedHeight(PromptListView::rowHeight);
        setFont(callout(this));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 0, 8, 0);
        layout->setSpacing(6);
        layout->addWidget(iconLabel(applicationIcon(flow), 16, this));
        auto* name = plainLabel(PromptTexts::literal(flow.process.displayName()), this);
        name->setObjectName(QStringLiteral("rowName"));
        name->setFont(scaled(font(), 1.0, QFont::Medium));
        layout->addWidget(name);
        auto* destination = new ElidedLabel(PromptTexts::rowDestination(flow.destination), this);
        destination->setObjectName(QStringLiteral("rowDestination"));
        // Stretch 1 gives the destination all the spare width, so it is the part that elides when
        // space runs short.
        layout->addWidget(destination, 1);
        layout->addSpacing(8);
        if (pending.request.conflictingRules) {
            auto* conflict = iconLabel(warningIcon(), 14, this);
            conflict->setObjectName(QStringLiteral("rowConflict"));
            conflict->setAccessibleName(QStringLiteral("conflict"));
            layout->addWidget(conflict);
        }
        // Starts empty; the view's tick, run from syncSelection after every rebuild, fills it in.
        countdown_ = plainLabel(QString(), this);
        countdown_->setObjectName(QStringLiteral("rowCountdown"));
        countdown_->setFont(fixedDigits(font()));
        makeSecondary(countdown_);
        layout->addWidget(countdown_);
        setAccessibleName(PromptTexts::title(flow));
    }

    void tick(const PromptCenter& center) {
        // Asks the centre, so a row and the card round the remaining time the same way.
        countdown_->setText(PromptTexts::rowCountdown(center.remainingSeconds(started_, timeout_)));
    }

private:
    const double started_;
    const double timeout_;
    QLabel* countdown_;
};

} // namespace

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets a layout give the label less than its text needs; elide
    // then shortens the text to fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

// The full text is kept apart from the shown one, so widening the label later brings more of it
// back.
void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    elide();
}

// Zero minimum width, so a layout can squeeze the label rather than overflow.
QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

// The whole text, not the shortened one shown now: a layout that gives the
// label no more than it asks for (a column aligned to its left) would
// otherwise shorten it further with each pass.
QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Rounded up: a text a fraction wider than its label is shortened.
    const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_)));
    // For example, an advance of 100.3 with zero contents margins and margin() 2 gives ceil → 101,
    // plus 4, which is 105.
    const int width = text + margins.left() + margins.right() + 2 * margin();
    return QSize(width, QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // Before its first layout the width is 0, so the content width stands in for it.
    const int available = width() > 0 ? width() : contentWidth;
    // ElideMiddle keeps both ends of the text and puts the ellipsis between them.
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, available));
}

// Built top to bottom as note row, list, divider and card slot; showNote and rebuild run last so
// the view starts in step with the centre.
PromptListView::PromptListView(PromptCenter& center, QWidget* parent) : QWidget(parent), center_(center) {
    setObjectName(QStringLiteral("promptContent"));
    setFixedWidth(contentWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    noteRow_ = new QWidget(this);
    auto* noteLayout = new QHBoxLayout(noteRow_);
    noteLayout->setContentsMargins(10, 8, 10, 8);
    note_ = new QLabel(noteRow_);
    note_->setObjectName(QStringLiteral("alreadyDecidedNote"));
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    noteLayout->addWidget(note_, 1);
    auto* dismiss = new QPushButton(QStringLiteral("OK"), noteRow_);
    dismiss->setObjectName(QStringLiteral("dismissNoteButton"));
    dismiss->setAutoDefault(false);
    noteLayout->addWidget(dismiss, 0, Qt::AlignTop);
    layout->addWidget(noteRow_);
    // Only asks the centre; the row hides when noteChanged comes back through showNote.
    connect(dismiss, &QPushButton::clicked, this, [this] { center_.dismissNote(); });
    connect(&center_, &PromptCenter::noteChanged, this, &PromptListView::showNote);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("promptList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setUniformItemSizes(true);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(list_);

    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("promptDivider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider_ = divider;
    layout->addWidget(divider_);

    detailSlot_ = new QWidget(this);
    auto* slotLayout = new QVBoxLayout(detailSlot_);
    slotLayout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(detailSlot_);

    // Ignores row changes made by rebuild or syncSelection themselves, and rows out of range, such
    // as -1 after clear.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (rebuilding_ || row < 0 || static_cast<std::size_t>(row) >= center_.queue().size()) return;
        center_.setSelectedID(center_.queue()[static_cast<std::size_t>(row)].id());
    });
    connect(&center_, &PromptCenter::queueChanged, this, &PromptListView::rebuild);
    connect(&center_, &PromptCenter::selectionChanged, this, &PromptListView::syncSelection);

    ticker_ = new QTimer(this);
    // Ticks every second; it is started and stopped in syncSelection, not here.
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &PromptListView::tick);
    showNote();
    rebuild();
}

void PromptListView::showNote() {
    note_->setText(center_.note());
    // Hidden when the note is empty, so it takes no height.
    noteRow_->setVisible(!center_.note().isEmpty());
}

void PromptListView::rebuild() {
    rebuilding_ = true;
    const auto& queue = center_.queue();
    list_->clear();
    // A lone question has only its card: with one queued, the list and the divider are hidden, and
    // from two upward every question gets a row.
    const bool listed = queue.size() >= 2;
    if (listed) {
        for (const auto& pending : queue) {
            auto* item = new QListWidgetItem(list_);
            // As wide as the list leaves beside its scroll bar, not wider:
            // the list widens a row to its own width, never narrows one.
            item->setSizeHint(QSize(0, rowHeight));
            list_->setItemWidget(item, new PromptRow(pending, list_));
        }
        // Grows up to visibleRows rows; beyond that the height stays and the list scrolls.
        const int shown = static_cast<int>(std::min<std::size_t>(queue.size(), visibleRows));
        list_->setFixedHeight(shown * rowHeight + 4);
    }
    list_->setVisible(listed);
    divider_->setVisible(listed);
    rebuilding_ = false;
    // Runs after rebuilding_ is cleared; syncSelection sets its own guard while it moves the
    // current row.
    syncSelection();
}

void PromptListView::syncSelection() {
    rebuilding_ = true;
    const auto& queue = center_.queue();
    const PromptCenter::Pending* selected = center_.selected();
    // The row is found by the address of the selected Pending, since selected() points into the
    // same queue.
    if (selected && list_->isVisibleTo(this)) {
        for (std::size_t i = 0; i < queue.size(); ++i)
            if (&queue[i] == selected) list_->setCurrentRow(static_cast<int>(i));
    }
    rebuilding_ = false;

    // Counts the questions besides the shown one: with 3 queued, 2 more are waiting.
    const int waiting = queue.empty() ? 0 : static_cast<int>(queue.size()) - 1;
    // The card is replaced only when another question is selected; the same question keeps its
    // card, with the lifetime and scope already picked.
    if (detail_ && (!selected || detail_->questionID() != selected->id())) {
        // The card may be the one whose button answered: it goes once that
        // click is done, and is out of sight and out of reach meanwhile.
        detail_->hide();
        detail_->setEnabled(false);
        detail_->deleteLater();
        detail_ = nullptr;
    }
    if (selected && !detail_) {
        // The card keeps the question's ID, not the Pending, so it never reads the queue after
        // this.
        detail_ = new PromptDetail(center_, *selected, waiting, detailSlot_);
        detailSlot_->layout()->addWidget(detail_);
        // Another question's card has a height of its own: a longer title,
        // a conflict.
        refitPanel(this);
    } else if (detail_) {
        detail_->setWaiting(waiting);
    }
    detailSlot_->setVisible(detail_ != nullptr);
    tick();
    // The timer runs only while questions wait.
    if (queue.empty()) ticker_->stop();
    else if (!ticker_->isActive()) ticker_->start();
}

void PromptListView::tick() {
    for (int i = 0; i < list_->count(); ++i)
        if (auto* row = dynamic_cast<PromptRow*>(list_->itemWidget(list_->item(i)))) row->tick(center_);
    if (detail_) detail_->tick();
}

void PromptListView::answerShown(Verdict verdict) {
    // Enter and Escape in the panel land here; without a card they do nothing.
    if (detail_) detail_->answer(verdict);
}

// Copies what it shows from the Pending; the ID is all it sends back with an answer.
PromptDetail::PromptDetail(PromptCenter& center, const PromptCenter::Pending& pending, int waiting, QWidget* parent)
    : QWidget(parent),
      center_(center),
      id_(pending.id()),
      flow_(pending.request.flow),
      started_(pending.started),
      timeout_(pending.request.timeout),
      fallback_(pending.request.fallback),
      waiting_(waiting) {
    setObjectName(QStringLiteral("promptDetail"));
    // A conflict adds the warning box and changes the default lifetime to Once.
    const bool conflict = pending.request.conflictingRules.has_value();
    auto* layout = new QVBoxLayout(this);
    // The accent bar is 3 wide; the card's padding comes after it.
    layout->setContentsMargins(3 + 12, 12, 12, 12);
    layout->setSpacing(10);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(iconLabel(applicationIcon(flow_), 32, this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = plainLabel(PromptTexts::title(flow_), this);
    title->setObjectName(QStringLiteral("promptTitle"));
    title->setFont(scaled(font(), 1.25, QFont::Bold));
    title->setWordWrap(true);
    texts->addWidget(title);
    connectionLine_ = new ElidedLabel(QString(), this);
    connectionLine_->setObjectName(QStringLiteral("connectionLine"));
    connectionLine_->setFont(callout(this));
    makeSecondary(connectionLine_);
    texts->addWidget(connectionLine_);
    header->addLayout(texts, 1);
    layout->addLayout(header);
    // Fills the connection line, which later calls refresh as the queue changes.
    setWaiting(waiting);

    // The conflict.
    if (conflict) {
        auto* box = new QFrame(this);
        box->setObjectName(QStringLiteral("conflictWarning"));
        box->setFont(callout(this));
        QColor tint = QColor(255, 149, 0);
        // The orange tint at 12% opacity behind the conflict box.
        tint.setAlphaF(0.12f);
        box->setStyleSheet(QStringLiteral("#conflictWarning { background: %1; border-radius: 6px; }")
                               .arg(tint.name(QColor::HexArgb)));
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(8, 8, 8, 8);
        boxLayout->setSpacing(2);
        auto* headline = new QHBoxLayout;
        headline->addWidget(iconLabel(warningIcon(), 14, box));
        auto* warning = plainLabel(QStringLiteral("Your rules disagree about this connection"), box);
        warning->setFont(scaled(box->font(), 1.0, QFont::Medium));
        QPalette palette = warning->palette();
        palette.setColor(QPalette::WindowText, warningColour(palette));
        warning->setPalette(palette);
        headline->addWidget(warning, 1);
        boxLayout->addLayout(headline);
        // Each disagreeing rule gets one elided line of its own.
        for (const Rule& rule : *pending.request.conflictingRules) {
            auto* line = new ElidedLabel(PromptTexts::literal(oneLine(rule)), box);
            line->setObjectName(QStringLiteral("conflictingRule"));
            makeSecondary(line);
            boxLayout->addWidget(line);
        }
        auto* showRules = new QPushButton(QStringLiteral("Show Rules"), box);
        showRules->setObjectName(QStringLiteral("showRulesButton"));
        showRules->setFlat(true);
        showRules->setCursor(Qt::PointingHandCursor);
        showRules->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-align: left; border: none; }"));
        connect(showRules, &QPushButton::clicked, this, [this] {
            // openRules may be unset, and the button then does nothing.
            if (center_.openRules) center_.openRules();
        });
        boxLayout->addWidget(showRules, 0, Qt::AlignLeft);
        layout->addWidget(box);
    }

    // The details, folded at first.
    auto* toggle = new QToolButton(this);
    toggle->setObjectName(QStringLiteral("detailsToggle"));
    toggle->setText(QStringLiteral("Details"));
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setAutoRaise(true);
    toggle->setFont(callout(this));
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    auto* grid = new QWidget(this);
    grid->setObjectName(QStringLiteral("detailsGrid"));
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 4, 0, 0);
    gridLayout->setHorizontalSpacing(10);
    gridLayout->setVerticalSpacing(2);
    const ProcessIdentity& process = flow_.process;
    const std::pair<QString, QString> rows[] = {
        {QStringLiteral("Path"), PromptTexts::literal(process.path)},
        {QStringLiteral("Identifier"), PromptTexts::identifier(process)},
        {QStringLiteral("Developer"), PromptTexts::developer(process)},
        {QStringLiteral("Address"), PromptTexts::literal(flow_.destination.address.value_or("unknown"))},
        {QStringLiteral("Process"), QString::number(process.pid)},
    };
    const QFont caption = scaled(font(), 0.85);
    int row = 0;
    for (const auto& [name, value] : rows) {
        auto* label = plainLabel(name, grid);
        label->setFont(caption);
        makeSecondary(label);
        gridLayout->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignBaseline);
        // The path is the one field that tells which file is asking: shown
        // whole, wrapping after its slashes, where the others are shortened.
        QLabel* text = nullptr;
        // Chosen by the caption text, so renaming the "Path" caption loses its wrapping.
        if (name == QStringLiteral("Path")) {
            text = plainLabel(value, grid);
            text->setWordWrap(true);
        } else {
            text = new ElidedLabel(value, grid);
        }
        text->setObjectName(QStringLiteral("detail") + name);
        text->setFont(caption);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The wrapping path takes the whole column, so its height follows.
        gridLayout->addWidget(text, row, 1, qobject_cast<ElidedLabel*>(text) ? Qt::AlignLeft | Qt::AlignBaseline
                                                                             : Qt::Alignment());
        ++row;
    }
    gridLayout->setColumnStretch(1, 1);
    // Folded at first; each toggle refits the panel to the card's new height.
    grid->setVisible(false);
    layout->addWidget(grid);
    connect(toggle, &QToolButton::toggled, this, [this, toggle, grid](bool shown) {
        toggle->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
        grid->setVisible(shown);
        refitPanel(this);
    });

    // The choices.
    auto* choices = new QHBoxLayout;
    choices->setSpacing(8);
    auto* rememberLabel = plainLabel(QStringLiteral("Remember"), this);
    choices->addWidget(rememberLabel);
    lifetime_ = new QComboBox(this);
    lifetime_->setObjectName(QStringLiteral("rememberPicker"));
    rememberLabel->setBuddy(lifetime_);
    for (const auto lifetime : {PromptAnswer::Lifetime::once, PromptAnswer::Lifetime::untilAppQuits,
                                PromptAnswer::Lifetime::always})
        lifetime_->addItem(QString::fromStdString(label(lifetime)), static_cast<int>(lifetime));
    // A conflict starts on Once; any other question starts on Always.
    lifetime_->setCurrentIndex(lifetime_->findData(
        static_cast<int>(conflict ? PromptAnswer::Lifetime::once : PromptAnswer::Lifetime::always)));
    choices->addWidget(lifetime_);
    scope_ = new QComboBox(this);
    scope_->setObjectName(QStringLiteral("scopePicker"));
    scope_->setAccessibleName(QStringLiteral("For"));
    scope_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    scope_->setMinimumContentsLength(10);
    // When availableScopes gives none, choice falls back to hostAndPort.
    for (const auto scope : availableScopes(flow_))
        scope_->addItem(PromptTexts::literal(label(scope, flow_)), static_cast<int>(scope));
    choices->addWidget(scope_, 1);
    layout->addLayout(choices);
    connect(lifetime_, &QComboBox::currentIndexChanged, this, &PromptDetail::lifetimeChosen);
    // Run once, so the scope picker starts in step with the default lifetime.
    lifetimeChosen();

    // The answer.
    auto* answers = new QHBoxLayout;
    countdown_ = plainLabel(QString(), this);
    countdown_->setObjectName(QStringLiteral("countdown"));
    countdown_->setFont(fixedDigits(callout(this)));
    makeSecondary(countdown_);
    answers->addWidget(countdown_);
    answers->addStretch(1);
    const auto answerButton = [this](const QString& text, const QColor& colour, const QString& name) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(name);
        button->setMinimumSize(96, 34);
        button->setFont(scaled(font(), 1.0, QFont::Bold));
        QColor pressed = colour;
        // The pressed state shows the same colour at 70% opacity.
        pressed.setAlphaF(0.7f);
        button->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                                             "border-radius: 6px; padding: 0 14px; }"
                                             "QPushButton:pressed { background: %2; }")
                                  .arg(colour.name(QColor::HexArgb), pressed.name(QColor::HexArgb)));
        return button;
    };
    auto* deny = answerButton(QStringLiteral("Deny"), Palette::badFill(palette()), QStringLiteral("denyButton"));
    auto* allow = answerButton(QStringLiteral("Allow"), Palette::goodFill(palette()), QStringLiteral("allowButton"));
    connect(deny, &QPushButton::clicked, this, [this] { answer(Verdict::deny); });
    connect(allow, &QPushButton::clicked, this, [this] { answer(Verdict::allow); });
    answers->addWidget(deny);
    answers->addWidget(allow);
    layout->addLayout(answers);
    // Fills the countdown before the first timer tick.
    tick();
}

void PromptDetail::setWaiting(int waiting) {
    waiting_ = waiting;
    // Rebuilds only the connection line, so the count of waiting questions stays current without a
    // new card.
    connectionLine_->setFullText(PromptTexts::connectionLine(flow_, waiting_));
}

void PromptDetail::tick() {
    countdown_->setText(PromptTexts::countdown(fallback_, center_.remainingSeconds(started_, timeout_)));
}

void PromptDetail::lifetimeChosen() {
    // Scope is greyed out under Once, whose answer makes no rule.
    scope_->setEnabled(lifetime_->currentData().toInt() != static_cast<int>(PromptAnswer::Lifetime::once));
}

PromptAnswer PromptDetail::choice(Verdict verdict) const {
    PromptAnswer answer;
    answer.verdict = verdict;
    answer.lifetime = static_cast<PromptAnswer::Lifetime>(lifetime_->currentData().toInt());
    // The scope chosen before "Once" is sent as it is; with Once it makes no rule.
    answer.scope = scope_->count() > 0 ? static_cast<PromptAnswer::Scope>(scope_->currentData().toInt())
                                       : PromptAnswer::Scope::hostAndPort;
    return answer;
}

void PromptDetail::answer(Verdict verdict) {
    // syncSelection disables a card on its way out, so a second click or key press in that time
    // sends nothing.
    if (!isEnabled()) return;
    // The centre finds the question by ID; if it has already left the queue, nothing is sent.
    center_.answer(choice(verdict), id_);
}

void PromptDetail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by a quarter pixel, so the 0.5-pixel border stays inside the widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    QPainterPath card;
    card.addRoundedRect(bounds, 8, 8);
    painter.fillPath(card, palette().color(QPalette::Base));
    painter.save();
    // The clip makes the 3-pixel accent bar follow the rounded corners.
    painter.setClipPath(card);
    painter.fillRect(QRectF(bounds.left(), bounds.top(), 3, bounds.height()), palette().color(QPalette::Highlight));
    painter.restore();
    painter.setPen(QPen(palette().color(QPalette::Mid), 0.5));
    painter.drawPath(card);
}

} // namespace tervanquil
