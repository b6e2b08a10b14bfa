/*
 * Builds a window for one connection record. It has a toolbar with Allow and Deny menus that add
 * rules from the record's flow, plus an export button. Below that come a header with icon, title,
 * verdict and a message line, a path summary, a decision card, and a details block with
 * connection, application and path sections. The decision card is rebuilt whenever the filter
 * model reports a rule change, so its Rule row follows edits and deletions. Path stages come from
 * a PathData probe when a network is given and from PathStages::withoutNetworkProbe otherwise.
 * Whether the details show follows the shared ViewPreferences, and the checkbox writes to it.
 */
#include "TervanquilApp/Connections/ConnectionDetailWindow.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "TervanquilApp/Connections/ConnectionRules.hpp"
#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilApp/Connections/PathStages.hpp"
#include "TervanquilApp/NetworkViews/PathData.hpp"
#include "TervanquilApp/NetworkViews/PathViews.hpp"
#include "TervanquilApp/Connections/ResultCard.hpp"
#include "TervanquilApp/Connections/ViewPreferences.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Prompt/ApplicationIcons.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Records/ConnectionExport.hpp"

namespace tervanquil {

namespace {

// Every text of this window carries outside text (names, paths, hosts,
// rules made from them).
QString qs(const std::string& text) { return shownText(text); }

QString originText(RuleOrigin origin) {
    switch (origin) {
    case RuleOrigin::managed: return QStringLiteral("managed by your organisation");
    case RuleOrigin::user: return QStringLiteral("your rule");
    case RuleOrigin::baseline: return QStringLiteral("default rule");
    }
    // Reached only for a value outside the three enumerators, which yields an empty text.
    return {};
}

QString localDateTime(Date date) {
    // duration_cast drops the fraction of a second. QDateTime supplies only the calendar date
    // here, while the time of day comes from ConnectionsTableModel::timeOfDay.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds);
    const QLocale locale;
    return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           ConnectionsTableModel::timeOfDay(date);
}

// Section headings are upper-cased, shrunk to 85 % and drawn in the placeholder colour, so they
// read as muted captions above the values.
QLabel* sectionTitle(const QString& text, QWidget* parent) {
    auto* title = new QLabel(text.toUpper(), parent);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::Medium);
    title->setFont(font);
    title->setForegroundRole(QPalette::PlaceholderText);
    return title;
}

// Lays rows out in two columns: names right-aligned in column 0 and values in column 1.
void fillGrid(QGridLayout* grid, const std::vector<ConnectionDetailWindow::Row>& rows, QWidget* parent) {
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(3);
    int line = 0;
    for (const auto& [name, value] : rows) {
        auto* label = new QLabel(name, parent);
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        auto* text = new QLabel(value, parent);
        // Values hold outside text, so plain-text format keeps any markup in a name from being
        // rendered.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Each value can be found by its row name, for example "value:Port".
        text->setObjectName(QStringLiteral("value:") + name);
        grid->addWidget(label, line, 0);
        grid->addWidget(text, line, 1);
        ++line;
    }
    // Column 1 takes all the extra width, so long values wrap there and not in the names.
    grid->setColumnStretch(1, 1);
}

// Wraps a heading and a filled grid in a zero-margin box, so sections stack evenly in the parent
// layout.
QWidget* section(const QString& title, const std::vector<ConnectionDetailWindow::Row>& rows, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(sectionTitle(title, box));
    auto* grid = new QGridLayout;
    fillGrid(grid, rows, box);
    layout->addLayout(grid);
    return box;
}

} // namespace

ConnectionDetailWindow::ConnectionDetailWindow(ConnectionRecord record, FilterModel& model, QWidget* parent)
    : ConnectionDetailWindow(std::move(record), model, Options{}, parent) {}

