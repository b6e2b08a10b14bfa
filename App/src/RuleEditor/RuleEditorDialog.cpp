/*
 * Shows a window-modal sheet that edits one RuleDraft and saves it to the FilterModel. The
 * constructor builds the draft from the edited rule or a fresh one. Then build() makes the
 * widgets, fill() copies the draft into them, connectFields() wires each widget to write its field
 * back into draft_, and refresh() shows or hides rows and the problem line. Combo boxes carry enum
 * values, service names or transport indexes as item data, which fill() and the handlers
 * translate. Saving sends the draft's rules to the model and closes the sheet.
 */
#include "TervanquilApp/RuleEditor/RuleEditorDialog.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {

namespace {

using AppKind = RuleDraft::AppKind;
using DestinationKind = RuleDraft::DestinationKind;
using Lasts = RuleDraft::Lasts;

// Passes the length explicitly, because a string_view need not end in a null character.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string plain(const QString& text) { return text.toStdString(); }

// Dates cross to Qt as milliseconds since the epoch, so any finer part of a Date is dropped on the
// way there and back.
QDateTime toQt(Date date) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

Date fromQt(const QDateTime& date) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(date.toMSecsSinceEpoch())));
}

// Captions and reasons can carry hosts, addresses and service values.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A wrapped line, 0.92 times the normal size, in the palette's placeholder colour, for
// explanations under a field.
QLabel* secondaryCaption(QWidget* parent) {
    auto* caption = plainLabel({}, parent);
    caption->setWordWrap(true);
    QFont font = caption->font();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    caption->setFont(font);
    caption->setForegroundRole(QPalette::PlaceholderText);
    return caption;
}

QLabel* sectionHeader(const QString& text, QWidget* parent) {
    auto* header = plainLabel(text, parent);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    return header;
}

QLineEdit* lineEdit(const char* name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    return edit;
}

QComboBox* picker(const char* name, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    return combo;
}

// Combo items hold enum values as int item data. indexOf gives -1 when the value is not among the
// items.
template <typename Value>
int indexOf(const QComboBox* combo, Value value) {
    return combo->findData(static_cast<int>(value));
}

template <typename Value>
Value valueOf(const QComboBox* combo) {
    return static_cast<Value>(combo->currentData().toInt());
}

} // namespace

RuleEditorDialog::RuleEditorDialog(FilterModel& model, std::optional<Rule> rule, QWidget* parent, Clock now)
    : QDialog(parent), model_(model), rule_(std::move(rule)), now_(now ? std::move(now) : Clock(currentDate)) {
    const Date opened = now_();
    // The time of opening sets a fresh draft's until date to one day later.
    draft_ = rule_ ? RuleDraft::of(*rule_, opened) : RuleDraft::fresh(opened);
    setObjectName("ruleEditor");
    setWindowTitle(rule_ ? tr("Edit Rule") : tr("New Rule"));
    setWindowModality(Qt::WindowModal);
    // fill() runs before connectFields(), so setting the widgets from the draft runs no change
    // handlers. refresh() then lays out the rows once for the filled state.
    build();
    fill();
    connectFields();
    refresh();
}

