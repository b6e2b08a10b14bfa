/*
 * Lets the user name a destination, tests it with a blocking probe off the GUI thread, and lists
 * each step's outcome in a grid with a summary below. Typing calls updateButton to enable or
 * disable the button. Return or the button calls run, which turns the text into a host and port
 * with parseTarget and starts the probe. finish runs back on the GUI thread: it adds the filter
 * model's history, stores the result, rebuilds the grid in showResult and emits finished. running_
 * only sets the button's label and enabled state; it does not block a second run started with
 * Return.
 */
#include "TervanquilApp/NetworkViews/LiveTestSection.hpp"

#include <charconv>

#include <QChar>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QPointF>
#include <QPushButton>
#include <QRectF>
#include <QSize>
#include <QVBoxLayout>

#include "LiveTestsShared.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Network/LiveTestProbe.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {

namespace {

using Outcome = LiveTest::Step::Outcome;
using namespace LiveTestsShared;

// The tab and the Unicode space separators; line breaks are kept.
bool isBlank(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

// Two indices move inward from both ends until each meets a non-blank. "  host\t" gives "host",
// and a text of blanks only gives an empty string. "\nhost" stays as it is, because a line break
// is not a blank.
QString trimmedOfBlanks(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    return text.mid(first, last - first);
}

// An optional sign and decimal digits, nothing else, in the signed 64-bit
// range.
std::optional<std::int64_t> wholeNumber(const QString& text) {
    // The UTF-8 copy still carries any non-ASCII character, which from_chars then rejects.
    std::string digits = text.toStdString();
    // Only one leading plus is dropped, so a second sign left at the front can still be caught
    // below, e.g. "+-5".
    if (digits.starts_with('+')) digits.erase(0, 1);
    // from_chars reads a "-" itself, but no "+", and neither after a sign.
    if (digits.empty() || digits.starts_with('+') || (text.startsWith(QLatin1Char('+')) && digits.starts_with('-'))) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An overflow sets the error, and trailing characters leave end short of the text's end. So
    // "12a" and a 25-digit number both give nullopt, while "-5" gives -5.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// showResult stores this name as each symbol label's "symbol" property. The final return covers a
// value outside the three enumerators.
const char* symbolName(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok: return "checkmark.circle.fill";
    case Outcome::failed: return "xmark.circle.fill";
    case Outcome::skipped: return "minus.circle";
    }
    return "minus.circle";
}

// The outcome's symbol: a filled circle with a check or a cross in the
// signal colours, or an open circle with a bar in the secondary colour.
QPixmap symbolPixmap(Outcome outcome, const QWidget& widget) {
    // The size is 14 logical pixels, and the backing store is scaled by the device pixel ratio,
    // e.g. 28×28 at ratio 2, so the symbol stays sharp.
    const int size = 14;
    const qreal ratio = widget.devicePixelRatioF();
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A one-pixel inset gives a 12-pixel circle, so the antialiased edge is not clipped by the
    // pixmap.
    const QRectF circle(1, 1, size - 2, size - 2);
    QPen mark(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (outcome) {
    case Outcome::ok: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::good(widget.palette()));
        painter.drawEllipse(circle);
        painter.setPen(mark);
        QPainterPath check;
        check.moveTo(4.2, 7.2);
        check.lineTo(6.2, 9.3);
        check.lineTo(9.9, 4.9);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
        break;
    }
    case Outcome::failed:
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::bad(widget.palette()));
        painter.drawEllipse(circle);
        painter.setPen(mark);
        painter.drawLine(QPointF(4.8, 4.8), QPointF(9.2, 9.2));
        painter.drawLine(QPointF(9.2, 4.8), QPointF(4.8, 9.2));
        break;
    case Outcome::skipped:
        painter.setPen(QPen(secondaryColour(widget), 1.3));
        painter.setBrush(Qt::NoBrush);
        // The outline is pulled in by another half pixel, so the 1.3-wide pen stays inside the
        // same bounds as the filled circles.
        painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.drawLine(QPointF(4.5, 7), QPointF(9.5, 7));
        break;
    }
    return pixmap;
}

} // namespace

std::optional<LiveTestSection::Target> LiveTestSection::parseTarget(const QString& typed) {
    QString text = trimmedOfBlanks(typed);
    // Case-sensitive, and anywhere in the text: a scheme in capitals stays.
    text.remove(QStringLiteral("https://"));
    text.remove(QStringLiteral("http://"));
    // The path is cut before colons are counted, so a colon in the path does not count as a port
    // separator.
    if (const auto slash = text.indexOf(QLatin1Char('/')); slash >= 0) text.truncate(slash);

    // This fallback holds the whole text with port 443. It is kept whenever the bracket or colon
    // forms do not parse.
    Target target{text.toStdString(), 443};
    const auto close = text.indexOf(QLatin1Char(']'));
    if (text.startsWith(QLatin1Char('[')) && close > 0) {
        // An IPv6 address in brackets, with or without a port after it.
        const QString rest = text.mid(close + 1);
        const auto port = rest.startsWith(QLatin1Char(':')) ? wholeNumber(rest.mid(1)) : std::nullopt;
        // "[::1]x" has text after the bracket that is not a port, so it keeps the fallback
        // "[::1]x".
        if (rest.isEmpty() || port) target = Target{text.mid(1, close - 1).toStdString(), port.value_or(443)};
    } else if (const auto colon = text.indexOf(QLatin1Char(':')); colon >= 0 && text.count(QLatin1Char(':')) == 1) {
        if (const auto port = wholeNumber(text.mid(colon + 1))) target = Target{text.left(colon).toStdString(), *port};
    }
    if (target.host.empty()) return std::nullopt;
    return target;
}