ConnectionDetailWindow::ConnectionDetailWindow(ConnectionRecord record, FilterModel& model, Options options,
                                               QWidget* parent)
    : QWidget(parent),
      record_(std::move(record)),
      model_(model),
      options_(std::move(options)),
      preferences_(options_.preferences ? *options_.preferences : ViewPreferences::shared()) {
    setObjectName(QStringLiteral("connectionWindow"));
    // Export works on this window's model. When no export network is given, the window's own
    // network is used for export as well.
    options_.exporting.model = &model_;
    if (!options_.exporting.network) options_.exporting.network = options_.network;
    const Flow& flow = record_.flow;
    setWindowTitle(qs(flow.process.displayName() + " → " + ConnectionTexts::destinationText(flow.destination, false)));
    resize(720, 520);
    // One tone colours both the verdict text and the result card: the bad palette colour for a
    // deny and the good one otherwise.
    const bool denied = record_.verdict == Verdict::deny;
    const QColor tone = denied ? Palette::bad() : Palette::good();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // The toolbar: rules from this connection and its export.
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(8, 6, 8, 6);
    toolbar->addStretch(1);
    // Two menu buttons, one per verdict. Each menu gets one action per scope that availableScopes
    // offers for this flow.
    for (const Verdict verdict : {Verdict::allow, Verdict::deny}) {
        const QString title = verdict == Verdict::allow ? QStringLiteral("Allow") : QStringLiteral("Deny");
        auto* button = new QToolButton(this);
        button->setObjectName(title.toLower() + QStringLiteral("Menu"));
        button->setText(title);
        button->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(button);
        for (const auto scope : availableScopes(flow)) {
            const QString entry = qs(label(scope, flow));
            // The title and entry texts are captured by value, so the confirmation repeats the
            // wording shown in the menu. The rule is built from a one-element list holding this
            // record's flow.
            menu->addAction(entry, this, [this, verdict, scope, title, entry] {
                ConnectionRules::add(model_, verdict, scope, {record_.flow});
                setMessage(title + QStringLiteral(" rule created: ") + entry);
            });
        }
        button->setMenu(menu);
        toolbar->addWidget(button);
    }
    auto* exportButton = new QPushButton(QStringLiteral("Export…"), this);
    exportButton->setObjectName(QStringLiteral("exportButton"));
    connect(exportButton, &QPushButton::clicked, this, &ConnectionDetailWindow::exportRecord);
    toolbar->addWidget(exportButton);
    outer->addLayout(toolbar);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setMinimumSize(520, 260);
    // content has no parent until setWidget hands it to the scroll area further down.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* icon = new QLabel(content);
    icon->setObjectName(QStringLiteral("headerIcon"));
    // Injected icons take precedence over the shared set.
    ApplicationIcons& icons = options_.icons ? *options_.icons : ApplicationIcons::shared();
    icon->setPixmap(icons.icon(qs(flow.process.path)).pixmap(40, 40));
    icon->setFixedSize(40, 40);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // However long the host name, the title wraps within the window.
    auto* title = new WrappedText(qs(ConnectionTexts::connectionTitle(flow)), content);
    title->setObjectName(QStringLiteral("headerTitle"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    auto* verdict = new QLabel(denied ? QStringLiteral("Denied") : QStringLiteral("Allowed"), content);
    verdict->setObjectName(QStringLiteral("headerVerdict"));
    QFont verdictFont = titleFont;
    // The verdict is 1.2 times the title size, which is itself 1.2 times the base size, so 1.44
    // times the base.
    verdictFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    verdict->setFont(verdictFont);
    verdict->setStyleSheet(QStringLiteral("color: %1").arg(tone.name()));
    messageLabel_ = new QLabel(content);
    messageLabel_->setObjectName(QStringLiteral("headerMessage"));
    messageLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setForegroundRole(QPalette::PlaceholderText);
    // The label stays hidden until setMessage shows it.
    messageLabel_->hide();
    lines->addWidget(title);
    lines->addWidget(verdict);
    lines->addWidget(messageLabel_);
    header->addLayout(lines, 1);
    column->addLayout(header);

    auto* summary = new PathSummary(content);
    column->addWidget(summary);

    // The decision heading and grid sit inside a box that the ResultCard frames in the verdict
    // tone.
    auto* decisionContent = new QWidget;
    auto* decisionLayout = new QVBoxLayout(decisionContent);
    decisionLayout->setContentsMargins(10, 10, 10, 10);
    decisionLayout->setSpacing(4);
    decisionLayout->addWidget(sectionTitle(QStringLiteral("Decision"), decisionContent));
    // Kept as a member so rebuildDecision can empty and refill it.
    decisionGrid_ = new QGridLayout;
    decisionLayout->addLayout(decisionGrid_);
    auto* card = new ResultCard(decisionContent, tone, content);
    column->addWidget(card);
    // Filled once here; after that, rulesChanged triggers each refill.
    rebuildDecision();
    connect(&model_, &FilterModel::rulesChanged, this, &ConnectionDetailWindow::rebuildDecision);

    detailsToggle_ = new QCheckBox(QStringLiteral("Show details"), content);
    detailsToggle_->setObjectName(QStringLiteral("detailsToggle"));
    // The toggle only writes the preference. The visibility change comes back through
    // showsFlowDetailsChanged and applyDetailsPreference, so other windows sharing the preferences
    // follow too.
    connect(detailsToggle_, &QCheckBox::toggled, this, [this](bool on) { preferences_.setShowsFlowDetails(on); });
    column->addWidget(detailsToggle_);

    details_ = new QWidget(content);
    details_->setObjectName(QStringLiteral("details"));
    auto* detailsLayout = new QVBoxLayout(details_);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->setSpacing(16);
    const Destination& destination = flow.destination;
    const ProcessIdentity& process = flow.process;
    // A missing host, address or port is shown as explanatory words and not as an empty value.
    detailsLayout->addWidget(section(
        QStringLiteral("Connection"),
        {{QStringLiteral("Time"), localDateTime(flow.date)},
         {QStringLiteral("Destination"),
          destination.host ? qs(*destination.host) : QStringLiteral("no name (connected by address)")},
         {QStringLiteral("Address"), qs(destination.address.value_or("unknown"))},
         {QStringLiteral("Port"), destination.port ? QString::number(*destination.port) : QStringLiteral("unknown")},
         {QStringLiteral("Protocol"), qs(flow.transport.displayName())}},
        details_));
    // For the Developer row, the first set flag wins: isApple, then team ID, then signing
    // identifier, and "not signed" otherwise.
    detailsLayout->addWidget(section(
        QStringLiteral("Application"),
        {{QStringLiteral("Name"), qs(process.displayName())},
         {QStringLiteral("Path"), qs(process.path)},
         {QStringLiteral("Identifier"), qs(process.bundleID.value_or("none"))},
         {QStringLiteral("Signing identifier"), qs(process.signingID.value_or("none"))},
         {QStringLiteral("Developer"),
          process.isApple    ? QStringLiteral("the distribution")
          : process.teamID   ? qs(*process.teamID)
          : process.signingID ? QStringLiteral("the package %1, not vouched for by the distribution's package lists")
                                    .arg(qs(*process.signingID))
                             : QStringLiteral("not signed")},
         {QStringLiteral("Process ID"), QString::number(process.pid)}},
        details_));
    auto* pathBlock = new QWidget(details_);
    auto* pathLayout = new QVBoxLayout(pathBlock);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    pathLayout->setSpacing(6);
    pathLayout->addWidget(sectionTitle(QStringLiteral("Path"), pathBlock));
    auto* stack = new PathStack(pathBlock);
    pathLayout->addWidget(stack);
    auto* copy = new QPushButton(QStringLiteral("Copy Everything as Text"), pathBlock);
    copy->setObjectName(QStringLiteral("copyButton"));
    // Offered once there are stages to copy.
    copy->setVisible(false);
    // With a network, stages arrive through stagesChanged, and the copy button shows only while
    // the list is non-empty. setRecord comes after connect so the first delivery is not missed.
    if (options_.network) {
        path_ = new PathData(*options_.network, this);
        connect(path_, &PathData::stagesChanged, this, [summary, stack, copy](const std::vector<PathStage>& stages) {
            summary->setStages(stages);
            stack->setStages(stages);
            copy->setVisible(!stages.empty());
        });
        path_->setRecord(record_);
    } else {
        // Without a network, the stages are worked out at once and are never withheld, so copy is
        // always offered.
        const auto stages = PathStages::withoutNetworkProbe(record_);
        summary->setStages(stages);
        stack->setStages(stages);
        copy->setVisible(true);
    }
    connect(copy, &QPushButton::clicked, this, &ConnectionDetailWindow::copyEverything);
    pathLayout->addWidget(copy, 0, Qt::AlignLeft);
    auto* note = new QLabel(QStringLiteral("Worked out from today's settings, not from the moment of the connection."),
                            pathBlock);
    note->setForegroundRole(QPalette::PlaceholderText);
    pathLayout->addWidget(note);
    detailsLayout->addWidget(pathBlock);
    column->addWidget(details_);
    column->addStretch(1);

    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // Connected before the first call, so the initial state and later changes both pass through
    // applyDetailsPreference.
    connect(&preferences_, &ViewPreferences::showsFlowDetailsChanged, this,
            &ConnectionDetailWindow::applyDetailsPreference);
    applyDetailsPreference();
}

// Rows in order are Result, Connections (only when a flow count is set), Because, Rule (only for
// rule reasons) and Your rules would have (only when wouldBe is set).
std::vector<ConnectionDetailWindow::Row> ConnectionDetailWindow::decisionRows() const {
    std::vector<Row> rows;
    rows.emplace_back(QStringLiteral("Result"),
                      record_.verdict == Verdict::deny ? QStringLiteral("denied") : QStringLiteral("allowed"));
    if (record_.flowCount) {
        rows.emplace_back(QStringLiteral("Connections"), ConnectionsTableModel::flowNumber(record_) + QLatin1Char(' ') +
                                                             ConnectionsTableModel::flowSpan(record_));
    }
    rows.emplace_back(QStringLiteral("Because"), qs(summary(record_.reason)));
    if (record_.reason.kind == Reason::Kind::rule) {
        QString text = QStringLiteral("this rule no longer exists");
        // A linear search by id. If no current rule matches, the "no longer exists" text stays,
        // for example after the rule was deleted.
        for (const Rule& rule : model_.rules()) {
            if (rule.id == record_.reason.ruleID) {
                text = qs(oneLine(rule));
                break;
            }
        }
        rows.emplace_back(QStringLiteral("Rule"), text + QStringLiteral(" (") + originText(record_.reason.origin) +
                                                      QLatin1Char(')'));
    }
    if (record_.wouldBe) {
        rows.emplace_back(QStringLiteral("Your rules would have"),
                          *record_.wouldBe == Verdict::deny ? QStringLiteral("denied it") : QStringLiteral("allowed it"));
    }
    return rows;
}

void ConnectionDetailWindow::rebuildDecision() {
    // takeAt(0) keeps removing the first item until none is left. The widget and the layout item
    // are both deleted; for a non-widget item, widget() is null, which delete accepts.
    while (auto* item = decisionGrid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The grid's parent widget is the decision box, so new labels land in the same card.
    fillGrid(decisionGrid_, decisionRows(), decisionGrid_->parentWidget());
}

void ConnectionDetailWindow::applyDetailsPreference() {
    const bool details = preferences_.showsFlowDetails();
    // setChecked may emit toggled, which only stores the value just read back into the
    // preferences.
    detailsToggle_->setChecked(details);
    details_->setVisible(details);
}

void ConnectionDetailWindow::setMessage(const QString& message) {
    // The text is also kept in message_ besides being shown.
    message_ = message;
    messageLabel_->setText(message);
    messageLabel_->show();
}

// Builds the clipboard text from a ConnectionExport row, so field wording matches the export.
QString ConnectionDetailWindow::copyText(const ConnectionRecord& record, const std::vector<PathStage>& stages,
                                         const TimeZone& timeZone) {
    const ConnectionExport::Row row(record, stages, timeZone);
    std::vector<std::string> lines{
        "Time: " + row.timeLocal,
        "App: " + row.app + " (" + row.appPath + ")",
        "Identifier: " + row.appIdentifier + " Team: " + row.teamID + " Distribution program: " + (row.appleSigned ? "true" : "false"),
        "Destination: " + row.destinationHost + " " + row.destinationAddress + ":" +
            (row.port ? std::to_string(*row.port) : std::string()) + " " + row.transport,
        "Result: " + row.result + " (" + row.reason + ")",
    };
    if (record.flowCount) {
        // For a grouped record, the span runs from the record's local time to lastDate, formatted
        // with that date's own zone offset.
        std::string line = "Connections: " + std::to_string(record.flows());
        if (record.lastDate) {
            line += " from " + row.timeLocal + " to " +
                    formatISODate(*record.lastDate, timeZone.offsetSeconds(*record.lastDate));
        }
        lines.push_back(std::move(line));
    }
    for (const auto& stage : stages) {
        std::string line = stage.title + ": ";
        // Stage lines are joined with "; ": a stage titled "DNS" with lines "a" and "b" gives
        // "DNS: a; b".
        for (std::size_t i = 0; i < stage.lines.size(); ++i) line += (i ? "; " : "") + stage.lines[i];
        lines.push_back(std::move(line));
    }
    // One line per field, whatever line breaks a name holds.
    std::string text;
    // literalText is applied per line before joining with "\n", so a name holding a line break
    // cannot split a field across lines. No trailing newline is added.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + literalText(lines[i]);
    return QString::fromStdString(text);
}

void ConnectionDetailWindow::copyEverything() {
    QApplication::clipboard()->setText(
        copyText(record_, path_ && !path_->stages().empty() ? path_->stages() : PathStages::withoutNetworkProbe(record_),
                 options_.exporting.timeZone));
    setMessage(QStringLiteral("Copied."));
}

// Exports only this record, passing an empty QString and the exporting options prepared in the
// constructor.
void ConnectionDetailWindow::exportRecord() { ConnectionExporter::run(this, {record_}, QString(), options_.exporting); }

} // namespace tervanquil