void RuleEditorDialog::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 16, 20, 0);
    // refresh() computes the sheet's height for this fixed width.
    setFixedWidth(500);

    form_ = new QFormLayout;
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    outer->addLayout(form_);

    // Action: a segmented choice of two.
    auto* action = new QWidget(this);
    auto* actionRow = new QHBoxLayout(action);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(0);
    verdict_ = new QButtonGroup(this);
    // Each button's id in the group is its verdict's int value; fill() and the idClicked handler
    // map it back.
    for (auto [verdict, text, name] : {std::tuple{Verdict::allow, tr("Allow"), "allow"},
                                       std::tuple{Verdict::deny, tr("Deny"), "deny"}}) {
        auto* button = new QPushButton(text, action);
        button->setObjectName(name);
        button->setCheckable(true);
        // Off, so Return goes to the save button, the default, and not to a verdict button that
        // has focus.
        button->setAutoDefault(false);
        showChosen(button);
        verdict_->addButton(button, static_cast<int>(verdict));
        actionRow->addWidget(button);
    }
    actionRow->addStretch();
    form_->addRow(tr("Action"), action);

    form_->addRow(sectionHeader(tr("App"), this));
    appKind_ = picker("appKind", this);
    // No program here carries a team identifier: a rule can only be made
    // to match one where it came with one, from a rule set shared with
    // another system, and keeps it.
    for (auto kind : kAllAppKinds)
        if (kind != AppKind::team || draft_.appKind == AppKind::team)
            appKind_->addItem(qt(label(kind)), static_cast<int>(kind));
    form_->addRow(tr("Match by"), appKind_);
    appTextLabel_ = plainLabel({}, this);
    appText_ = lineEdit("appText", this);
    form_->addRow(appTextLabel_, appText_);
    // A rule imported from another system's rule set, or one the
    // organisation manages, may name a team: it is shown, and can be taken
    // off, though no program here carries one.
    teamText_ = lineEdit("teamText", this);
    form_->addRow(tr("Team ID (optional)"), teamText_);
    teamCaption_ = secondaryCaption(this);
    teamCaption_->setObjectName("teamCaption");
    teamCaption_->setText(tr("Linux programs carry no team identifier: a rule that names one matches no program "
                             "on this computer. It is kept for rule sets shared with other systems."));
    form_->addRow(teamCaption_);

    form_->addRow(sectionHeader(tr("Destination"), this));
    destinationKind_ = picker("destinationKind", this);
    for (auto kind : kAllDestinationKinds) destinationKind_->addItem(qt(label(kind)), static_cast<int>(kind));
    form_->addRow(tr("Match"), destinationKind_);
    destinationTextLabel_ = plainLabel({}, this);
    destinationText_ = lineEdit("destinationText", this);
    form_->addRow(destinationTextLabel_, destinationText_);
    ipVersion_ = picker("ipVersion", this);
    // Item data 0 means no IP version limit; the handler turns it into an empty ipVersion.
    ipVersion_->addItem(tr("IPv4 and IPv6"), 0);
    ipVersion_->addItem(tr("IPv4 only"), static_cast<int>(IPVersion::v4));
    ipVersion_->addItem(tr("IPv6 only"), static_cast<int>(IPVersion::v6));
    form_->addRow(tr("IP version"), ipVersion_);

    form_->addRow(sectionHeader(tr("Protocol"), this));
    service_ = picker("service", this);
    // The first item's data is an empty name, which selects no service and lets ports be typed.
    service_->addItem(tr("Any, or set the port below"), QString());
    for (const auto& service : ServiceCatalog::all()) {
        service_->addItem(qt(service.name) + ": " + qt(service.about), qt(service.name));
    }
    form_->addRow(tr("Service"), service_);
    serviceCaption_ = secondaryCaption(this);
    serviceCaption_->setObjectName("serviceCaption");
    form_->addRow(serviceCaption_);
    portText_ = lineEdit("portText", this);
    portText_->setPlaceholderText(tr("443 or 8000-8100"));
    form_->addRow(tr("Port or range (optional)"), portText_);
    transport_ = picker("transport", this);
    // Transport items carry an index into transports_ as their data. The first entry, empty, means
    // TCP and UDP.
    transports_ = {std::nullopt, Transport::tcp(), Transport::udp()};
    // Another IP protocol of an edited rule stays selectable until replaced.
    if (draft_.transport && draft_.transport->kind == Transport::Kind::other) transports_.push_back(draft_.transport);
    for (size_t i = 0; i < transports_.size(); ++i) {
        const QString text = transports_[i] ? qt(transports_[i]->displayName()) : tr("TCP and UDP");
        transport_->addItem(text, static_cast<int>(i));
    }
    form_->addRow(tr("Transport"), transport_);

    form_->addRow(sectionHeader(tr("Lasts"), this));
    lasts_ = picker("lasts", this);
    for (auto lasts : kAllLasts) {
        if (lasts == Lasts::keep && !offersKeep(rule_)) continue;
        lasts_->addItem(qt(label(lasts)), static_cast<int>(lasts));
    }
    form_->addRow(tr("Duration"), lasts_);
    untilDate_ = new QDateTimeEdit(this);
    untilDate_->setObjectName("untilDate");
    untilDate_->setCalendarPopup(true);
    untilDate_->setDisplayFormat("yyyy-MM-dd HH:mm");
    form_->addRow(tr("Until"), untilDate_);

    note_ = lineEdit("note", this);
    form_->addRow(tr("Note (optional)"), note_);

    auto* footer = secondaryCaption(this);
    footer->setText(tr("Your rules apply in Ask mode and in Block list mode. Block list allows everything except "
                       "what a Deny rule matches, so it is the mode for rules such as \"no IPv6\" or \"no FTP\"."));
    form_->addRow(footer);

    problem_ = plainLabel({}, this);
    problem_->setObjectName("problem");
    problem_->setWordWrap(true);
    // A row of the form, whose heights follow the sheet's width: below the
    // form, the outer layout gave the wrapped line the height of two and
    // took one from the explanation above it.
    form_->addRow(problem_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 12);
    buttons->addStretch();
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName("cancel");
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    saveButton_ = new QPushButton(rule_ ? tr("Save") : tr("Add"), this);
    saveButton_->setObjectName("save");
    // Return saves through this default button, but refresh() disables it while the draft has a
    // problem.
    saveButton_->setDefault(true);
    connect(saveButton_, &QPushButton::clicked, this, &RuleEditorDialog::save);
    buttons->addWidget(saveButton_);
    outer->addLayout(buttons);

    // The form's own row labels too: no text in this sheet is markup.
    for (auto* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

void RuleEditorDialog::fill() {
    // The draft's verdict is the id of one of the two buttons added in build().
    verdict_->button(static_cast<int>(draft_.verdict))->setChecked(true);
    appKind_->setCurrentIndex(indexOf(appKind_, draft_.appKind));
    appText_->setText(qt(draft_.appText));
    teamText_->setText(qt(draft_.teamText));
    destinationKind_->setCurrentIndex(indexOf(destinationKind_, draft_.destinationKind));
    destinationText_->setText(qt(draft_.destinationText));
    ipVersion_->setCurrentIndex(draft_.ipVersion ? indexOf(ipVersion_, *draft_.ipVersion) : 0);
    // A name not in the catalogue, or an empty one, finds -1 and falls back to the first item, no
    // service.
    service_->setCurrentIndex(std::max(0, service_->findData(qt(draft_.serviceName))));
    portText_->setText(qt(draft_.portText));
    // The position in transports_ is also the combo index, because build() adds the items in that
    // order.
    const auto transport = std::find(transports_.begin(), transports_.end(), draft_.transport);
    transport_->setCurrentIndex(static_cast<int>(transport - transports_.begin()));
    lasts_->setCurrentIndex(indexOf(lasts_, draft_.lasts));
    // An edited rule's own end may already lie in the past; it stays shown
    // as it is, and nothing earlier can be picked.
    const Date now = now_();
    untilDate_->setMinimumDateTime(toQt(std::min(now, draft_.untilDate)));
    untilDate_->setDateTime(toQt(draft_.untilDate));
    note_->setText(qt(draft_.note));
}

void RuleEditorDialog::connectFields() {
    // Wraps a field update so each signal, whatever its arguments, first writes the widget's value
    // into draft_ and then refreshes the form.
    auto changed = [this](auto apply) {
        return [this, apply](auto&&...) {
            apply();
            refresh();
        };
    };
    connect(verdict_, &QButtonGroup::idClicked, this,
            changed([this] { draft_.verdict = static_cast<Verdict>(verdict_->checkedId()); }));
    connect(appKind_, &QComboBox::currentIndexChanged, this,
            changed([this] { draft_.appKind = valueOf<AppKind>(appKind_); }));
    connect(appText_, &QLineEdit::textChanged, this, changed([this] { draft_.appText = plain(appText_->text()); }));
    connect(teamText_, &QLineEdit::textChanged, this, changed([this] { draft_.teamText = plain(teamText_->text()); }));
    connect(destinationKind_, &QComboBox::currentIndexChanged, this,
            changed([this] { draft_.destinationKind = valueOf<DestinationKind>(destinationKind_); }));
    connect(destinationText_, &QLineEdit::textChanged, this,
            changed([this] { draft_.destinationText = plain(destinationText_->text()); }));
    connect(ipVersion_, &QComboBox::currentIndexChanged, this, changed([this] {
                const int value = ipVersion_->currentData().toInt();
                draft_.ipVersion = value == 0 ? std::nullopt : std::optional<IPVersion>(static_cast<IPVersion>(value));
            }));
    connect(service_, &QComboBox::currentIndexChanged, this,
            changed([this] { draft_.serviceName = plain(service_->currentData().toString()); }));
    connect(portText_, &QLineEdit::textChanged, this, changed([this] { draft_.portText = plain(portText_->text()); }));
    connect(transport_, &QComboBox::currentIndexChanged, this,
            changed([this] { draft_.transport = transports_[transport_->currentData().toInt()]; }));
    connect(lasts_, &QComboBox::currentIndexChanged, this, changed([this] { draft_.lasts = valueOf<Lasts>(lasts_); }));
    connect(untilDate_, &QDateTimeEdit::dateTimeChanged, this,
            changed([this] { draft_.untilDate = fromQt(untilDate_->dateTime()); }));
    connect(note_, &QLineEdit::textChanged, this, changed([this] { draft_.note = plain(note_->text()); }));
}

void RuleEditorDialog::refresh() {
    // apple and any match no text, so their text row is hidden.
    const bool hasAppText = draft_.appKind != AppKind::apple && draft_.appKind != AppKind::any;
    form_->setRowVisible(appText_, hasAppText);
    appTextLabel_->setText(qt(textLabel(draft_.appKind)));
    form_->setRowVisible(teamText_, draft_.appKind == AppKind::identifier);
    // Shown for a team rule, or for an identifier rule once a team is entered, because such a rule
    // matches no program here.
    form_->setRowVisible(teamCaption_, draft_.appKind == AppKind::team ||
                                           (draft_.appKind == AppKind::identifier && !draft_.teamText.empty()));

    form_->setRowVisible(destinationText_, draft_.destinationKind != DestinationKind::anything);
    destinationTextLabel_->setText(qt(textLabel(draft_.destinationKind)));

    const Service* service = draft_.service();
    form_->setRowVisible(serviceCaption_, service != nullptr);
    if (service) serviceCaption_->setText(qt(serviceCaption(*service)));
    // A chosen service fixes ports and transport, so their rows give way to the service caption.
    form_->setRowVisible(portText_, service == nullptr);
    form_->setRowVisible(transport_, service == nullptr);

    form_->setRowVisible(untilDate_, draft_.lasts == Lasts::until);

    const auto problem = draft_.problem();
    problem_->setText(problem ? qt(*problem) : QString());
    form_->setRowVisible(problem_, problem.has_value());
    // Saving is possible only while problem() finds nothing.
    saveButton_->setEnabled(!problem);
    // Wrapped captions come and go; the sheet's height follows them at its
    // fixed width (adjustSize() would size them for one long line).
    resize(width(), layout()->totalHeightForWidth(width()));
}

void RuleEditorDialog::save() {
    // Nothing is saved or closed while the draft is not valid.
    if (!draft_.isValid()) return;
    // The time of saving, not of opening, is what relative durations such as one hour count from.
    draft_.save(rule_, now_()).sendTo(model_);
    accept();
}

void openRuleEditor(QWidget* parent, FilterModel& model, std::optional<Rule> rule) {
    auto* editor = new RuleEditorDialog(model, std::move(rule), parent);
    // The dialog deletes itself on closing, and open() shows it window-modal without blocking, so
    // no pointer to it is kept here.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->open();
}

} // namespace tervanquil