LiveTestSection::LiveTestSection(FilterModel& model, Probe probe, QWidget* parent)
    : QWidget(parent), model_(model), probe_(std::move(probe)) {
    // With no probe given, the section falls back to LiveTestProbe::run with the same arguments;
    // any probe that is given is used as it is.
    if (!probe_) {
        probe_ = [](const std::string& host, std::int64_t port, double timeout) {
            return LiveTestProbe::run(host, port, timeout);
        };
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(headline(QStringLiteral("Test a destination"), this));
    column->addWidget(explanation(
        QStringLiteral("Really tries it from this computer: resolves the name, opens a connection and, on port 443, "
                       "does the TLS handshake. Shows the first step that fails. Nothing is requested from the site "
                       "beyond the handshake."),
        this));

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 2, 0, 2);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("destination"));
    field_->setPlaceholderText(QStringLiteral("host or host:port"));
    field_->setMaximumWidth(320);
    field_->setClearButtonEnabled(false);
    row->addWidget(field_, 1, Qt::AlignVCenter);
    button_ = new QPushButton(QStringLiteral("Test"), this);
    button_->setObjectName(QStringLiteral("test"));
    // Return in the field already runs the test; in a dialog the button must
    // not run it a second time.
    button_->setAutoDefault(false);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    row->addStretch();
    column->addLayout(row);

    // The step grid and the summary stay hidden until the first result arrives.
    steps_ = new QWidget(this);
    steps_->setObjectName(QStringLiteral("steps"));
    grid_ = new QGridLayout(steps_);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(3);
    steps_->hide();
    column->addWidget(steps_);

    summary_ = plainLabel(QString(), this);
    summary_->setObjectName(QStringLiteral("summary"));
    summary_->setWordWrap(true);
    summary_->setContentsMargins(0, 2, 0, 0);
    makeSecondary(*summary_);
    summary_->hide();
    column->addWidget(summary_);

    connect(field_, &QLineEdit::textChanged, this, &LiveTestSection::updateButton);
    connect(field_, &QLineEdit::returnPressed, this, &LiveTestSection::run);
    connect(button_, &QPushButton::clicked, this, &LiveTestSection::run);
    // Called once here, so the button starts disabled for the empty field.
    updateButton();
}

// The probe is copied into the work lambda, so the pool thread uses its own copy. `this` is
// captured only in the completion, which runOffGuiThread skips once the section is gone. Text that
// does not parse, e.g. ":443", starts nothing.
void LiveTestSection::run() {
    const auto target = parseTarget(field_->text());
    if (!target) return;
    setRunning(true);
    // Overlapping runs are allowed (Return while one runs); each one's
    // result replaces the shown one when it ends.
    runOffGuiThread<LiveTest>(
        this,
        [probe = probe_, target = *target] { return probe(target.host, target.port, LiveTestProbe::defaultTimeout); },
        [this](LiveTest test) { finish(std::move(test)); });
}

// The result is stored and shown before the button is re-enabled. finished comes last, so its
// listeners see the result and the idle button.
void LiveTestSection::finish(LiveTest test) {
    test.addFilterHistory(model_.history());
    result_ = std::move(test);
    showResult();
    setRunning(false);
    Q_EMIT finished();
}

void LiveTestSection::setRunning(bool running) {
    running_ = running;
    button_->setText(running ? QStringLiteral("Testing\u2026") : QStringLiteral("Test"));
    updateButton();
}

void LiveTestSection::updateButton() {
    // "   " counts as empty here, the same way parseTarget trims it, so the button stays disabled.
    button_->setEnabled(!running_ && !trimmedOfBlanks(field_->text()).isEmpty());
}

void LiveTestSection::showResult() {
    // Taking item 0 until none is left empties the grid. Deleting each widget removes the old
    // labels before new rows reuse their object names.
    while (QLayoutItem* item = grid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // With no result the grid is left empty, and steps_ and summary_ keep their current
    // visibility.
    if (!result_) return;
    int row = 0;
    for (const auto& step : result_->steps) {
        auto* symbol = new QLabel(steps_);
        symbol->setObjectName(QStringLiteral("symbol:%1").arg(row));
        symbol->setProperty("symbol", QString::fromLatin1(symbolName(step.outcome)));
        symbol->setPixmap(symbolPixmap(step.outcome, *this));
        grid_->addWidget(symbol, row, 0, Qt::AlignLeft | Qt::AlignBaseline);

        auto* title = plainLabel(shownText(step.title), steps_);
        title->setObjectName(QStringLiteral("title:%1").arg(row));
        grid_->addWidget(title, row, 1, Qt::AlignLeft | Qt::AlignBaseline);

        auto* detail = plainLabel(shownText(step.detail), steps_);
        detail->setObjectName(QStringLiteral("detail:%1").arg(row));
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        grid_->addWidget(detail, row, 2, Qt::AlignLeft | Qt::AlignBaseline);

        // A step without a time still gets an empty label, so every row fills all four columns.
        auto* time = plainLabel(step.milliseconds ? QStringLiteral("%1 ms").arg(*step.milliseconds) : QString(), steps_);
        time->setObjectName(QStringLiteral("time:%1").arg(row));
        makeSecondary(*time);
        grid_->addWidget(time, row, 3, Qt::AlignLeft | Qt::AlignBaseline);
        ++row;
    }
    // Stretch goes to column 4, past the last one used, so the four columns keep their natural
    // widths on the left.
    grid_->setColumnStretch(4, 1);
    steps_->show();
    summary_->setText(shownText(result_->summary()));
    summary_->show();
}

} // namespace tervanquil
