/*
 * Builds the fixed-size Settings window with question, history, report and filter sections, each
 * editable control wrapped in a ManagedSetting that can show it locked. An edit runs through
 * store(), which writes the value as the user's own and then calls pushSettings so the filter
 * receives it. reload() fills the controls from the configuration and the filter's reported status
 * with their signals blocked, so filling never counts as an edit. showFilterState() paints the
 * running dot, the build text and the installer line. The constructor builds every widget before
 * connecting and calling both, since both touch every control.
 */
#include "TervanquilApp/Settings/SettingsView.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "AppShellKit/ManagedSetting.hpp"
#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Settings/PushSettings.hpp"
#include "TervanquilApp/Settings/SettingsKeys.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilApp/Widgets/MessageDialogs.hpp"

namespace tervanquil {

namespace {

using appshell::ManagedSetting;

// Secondary text reuses the palette's placeholder colour as the widget's text colour, so it
// follows the current theme.
void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

// The caption font in small capitals, medium weight, the secondary colour.
QLabel* sectionHeader(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setCapitalization(QFont::SmallCaps);
    font.setWeight(QFont::Medium);
    // A font sized in pixels reports a point size of -1, so only a point-sized font is shrunk to
    // 85%; a pixel-sized font keeps its size.
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    makeSecondary(label);
    return label;
}

// Adds a header and a fresh form layout to the column and returns the form, so rows added to it
// land under that header in build order.
QFormLayout* section(QVBoxLayout* form, const QString& title, QWidget* parent) {
    form->addWidget(sectionHeader(title, parent));
    auto* rows = new QFormLayout;
    rows->setLabelAlignment(Qt::AlignLeft);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addLayout(rows);
    return rows;
}

ManagedSetting* wrap(QWidget* control, const char* name, QWidget* parent) {
    auto* setting = new ManagedSetting(control, false, parent);
    setting->setObjectName(name);
    return setting;
}

// Labels lead, controls trail, as in a grouped form.
QWidget* trailing(QWidget* control, QWidget* parent) {
    // The stretch before the control pushes it to the right edge of its row. The zero margins keep
    // it lined up with the other fields.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch();
    layout->addWidget(control);
    return row;
}

// The default confirmation hands the clear callback to askToConfirm together with the question,
// the explanation and the button title; clearing runs only when askToConfirm calls it.
void askWithMessageBox(QWidget* parent, std::function<void()> clear) {
    askToConfirm(parent,
                 {SettingsView::tr("Clear the connection history?"),
                  SettingsView::tr("This removes every recorded connection on this computer. Rules stay."),
                  SettingsView::tr("Clear History"), true},
                 std::move(clear));
}

} // namespace

SettingsView::SettingsView(managedconfig::ManagedConfig& config, FilterModel& model, InstallerHooks installer,
                           QWidget* parent)
    : QWidget(parent), config_(config), model_(model), installer_(std::move(installer)),
      confirmClear_(askWithMessageBox) {
    setWindowTitle(tr("Settings"));
    setFixedSize(480, 520);
    auto* form = new QVBoxLayout(this);

    // Questions
    auto* questions = section(form, tr("Questions"), this);
    // A spin box holds whole numbers only, so reload shows a fractional stored timeout truncated.
    timeout_ = new QSpinBox;
    timeout_->setObjectName("promptTimeout");
    timeout_->setRange(SettingsRanges::promptTimeoutMin, SettingsRanges::promptTimeoutMax);
    timeout_->setSingleStep(SettingsRanges::promptTimeoutStep);
    timeout_->setSuffix(tr(" seconds"));
    // Without keyboard tracking the value is emitted only when typing ends or the arrows step, so
    // a half-typed number is never stored.
    timeout_->setKeyboardTracking(false);
    timeout_->setAccessibleName(tr("Wait for an answer, seconds"));
    timeoutSetting_ = wrap(timeout_, "promptTimeoutSetting", this);
    questions->addRow(tr("Wait for an answer"), trailing(timeoutSetting_, this));

    fallback_ = new QComboBox;
    fallback_->setObjectName("promptFallback");
    // Each item carries its Verdict as int data. The change handler and reload both go through
    // this data, not through the item order.
    fallback_->addItem(tr("Deny the connection"), int(Verdict::deny));
    fallback_->addItem(tr("Allow the connection"), int(Verdict::allow));
    fallback_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    fallback_->setAccessibleName(tr("If nobody answers"));
    fallbackSetting_ = wrap(fallback_, "promptFallbackSetting", this);
    questions->addRow(tr("If nobody answers"), trailing(fallbackSetting_, this));

    // History
    auto* history = section(form, tr("History"), this);
    retention_ = new QSpinBox;
    retention_->setObjectName("historyRetention");
    // The range runs from the floor to the offered maximum; reload may raise the upper bound to
    // hold a larger stored value.
    retention_->setRange(SettingsRanges::retentionDaysMin, SettingsRanges::retentionDaysMax);
    retention_->setSuffix(tr(" days"));
    retention_->setKeyboardTracking(false);
    retention_->setAccessibleName(tr("Keep history for, days"));
    retentionSetting_ = wrap(retention_, "historyRetentionSetting", this);
    history->addRow(tr("Keep history for"), trailing(retentionSetting_, this));

    auto* clear = new QPushButton(tr("Clear History…"), this);
    clear->setObjectName("clearHistory");
    history->addRow(trailing(clear, this));

    // Reports
    auto* reports = section(form, tr("Reports"), this);
    reportFolder_ = new QLineEdit;
    reportFolder_->setObjectName("reportFolder");
    reportFolder_->setAlignment(Qt::AlignRight);
    reportFolder_->setAccessibleName(tr("Report folder"));
    reportFolder_->setMinimumWidth(240);
    reportFolderSetting_ = wrap(reportFolder_, "reportFolderSetting", this);
    reports->addRow(tr("Report folder"), trailing(reportFolderSetting_, this));

    // Network filter
    auto* filter = section(form, tr("Network filter"), this);
    auto* status = new QWidget(this);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    statusDot_ = new QLabel(status);
    statusDot_->setObjectName("statusDot");
    statusDot_->setFixedSize(8, 8);
    statusText_ = new QLabel(status);
    statusText_->setObjectName("statusText");
    buildText_ = new QLabel(status);
    buildText_->setObjectName("buildText");
    // Plain text format shows a version string containing angle brackets or ampersands literally
    // instead of as markup.
    buildText_->setTextFormat(Qt::PlainText);
    buildText_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    makeSecondary(buildText_);
    statusRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
    statusRow->addWidget(statusText_, 0, Qt::AlignVCenter);
    statusRow->addWidget(buildText_, 0, Qt::AlignVCenter);
    filter->addRow(tr("Status"), trailing(status, this));

    // Plain text format keeps the installer's status shown literally, whatever characters it
    // holds.
    installerStatus_ = new QLabel(this);
    installerStatus_->setObjectName("installerStatus");
    installerStatus_->setTextFormat(Qt::PlainText);
    installerStatus_->setAlignment(Qt::AlignRight);
    installerStatus_->setWordWrap(true);
    makeSecondary(installerStatus_);
    filter->addRow(installerStatus_);

    installerButtons_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(installerButtons_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    // Install and remove buttons exist only for the hooks the caller supplied. Each press sets
    // requested_, so the installer line shows its result even while the filter runs.
    if (installer_.activate) {
        auto* install = new QPushButton(tr("Install or Update"), installerButtons_);
        install->setObjectName("installOrUpdate");
        connect(install, &QPushButton::clicked, this, [this] {
            requested_ = true;
            installer_.activate();
            installerStatusChanged();
        });
        buttons->addWidget(install);
    }
    if (installer_.deactivate) {
        auto* remove = new QPushButton(tr("Remove…"), installerButtons_);
        remove->setObjectName("removeFilter");
        connect(remove, &QPushButton::clicked, this, [this] {
            requested_ = true;
            installer_.deactivate();
            installerStatusChanged();
        });
        buttons->addWidget(remove);
    }
    // With neither hook, the empty button row is hidden.
    installerButtons_->setVisible(installer_.activate || installer_.deactivate);
    filter->addRow(installerButtons_);
    // The final stretch takes the height the sections leave, keeping them packed at the top of the
    // fixed-size window.
    form->addStretch();

    // Each change is stored as the user's value, then everything the filter
    // applies is sent again. Programmatic updates (reload) block the signals.
    // A step from a stored value beyond the offered range lands within it:
    // the stepper only moves there.
    connect(timeout_, &QSpinBox::valueChanged, this, [this](int stepped) {
        // reload may stretch the range to show a stored value beyond the offered one. Any stepped
        // value still outside the offered bounds is clamped, so a step down that stays above
        // promptTimeoutMax stores promptTimeoutMax.
        const int seconds = std::clamp(stepped, int(SettingsRanges::promptTimeoutMin),
                                       int(SettingsRanges::promptTimeoutMax));
        store(ChangedSetting::promptTimeout,
              [&] { config_.setUserValue<double>(double(seconds), ManagedConfigKeys::promptTimeout); });
    });
    connect(fallback_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The index comes from the combo box itself, so its data is one of the two verdicts added
        // above.
        const auto verdict = static_cast<Verdict>(fallback_->itemData(index).toInt());
        store(ChangedSetting::promptFallback,
              [&] { config_.setUserValue<Verdict>(verdict, ManagedConfigKeys::promptFallback); });
    });
    connect(retention_, &QSpinBox::valueChanged, this, [this](int stepped) {
        const int days =
            std::clamp(stepped, int(SettingsRanges::retentionDaysMin), int(SettingsRanges::retentionDaysMax));
        store(ChangedSetting::historyRetention,
              [&] { config_.setUserValue<std::int64_t>(days, ManagedConfigKeys::historyRetentionDays); });
    });
    // A folder is stored once the user is done with it, not at every key.
    connect(reportFolder_, &QLineEdit::editingFinished, this, [this] {
        // Clearing the modified flag first lets reload replace the text again once this edit is
        // handled.
        reportFolder_->setModified(false);
        const std::string folder = reportFolder_->text().toStdString();
        // Leaving the field unchanged keeps a default a default.
        if (folder == config_[ManagedConfigKeys::reportFolder]) return;
        // ChangedSetting::none makes pushSettings send no value for this key; only a locked start
        // mode goes out.
        store(ChangedSetting::none, [&] { config_.setUserValue<std::string>(folder, ManagedConfigKeys::reportFolder); });
    });
    connect(clear, &QPushButton::clicked, this, [this] {
        // The model is captured by pointer in the callback, and the history is cleared only if the
        // confirmation hook calls back.
        confirmClear_(this, [model = &model_] { model->clearHistory(); });
    });

    // Any new configuration generation refills every control.
    connect(&config_, &managedconfig::ManagedConfig::generationChanged, this, &SettingsView::reload);
    connect(&model_, &FilterModel::reachableChanged, this, &SettingsView::showFilterState);
    // Reachability and status both repaint the status line: the dot needs only reachability, while
    // the build text needs a status.
    connect(&model_, &FilterModel::statusChanged, this, &SettingsView::showFilterState);
    // The filter's values are the ones in force, whoever set them.
    connect(&model_, &FilterModel::statusChanged, this, &SettingsView::reload);
    // Both run once at the end, so the window opens showing current values instead of widget
    // defaults.
    reload();
    showFilterState();
}

void SettingsView::store(ChangedSetting changed, const std::function<void()>& write) {
    // The write comes before the push because pushSettings reads the values back from the
    // configuration.
    write();
    pushSettings(config_, model_, changed);
}

void SettingsView::reload() {
    using namespace ManagedConfigKeys;

    // The question policy and the retention are the filter's: once it has
    // told them, they are shown, whoever set them (the command line, another
    // user's window, the organisation's profile it keeps). A profile this
    // application reads shows at once, before the filter's next word; the
    // stored values stand in while the filter has not answered.
    const auto& status = model_.status();
    // Turns a resolved configuration value into what is shown and whether it is locked. An
    // unlocked value gives way to the filter's in-force value once a status exists, and either
    // side may lock it. For example, a stored, unlocked timeout of 30 with the filter reporting 45
    // shows 45 and stays editable. A profile-locked 30 shows 30, locked, whatever the filter
    // reports.
    const auto shown = [&status](auto resolved, const char* key, auto inForce) {
        if (!resolved.isLocked() && status) resolved.value = inForce(*status);
        return std::make_pair(resolved.value, resolved.isLocked() || (status && status->locks(key)));
    };
    const auto [timeoutValue, timeoutLocked] =
        shown(config_.resolve(promptTimeout), FilterStatus::promptTimeoutKey,
              [](const FilterStatus& in) { return in.policy.timeout; });
    const auto [fallbackValue, fallbackLocked] =
        shown(config_.resolve(promptFallback), FilterStatus::promptFallbackKey,
              [](const FilterStatus& in) { return in.policy.fallback; });
    const auto storedDays = config_[historyRetentionDays];
    const auto [daysValue, daysLocked] =
        shown(config_.resolve(historyRetentionDays), FilterStatus::retentionDaysKey,
              [storedDays](const FilterStatus& in) { return in.retentionDays.value_or(storedDays); });

    // A value the same as shown is left alone: the status comes again and
    // again, and setting it anew would wipe what the user is typing.
    {
        const QSignalBlocker block(timeout_);
        // The value, its fraction dropped, even where what is sent differs
        // (0 goes as a tenth of a second). One beyond the offered range is
        // shown as it is: the range stretches to hold it. Not a number
        // shows as 0.
        const double stored = std::isnan(timeoutValue) ? 0.0 : std::trunc(timeoutValue);
        // The double is clamped to the int range before the cast, because converting an
        // out-of-range double to int is undefined. For example, 12.7 shows as 12 and NaN as 0.
        const int shown = static_cast<int>(std::clamp(stored, double(std::numeric_limits<int>::min()),
                                                      double(std::numeric_limits<int>::max())));
        if (shown != timeout_->value()) {
            // The range widens just enough to include the shown value, and returns to the offered
            // bounds once a later value is back inside them.
            timeout_->setRange(std::min(shown, int(SettingsRanges::promptTimeoutMin)),
                               std::max(shown, int(SettingsRanges::promptTimeoutMax)));
            timeout_->setValue(shown);
        }
    }
    timeoutSetting_->setLocked(timeoutLocked);

    {
        const QSignalBlocker block(fallback_);
        // findData gives -1 for a verdict with no item, which leaves the box with nothing
        // selected.
        fallback_->setCurrentIndex(fallback_->findData(int(fallbackValue)));
    }
    fallbackSetting_->setLocked(fallbackLocked);

    {
        const QSignalBlocker block(retention_);
        // The floor is applied first, then the value is capped at the largest int, so a huge
        // stored day count still fits the spin box.
        const int days = static_cast<int>(
            std::min<std::int64_t>(SettingsRanges::retentionDays(daysValue), std::numeric_limits<int>::max()));
        if (days != retention_->value()) {
            // The lower bound stays at the floor, since days can be no lower after retentionDays.
            retention_->setRange(SettingsRanges::retentionDaysMin,
                                 std::max(days, int(SettingsRanges::retentionDaysMax)));
            retention_->setValue(days);
        }
    }
    retentionSetting_->setLocked(daysLocked);

    const auto folder = config_.resolve(reportFolder);
    // A folder being typed is left alone unless the organisation takes it over.
    if (!reportFolder_->isModified() || folder.isLocked()) {
        const QSignalBlocker block(reportFolder_);
        reportFolder_->setText(QString::fromStdString(folder.value));
    }
    reportFolderSetting_->setLocked(folder.isLocked());
}

void SettingsView::showFilterState() {
    const bool running = model_.reachable();
    const QColor colour = running ? Palette::good(palette()) : Palette::bad(palette());
    // The pixmap is drawn at the screen's pixel ratio and tagged with it, so the dot stays sharp
    // at 8 logical pixels on scaled displays.
    QPixmap dot(8 * devicePixelRatio(), 8 * devicePixelRatio());
    dot.setDevicePixelRatio(devicePixelRatio());
    dot.fill(Qt::transparent);
    {
        QPainter painter(&dot);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(0, 0, 8, 8));
    }
    statusDot_->setPixmap(dot);
    // The colour is also kept as a property on the label, readable without inspecting the pixmap.
    statusDot_->setProperty("colour", colour);
    statusText_->setText(running ? tr("Running") : tr("Not running"));

    // The build text needs both a reachable filter and a status to read the version from.
    const bool showBuild = running && model_.status();
    buildText_->setVisible(showBuild);
    buildText_->setText(showBuild ? tr("build ") + QString::fromStdString(model_.status()->extensionVersion) : QString());

    // The installer line depends on reachability too, so it is refreshed with every change of
    // filter state.
    installerStatusChanged();
}

void SettingsView::installerStatusChanged() {
    // While the filter runs the line is news only after a button was pressed
    // here: without it the request would go by without a word.
    const bool show = (!model_.reachable() || requested_) && installer_.status;
    // With no status hook nothing is shown, and the text is cleared whenever the line is hidden.
    installerStatus_->setVisible(show);
    installerStatus_->setText(show ? unbrokenPaths(installer_.status()) : QString());
}

} // namespace tervanquil
