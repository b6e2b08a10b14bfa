/*
 * Tests the settings side of the application: how start mode and notice texts decode, what
 * `pushSettings` sends to the filter, and how `SettingsView` shows, locks, stores and sends
 * values. Each test builds a `Rig`. In a `Rig`, a forced table (or a profile folder) and a user
 * store in a temporary directory are combined into a `ManagedConfig`, and a `FilterModel` talks to
 * a `FakeFilter` over an `io_context`. Nothing on the model's side runs until `settle` polls that
 * context and Qt's event queue together. So each action is followed by `settle` before the fake
 * filter's recorded calls and sent values are checked.
 */
#include "TervanquilApp/Settings/ProfileWatch.hpp"
#include "TervanquilApp/Settings/PushSettings.hpp"
#include "TervanquilApp/Settings/SettingsKeys.hpp"
#include "TervanquilApp/Settings/SettingsView.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "AppShellKit/ManagedSetting.hpp"
#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/FakeFilter.hpp"
#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "Widgets/WrappedLines.hpp"

namespace tervanquil {
namespace {

using managedconfig::ManagedConfig;
using managedconfig::StaticConfigSource;
using managedconfig::UserDefaultsSettingsSource;
using Texts = std::map<std::string, std::string>;

// Settings over a forced table and a user store in a temporary directory,
// and a filter model over the fake filter, whose side runs between events.
struct Rig {
    // With a profile source given, the config reads forced values from it and the `forced` table
    // is ignored, even if `forcedTexts` filled it. `forced` and `user` are already built here
    // because they are declared before `config`.
    explicit Rig(const Texts& forcedTexts = {}, const Texts& userTexts = {},
                 std::shared_ptr<const managedconfig::ManagedConfigSource> mdm = nullptr)
        : config(mdm ? mdm : std::shared_ptr<const managedconfig::ManagedConfigSource>(forced), UserDefaultsSettingsSource(user)) {
        // The texts go in after the config is built, through the shared objects the config holds.
        for (const auto& [name, text] : forcedTexts) forced->values[name] = text;
        for (const auto& [name, text] : userTexts) user->setValue(QString::fromStdString(name), QString::fromStdString(text));
    }

    // Runs the model's side and the widgets' side in turns. A request posted to `io` may answer
    // with a Qt signal that posts again, so several rounds are needed for such chains to finish.
    void settle(int rounds = 20) {
        for (int i = 0; i < rounds; ++i) {
            // `poll` runs only the handlers that are ready and never blocks. Once it runs out of
            // work the context is stopped, and `restart` is needed before the next round can poll
            // again.
            io.poll();
            io.restart();
            QCoreApplication::processEvents();
        }
    }
    // Counts how often the fake filter recorded a call of this name; 0 if it never did.
    long calls(const std::string& name) const { return std::count(filter.calls.begin(), filter.calls.end(), name); }
    // Tells a key that was never stored (nullopt) from one stored as an empty text, which the
    // report folder test relies on.
    std::optional<std::string> stored(const char* name) const {
        if (!user->contains(name)) return std::nullopt;
        return user->value(name).toString().toStdString();
    }
    // Looks a child widget up by object name. A missing one records a failure naming it, and the
    // test goes on with nullptr.
    template <class T>
    T* find(SettingsView& view, const char* name) {
        T* found = view.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Declared first: the user store's file lives in this directory, and members are built in
    // declaration order.
    QTemporaryDir dir;
    std::shared_ptr<StaticConfigSource> forced = std::make_shared<StaticConfigSource>();
    // An INI file stands in for the user's own settings, so each `Rig` starts from an empty store.
    std::shared_ptr<QSettings> user = std::make_shared<QSettings>(dir.filePath("user.conf"), QSettings::IniFormat);
    ManagedConfig config;
    testing::FakeFilter filter;
    // The model's executor. Requests and replies between model and fake filter only progress when
    // `settle` polls it.
    asio::io_context io;
    // Declared last, after the fake filter and the context it refers to.
    FilterModel model{filter, io.get_executor(), FilterModel::Options{}};
};

// The forced start mode must be read exactly as written. Only the five lower-case texts decode;
// "Monitor", "blockList" and an empty text do not.
TEST(SettingsKeys, StartModeTextsAndTheNoticeFlagDecodeAsTheProfileWritesThem) {
    const struct {
        const char* text;
        std::optional<FilterMode> mode;
    } modes[] = {
        {"monitor", FilterMode::monitorOnly()}, {"ask", FilterMode::ask()},
        {"allow", FilterMode::allowEverything()}, {"block", FilterMode::blockEverything()},
        {"blocklist", FilterMode::blockList()}, {"Monitor", std::nullopt},
        {"blockList", std::nullopt}, {"", std::nullopt},
    };
    // A text that decodes must encode back to the same text, so a decoded mode can be written
    // again unchanged.
    for (const auto& c : modes) {
        const auto choice = ManagedConfigKeys::startMode.decode(c.text);
        // An undecoded text is compared as nullopt, so a table row with no mode asserts that
        // decoding failed.
        EXPECT_EQ(choice ? std::optional(filterMode(*choice)) : std::nullopt, c.mode) << c.text;
        if (choice) {
            EXPECT_EQ(ManagedConfigKeys::startMode.encode(*choice), c.text);
        }
    }

    // "YES" is read as true. The text "sometimes" below is not read as a flag, so the resolved
    // value falls back to false with the built-in default as its origin.
    Rig rig({}, {{"RiskNoticeEveryStart", "YES"}});
    EXPECT_TRUE(rig.config[ManagedConfigKeys::riskNoticeEveryStart]);
    rig.user->setValue("RiskNoticeEveryStart", "sometimes");
    EXPECT_EQ(rig.config.resolve(ManagedConfigKeys::riskNoticeEveryStart),
              (managedconfig::ResolvedValue<bool>{false, managedconfig::ManagedConfigOrigin::builtInDefault}));
}

// A connection sends nothing the filter keeps itself; a change sends the
// changed setting, as stored, with the filter's value of the other half of
// the policy (the stored one while the filter has not answered).
TEST(PushSettings, SendsOnlyTheChangedSettingAndAForcedStartMode) {
    // One call of `pushSettings`: what is forced and stored, which setting changed, whether the
    // model already has the filter's status, and what the fake filter should receive. A nullopt
    // means nothing of that kind was sent.
    struct Case {
        const char* name;
        Texts forced;
        Texts user;
        ChangedSetting changed;
        bool filterAnswered;
        std::optional<PromptPolicy> policy;
        std::optional<std::int64_t> days;
        std::optional<FilterMode> mode;
    };
    // Stored values that differ from the filter's 50 seconds and deny, so each case shows which
    // half came from where.
    const Texts stored{{"PromptTimeoutSeconds", "45.0"}, {"PromptFallback", "allow"}, {"HistoryRetentionDays", "30"}};
    // Worked cases. A changed time-out takes the stored 45 with the filter's deny, giving 45 deny.
    // A changed fallback takes the stored allow with the filter's 50, giving 50 allow. With no
    // answer yet both halves are stored, giving 45 allow. "nan" goes as 0.1, and a retention of -3
    // goes as 1 day.
    const Case cases[] = {
        {"a connection", {}, stored, ChangedSetting::none, true, std::nullopt, std::nullopt, std::nullopt},
        {"a connection with a forced start mode", {{"StartMode", "block"}}, stored, ChangedSetting::none, true,
         std::nullopt, std::nullopt, FilterMode::blockEverything()},
        {"a forced allow has no end", {{"StartMode", "allow"}}, {}, ChangedSetting::none, true, std::nullopt,
         std::nullopt, FilterMode::allowEverything()},
        {"the user's start mode is not sent", {}, {{"StartMode", "block"}}, ChangedSetting::none, true, std::nullopt,
         std::nullopt, std::nullopt},
        {"an unknown forced start mode is not sent", {{"StartMode", "Block"}}, {}, ChangedSetting::none, true,
         std::nullopt, std::nullopt, std::nullopt},
        {"a time-out with the filter's fallback", {}, stored, ChangedSetting::promptTimeout, true,
         PromptPolicy(45, Verdict::deny), std::nullopt, std::nullopt},
        {"a fallback with the filter's time-out", {}, stored, ChangedSetting::promptFallback, true,
         PromptPolicy(50, Verdict::allow), std::nullopt, std::nullopt},
        {"a time-out before the filter answered", {}, stored, ChangedSetting::promptTimeout, false,
         PromptPolicy(45, Verdict::allow), std::nullopt, std::nullopt},
        {"a fraction is sent as it is", {}, {{"PromptTimeoutSeconds", "30.5"}}, ChangedSetting::promptTimeout, true,
         PromptPolicy(30.5, Verdict::deny), std::nullopt, std::nullopt},
        {"a time-out of zero or no number goes as a tenth of a second", {}, {{"PromptTimeoutSeconds", "nan"}},
         ChangedSetting::promptTimeout, true, PromptPolicy(0.1, Verdict::deny), std::nullopt, std::nullopt},
        {"beyond what the controls offer is sent as stored", {}, {{"PromptTimeoutSeconds", "300"}},
         ChangedSetting::promptTimeout, true, PromptPolicy(300, Verdict::deny), std::nullopt, std::nullopt},
        {"a retention", {}, stored, ChangedSetting::historyRetention, true, std::nullopt, 30, std::nullopt},
        {"a retention of zero goes as a day", {}, {{"HistoryRetentionDays", "-3"}}, ChangedSetting::historyRetention,
         true, std::nullopt, 1, std::nullopt},
    };
    // A new `Rig` per case, so no sent value or call from an earlier case remains.
    for (const auto& c : cases) {
        Rig rig(c.forced, c.user);
        // Set before the refresh, so the model's status carries the filter's own policy.
        rig.filter.statusValue.policy = PromptPolicy(50, Verdict::deny);
        // Without this refresh the model has no status, and `pushSettings` must use the stored
        // half of the policy.
        if (c.filterAnswered) {
            rig.model.refresh(true);
            rig.settle();
        }
        pushSettings(rig.config, rig.model, c.changed);
        rig.settle();
        EXPECT_EQ(rig.filter.sentPolicy, c.policy) << c.name;
        EXPECT_EQ(rig.filter.sentDays, c.days) << c.name;
        EXPECT_EQ(rig.filter.sentMode, c.mode) << c.name;
    }
}

// What the application sends on its own goes quietly; the refusal of the
// change the user made is told.
TEST(PushSettings, TellsOnlyTheRefusalOfTheUsersOwnChange) {
    // The fake filter is made to refuse with these texts. Only the refusal of the setting the user
    // changed may reach `editFailed`.
    const QString policyRefused = "Not allowed: only an administrator or the user at this computer can change the filter.";
    const QString retentionRefused = "Not allowed: only an administrator can change the connection history.";
    const std::pair<ChangedSetting, std::vector<QString>> cases[] = {
        {ChangedSetting::none, {}},
        {ChangedSetting::promptFallback, {policyRefused}},
        {ChangedSetting::historyRetention, {retentionRefused}},
    };
    for (const auto& [changed, expected] : cases) {
        // A forced start mode, so every push sends `setMode` once, whatever else changed.
        Rig rig(Texts{{"StartMode", "block"}});
        // The filter reports that history may not be changed here.
        rig.filter.statusValue.historyAllowed = false;
        rig.filter.refusal = policyRefused.toStdString();
        rig.filter.retentionRefusal = retentionRefused.toStdString();
        rig.model.refresh(true);
        rig.settle();
        std::vector<QString> told;
        // Connected after the refresh has settled, so only messages from this push are collected.
        QObject::connect(&rig.model, &FilterModel::editFailed, [&](const QString& message) { told.push_back(message); });
        pushSettings(rig.config, rig.model, changed);
        rig.settle();
        // The forced mode is sent in every case, yet no message for it appears in any expected
        // list.
        EXPECT_EQ(rig.calls("setMode"), 1);
        EXPECT_EQ(told, expected) << static_cast<int>(changed);
    }
}

// The window shows the values the filter has in force, whoever set them, and
// locks those the organisation's profile forces there, even where the
// profile no longer counts for this application (the filter keeps the copy
// it last trusted).
TEST(SettingsView, ShowsTheFiltersValuesAndLocksWhatItsProfileForces) {
    // The stored values differ from the filter's, so the controls show which source they follow.
    Rig rig({}, {{"PromptTimeoutSeconds", "10.0"}, {"PromptFallback", "deny"}, {"HistoryRetentionDays", "14"}});
    SettingsView view(rig.config, rig.model);
    auto* timeout = rig.find<QSpinBox>(view, "promptTimeout");
    auto* fallback = rig.find<QComboBox>(view, "promptFallback");
    auto* retention = rig.find<QSpinBox>(view, "historyRetention");
    // Until the filter answers, the stored values.
    EXPECT_EQ(timeout->value(), 10);
    // The fallback is stored as deny; it is checked after the filter answers with allow.
    EXPECT_EQ(retention->value(), 14);

    // The filter's status: 40 seconds allow, 3 days, and retention locked by the filter.
    rig.filter.statusValue.policy = PromptPolicy(40, Verdict::allow);
    rig.filter.statusValue.retentionDays = 3;
    rig.filter.statusValue.lockedSettings = {"HistoryRetentionDays"};
    rig.model.refresh(true);
    rig.settle();
    EXPECT_EQ(timeout->value(), 40);
    EXPECT_EQ(fallback->currentText(), "Allow the connection");
    EXPECT_EQ(retention->value(), 3);
    EXPECT_FALSE(rig.find<appshell::ManagedSetting>(view, "promptTimeoutSetting")->isLocked());
    // The lock comes from the filter's `lockedSettings`, though this `Rig` forces nothing.
    EXPECT_TRUE(rig.find<appshell::ManagedSetting>(view, "historyRetentionSetting")->isLocked());
    EXPECT_FALSE(retention->isEnabled());

    // The status comes again and again while the user types a time-out:
    // what they type stays until they are done.
    QTest::keyClick(timeout, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(timeout, "55");
    // Changes the status, so the refresh below delivers a new status while "55" is still being
    // typed.
    ++rig.filter.statusValue.flowsDecided;
    rig.model.refresh(true);
    rig.settle();
    EXPECT_TRUE(timeout->text().startsWith("55")) << timeout->text().toStdString();
    // Return ends the edit and sends 55 with the filter's fallback, allow.
    QTest::keyClick(timeout, Qt::Key_Return);
    rig.settle();
    EXPECT_EQ(rig.filter.sentPolicy, PromptPolicy(55, Verdict::allow));

    // An older filter that does not tell its retention: the stored one.
    rig.filter.statusValue.retentionDays.reset();
    rig.filter.statusValue.lockedSettings.clear();
    rig.model.refresh(true);
    rig.settle();
    EXPECT_EQ(retention->value(), 14);
    EXPECT_TRUE(retention->isEnabled());
    // The only send is the one from Return; none of the refreshes sent anything.
    EXPECT_EQ(rig.calls("setPolicy") + rig.calls("setHistoryRetention"), 1) << "showing sends nothing";
}

TEST(SettingsView, AForcedValueLocksItsControlUntilTheProfileDropsIt) {
    // The forced 60 wins over the stored 10, and only the time-out is forced; the fallback stays
    // the user's.
    Rig rig({{"PromptTimeoutSeconds", "60"}}, {{"PromptTimeoutSeconds", "10.0"}, {"PromptFallback", "allow"}});
    SettingsView view(rig.config, rig.model);
    auto* timeout = rig.find<QSpinBox>(view, "promptTimeout");
    auto* timeoutSetting = rig.find<appshell::ManagedSetting>(view, "promptTimeoutSetting");
    auto* fallbackSetting = rig.find<appshell::ManagedSetting>(view, "promptFallbackSetting");

    EXPECT_EQ(timeout->value(), 60);
    EXPECT_TRUE(timeoutSetting->isLocked());
    EXPECT_FALSE(timeout->isEnabled());
    // A locked setting shows its managed text.
    EXPECT_FALSE(timeoutSetting->findChild<QLabel*>("managedText")->isHidden());
    EXPECT_FALSE(fallbackSetting->isLocked());
    EXPECT_EQ(rig.find<QComboBox>(view, "promptFallback")->currentText(), "Allow the connection");

    // `refresh` alone updates the view; the checks below run before any `settle`.
    rig.forced->values.clear();
    rig.config.refresh();
    EXPECT_EQ(timeout->value(), 10);
    EXPECT_FALSE(timeoutSetting->isLocked());
    EXPECT_TRUE(timeout->isEnabled());
    // Re-reading wrote nothing and sent nothing.
    EXPECT_EQ(rig.stored("PromptTimeoutSeconds"), "10.0");
    // Settled before checking, so a send posted by the refresh would have been recorded.
    rig.settle();
    EXPECT_TRUE(rig.filter.calls.empty());
}

// Forced values beyond what the controls offer, and stored values beyond them that take over once
// the profile lets go.
TEST(SettingsView, AValueBeyondTheOfferedRangeIsShownAsStoredForcedOrNot) {
    Rig rig({{"PromptTimeoutSeconds", "300"}, {"HistoryRetentionDays", "200"}},
            {{"PromptTimeoutSeconds", "600"}, {"HistoryRetentionDays", "365"}});
    SettingsView view(rig.config, rig.model);
    auto* timeout = rig.find<QSpinBox>(view, "promptTimeout");
    auto* retention = rig.find<QSpinBox>(view, "historyRetention");
    // 300 is shown although the time-out control's maximum is 120, as checked below.
    EXPECT_EQ(timeout->text(), "300 seconds");
    EXPECT_EQ(retention->text(), "200 days");

    // Once the profile lets go, the user's own values show as they are too;
    // only a value below the least is raised.
    rig.forced->values.clear();
    // With the forced table emptied, the stored 600 and 365 show as they are.
    rig.config.refresh();
    EXPECT_EQ(timeout->text(), "600 seconds");
    EXPECT_EQ(retention->text(), "365 days");
    rig.user->setValue("HistoryRetentionDays", "0");
    rig.config.refresh();
    // A stored 0 is raised to the least, 1 day, while the maximum stays 90.
    EXPECT_EQ(retention->text(), "1 days");
    EXPECT_EQ(retention->maximum(), 90);

    // A time-out below the least offered shows as stored (the filter gets
    // at least a tenth of a second); one that is no number shows as 0.
    const std::pair<const char*, const char*> below[] = {
        {"2", "2 seconds"}, {"0", "0 seconds"}, {"-7.5", "-7 seconds"}, {"nan", "0 seconds"}};
    // Worked values: "2" shows 2 and "0" shows 0, both below the least offered. "-7.5" shows -7,
    // and "nan" shows 0. The maximum never moves.
    for (const auto& [stored, shown] : below) {
        rig.user->setValue("PromptTimeoutSeconds", stored);
        rig.config.refresh();
        EXPECT_EQ(timeout->text(), shown) << stored;
        EXPECT_EQ(timeout->maximum(), 120) << stored;
    }
    // A value far below what an int holds shows as the least int.
    rig.user->setValue("PromptTimeoutSeconds", "-1e300");
    rig.config.refresh();
    EXPECT_EQ(timeout->value(), std::numeric_limits<int>::min());
}

// A profile counts in the settings as the filter counts it: a root-owned
// file locks; a file anyone may write does not lock a window opened with
// it, and one that becomes writable leaves the values in force, as the
// filter keeps the policy in force.
TEST(SettingsView, ARootOwnedProfileFileLocksAndAWritableOneDoesNot) {
    // Root is needed for a root-owned profile file; this test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the forced file must be owned by root";
    QTemporaryDir managed;
    // The folder must be writable only by its owner, root.
    ASSERT_EQ(::chmod(managed.path().toLocal8Bit().constData(), 0755), 0);
    const std::string file = managed.filePath("com.kestrelmoor.tervanquil.plist").toStdString();
    std::ofstream(file) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>HistoryRetentionDays</key><integer>30</integer></dict></plist>
)";
    // Root-owned and writable only by root: the profile counts and locks.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    Rig rig({}, {{"HistoryRetentionDays", "7"}},
            std::make_shared<managedconfig::MDMPreferencesSource>("com.kestrelmoor.tervanquil",
                                                                 managed.path().toStdString()));
    SettingsView view(rig.config, rig.model);
    auto* retention = rig.find<QSpinBox>(view, "historyRetention");
    EXPECT_EQ(retention->value(), 30);
    EXPECT_TRUE(rig.find<appshell::ManagedSetting>(view, "historyRetentionSetting")->isLocked());

    // Made writable by anyone after it was trusted: a refresh keeps the value 30 in force and
    // locked.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    rig.config.refresh();
    EXPECT_EQ(retention->value(), 30);
    EXPECT_TRUE(rig.find<appshell::ManagedSetting>(view, "historyRetentionSetting")->isLocked());

    // A new config and window opened while the file is writable by anyone: the profile does not
    // count, so the stored 7 shows unlocked.
    Rig fresh({}, {{"HistoryRetentionDays", "7"}},
              std::make_shared<managedconfig::MDMPreferencesSource>("com.kestrelmoor.tervanquil",
                                                                   managed.path().toStdString()));
    SettingsView opened(fresh.config, fresh.model);
    EXPECT_EQ(fresh.find<QSpinBox>(opened, "historyRetention")->value(), 7);
    EXPECT_FALSE(fresh.find<appshell::ManagedSetting>(opened, "historyRetentionSetting")->isLocked());
}

// Each case makes one change in a shown window. It then checks the text stored for the key, what
// was sent, and that exactly one send happened. `inForce` is the policy in the filter's status,
// and `administrator` is the status's `historyAllowed`.
TEST(SettingsView, EachControlStoresItsValueAndSendsItOnceWithinTheOfferedRanges) {
    struct Case {
        const char* name;
        Texts user;
        PromptPolicy inForce; // the filter's
        std::function<void(SettingsView&)> change;
        const char* key;
        const char* storedText;
        std::optional<PromptPolicy> sentPolicy;
        std::optional<std::int64_t> sentDays;
        bool administrator = true;
    };
    // Builds a change that steps the named spin box by a number of steps, as the arrows do.
    const auto step = [](const char* name, int steps) {
        return [=](SettingsView& view) { view.findChild<QSpinBox*>(name)->stepBy(steps); };
    };
    // Index 1 is the allow fallback, as the "fallback picked" case's stored "allow" shows.
    const auto pickAllow = [](SettingsView& view) { view.findChild<QComboBox*>("promptFallback")->setCurrentIndex(1); };
    const PromptPolicy standard(30, Verdict::deny);
    // Worked steps. 30 up one step gives 35, so the step is 5. 0 steps up to the lowest offered,
    // 5. A stored 200 days steps down to 90, and 300 seconds down to 120. A stored 0 shows as 1
    // and steps to 2. Time-outs are stored with a decimal, as "35.0"; days as a whole number.
    const Case cases[] = {
        {"time-out up a step", {}, standard, step("promptTimeout", 1), "PromptTimeoutSeconds", "35.0",
         PromptPolicy(35, Verdict::deny), std::nullopt},
        {"time-out below the lowest offered steps up to it", {}, PromptPolicy(0, Verdict::allow),
         step("promptTimeout", 1), "PromptTimeoutSeconds", "5.0", PromptPolicy(5, Verdict::allow), std::nullopt},
        {"fallback picked", {}, PromptPolicy(45, Verdict::deny), pickAllow, "PromptFallback", "allow",
         PromptPolicy(45, Verdict::allow), std::nullopt},
        {"retention stored as 200 steps down into the offered range", {{"HistoryRetentionDays", "200"}}, standard,
         step("historyRetention", -1), "HistoryRetentionDays", "90", std::nullopt, 90},
        {"time-out of 300 steps down into the offered range", {}, PromptPolicy(300, Verdict::deny),
         step("promptTimeout", -1), "PromptTimeoutSeconds", "120.0", PromptPolicy(120, Verdict::deny), std::nullopt},
        {"retention stepped from a stored 0", {{"HistoryRetentionDays", "0"}}, standard, step("historyRetention", 1),
         "HistoryRetentionDays", "2", std::nullopt, 2},
        {"an ordinary user's fallback", {}, standard, pickAllow, "PromptFallback", "allow",
         PromptPolicy(30, Verdict::allow), std::nullopt, false},
        {"an ordinary user's retention is sent", {}, standard, step("historyRetention", 1), "HistoryRetentionDays", "15",
         std::nullopt, 15, false},
    };
    for (const auto& c : cases) {
        Rig rig({}, c.user);
        // The ordinary user's cases still expect exactly one send.
        rig.filter.statusValue.historyAllowed = c.administrator;
        rig.filter.statusValue.policy = c.inForce;
        rig.model.refresh(true);
        rig.settle();
        // Cleared after the refresh, so only sends caused by the change are counted.
        rig.filter.calls.clear();
        SettingsView view(rig.config, rig.model);
        view.show();
        c.change(view);
        rig.settle();
        EXPECT_EQ(rig.stored(c.key), c.storedText) << c.name;
        EXPECT_EQ(rig.filter.sentPolicy, c.sentPolicy) << c.name;
        EXPECT_EQ(rig.filter.sentDays, c.sentDays) << c.name;
        EXPECT_EQ(rig.calls("setPolicy") + rig.calls("setHistoryRetention"), 1) << c.name;
    }
}

// The report folder starts as "~/Desktop", right aligned.
TEST(SettingsView, TheReportFolderIsStoredWhenEditingFinishesAndNotSentToTheFilter) {
    Rig rig;
    SettingsView view(rig.config, rig.model);
    view.show();
    auto* folder = rig.find<QLineEdit>(view, "reportFolder");
    EXPECT_EQ(folder->text(), "~/Desktop");
    EXPECT_EQ(folder->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);

    // Typing alone stores nothing; only ending the edit with Return does.
    folder->selectAll();
    QTest::keyClicks(folder, "/srv/reports");
    rig.settle();
    EXPECT_EQ(rig.stored("ReportFolder"), std::nullopt);
    EXPECT_EQ(rig.calls("setPolicy"), 0);

    QTest::keyClick(folder, Qt::Key_Return);
    rig.settle();
    EXPECT_EQ(rig.stored("ReportFolder"), "/srv/reports");
    EXPECT_EQ(rig.calls("setPolicy"), 0) << "the filter has no use for it";

    // An emptied folder is an empty text, not the default.
    folder->selectAll();
    QTest::keyClick(folder, Qt::Key_Backspace);
    QTest::keyClick(folder, Qt::Key_Return);
    rig.settle();
    EXPECT_EQ(rig.stored("ReportFolder"), "");
    EXPECT_EQ(rig.config[ManagedConfigKeys::reportFolder], "");
    EXPECT_EQ(folder->text(), "");
}

// The filter reads the organisation's profile itself: a forced time-out
// that changes while the window is shown is shown, and not sent.
TEST(SettingsView, AForcedTimeOutThatChangesWhileShownIsShownNotSent) {
    // The filter reads the profile itself, so a forced change updates the shown value without
    // sending a policy.
    Rig rig(Texts{{"PromptTimeoutSeconds", "60"}});
    SettingsView view(rig.config, rig.model);
    view.show();
    rig.forced->values["PromptTimeoutSeconds"] = "90";
    rig.config.refresh();
    rig.settle();
    EXPECT_EQ(rig.find<QSpinBox>(view, "promptTimeout")->value(), 90);
    EXPECT_EQ(rig.calls("setPolicy"), 0);
}

// The organisation's profile installed, changed and removed while the
// window is open: the window shows it at once, without the user touching a
// control; the filter reads the profile itself.
TEST(SettingsView, AProfileChangedWhileTheWindowIsOpenShows) {
    // Root is needed so the profile file can be root-owned; this test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the forced file must be owned by root";
    QTemporaryDir etc;
    const std::filesystem::path folder = etc.filePath("managed").toStdString();
    const std::filesystem::path file = folder / "com.kestrelmoor.tervanquil.plist";
    // Writes the profile beside its final place and renames it in. The watched file therefore
    // appears whole, never half-written.
    const auto install = [&](int timeout) {
        std::filesystem::create_directories(folder);
        const auto temporary = folder / "profile.tmp";
        std::ofstream(temporary) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                 << "<key>PromptTimeoutSeconds</key><integer>" << timeout << "</integer>"
                                 << "</dict></plist>\n";
        ::chmod(temporary.c_str(), 0644);
        // The folder did not exist when the watch started, so this also checks that a newly
        // created folder is noticed.
        std::filesystem::rename(temporary, file); // as a package or a profile tool puts it there
    };
    Rig rig({}, {{"PromptTimeoutSeconds", "20.0"}},
            std::make_shared<managedconfig::MDMPreferencesSource>("com.kestrelmoor.tervanquil", folder));
    // Watches the profile file and refreshes the config when it changes.
    ProfileWatch watch(rig.config, file);
    SettingsView view(rig.config, rig.model);
    view.show();
    auto* timeout = rig.find<QSpinBox>(view, "promptTimeout");
    auto* locked = rig.find<appshell::ManagedSetting>(view, "promptTimeoutSetting");
    // Builds a condition for `processUntil`. Each check settles once, then requires the shown
    // value, the lock state, and that no policy was sent.
    const auto shows = [&](int seconds, bool forced) {
        return [&, seconds, forced] {
            rig.settle(1);
            return timeout->value() == seconds && locked->isLocked() == forced && !rig.filter.sentPolicy;
        };
    };
    EXPECT_EQ(timeout->value(), 20);

    // The folder did not exist when the window opened.
    install(60);
    EXPECT_TRUE(testing::processUntil(shows(60, true)));
    install(90);
    EXPECT_TRUE(testing::processUntil(shows(90, true)));
    // Removing the profile brings back the stored 20, unlocked.
    std::filesystem::remove(file);
    EXPECT_TRUE(testing::processUntil(shows(20, false)));
}

// The help for a computer without systemd names the program to start: as
// the label wraps it, the path stays whole on one line.
TEST(SettingsView, TheHelpWrapsAroundThePathItNamesNotThroughIt) {
    // The help names a program path; the check is that wrapping never splits that path across
    // lines.
    Rig rig;
    const QString path = "/usr/sbin/tervanquil-filter";
    const QString help = "systemd is not running on this computer, so the filter service cannot be switched "
                         "through it. As root (for example with sudo), start the filter with " +
                         path + ".";
    // The hooks are the installer's status text, activation and deactivation; the last two do
    // nothing here.
    SettingsView view(rig.config, rig.model, InstallerHooks{[&] { return help; }, [] {}, [] {}});
    view.show();
    QApplication::processEvents();
    auto* label = rig.find<QLabel>(view, "installerStatus");
    ASSERT_FALSE(label->isHidden());
    // The label's text as laid out, one entry per wrapped line.
    const QStringList lines = testing::wrappedLines(*label);
    // More than one line is required, so the check below does test wrapping.
    ASSERT_GT(lines.size(), 1) << "the help fits on one line: nothing to wrap";
    // Joined without separators the lines give back the help, so no text was lost or added by the
    // wrapping.
    EXPECT_EQ(lines.join(QString()), help);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(path); }))
        << lines.join('|').toStdString();
}

// The hooks count activations and deactivations and give the installer text from a variable the
// test changes.
TEST(SettingsView, ShowsWhetherTheFilterRunsAndOffersTheInstaller) {
    Rig rig;
    int activated = 0;
    int deactivated = 0;
    QString installerStatus = "Not installed";
    SettingsView view(rig.config, rig.model,
                      InstallerHooks{[&] { return installerStatus; }, [&] { ++activated; }, [&] { ++deactivated; }});
    auto* text = rig.find<QLabel>(view, "statusText");
    auto* dot = rig.find<QLabel>(view, "statusDot");
    auto* build = rig.find<QLabel>(view, "buildText");
    auto* installer = rig.find<QLabel>(view, "installerStatus");

    // Before any status the filter counts as not running: the bad colour, no build, and the
    // installer's text shown.
    EXPECT_EQ(text->text(), "Not running");
    EXPECT_EQ(dot->property("colour").value<QColor>(), Palette::bad(view.palette()));
    EXPECT_TRUE(build->isHidden());
    EXPECT_FALSE(installer->isHidden());
    EXPECT_EQ(installer->text(), "Not installed");
    installerStatus = "Requesting activation…";
    // The view reads the hook again only when told that the status changed.
    view.installerStatusChanged();
    EXPECT_EQ(installer->text(), "Requesting activation…");

    rig.filter.statusValue.extensionVersion = "0.1.0 (7)";
    // A status with a version makes the model reachable: the good colour, "build " with the
    // version, and the installer text hidden.
    rig.model.refresh(false);
    rig.settle();
    ASSERT_TRUE(rig.model.reachable());
    EXPECT_EQ(text->text(), "Running");
    EXPECT_EQ(dot->property("colour").value<QColor>(), Palette::good(view.palette()));
    EXPECT_FALSE(build->isHidden());
    EXPECT_EQ(build->text(), "build 0.1.0 (7)");
    EXPECT_TRUE(installer->isHidden());

    // Pressed while the filter runs, the request's progress shows all the same.
    installerStatus = "Waiting for approval in the administrator password prompt";
    // Pressing install while the filter runs shows the installer text again, so the request's
    // progress can be followed.
    rig.find<QPushButton>(view, "installOrUpdate")->click();
    EXPECT_FALSE(installer->isHidden());
    EXPECT_EQ(installer->text(), "Waiting for approval in the administrator password prompt");
    installerStatus = "Installed and running";
    view.installerStatusChanged();
    EXPECT_EQ(installer->text(), "Installed and running");
    // Each button calls its hook once.
    rig.find<QPushButton>(view, "removeFilter")->click();
    EXPECT_EQ(activated, 1);
    EXPECT_EQ(deactivated, 1);

    // Without an installer there is nothing to show or press.
    SettingsView bare(rig.config, rig.model);
    EXPECT_EQ(bare.findChild<QPushButton*>("installOrUpdate"), nullptr);
    EXPECT_EQ(bare.findChild<QPushButton*>("removeFilter"), nullptr);
    EXPECT_TRUE(bare.findChild<QLabel*>("installerStatus")->isHidden());
}

// Forced values are set, yet the clear button must stay enabled.
TEST(SettingsView, ClearHistoryAsksFirstAndClearsOnlyWhenConfirmed) {
    Rig rig(Texts{{"PromptTimeoutSeconds", "60"}, {"PromptFallback", "deny"}, {"HistoryRetentionDays", "7"}});
    SettingsView view(rig.config, rig.model);
    bool confirm = false;
    int asked = 0;
    // Replaces the question with a function that gets the parent and the clearing action. History
    // is cleared only if that action is called.
    view.setConfirmClear([&](QWidget*, std::function<void()> clear) {
        ++asked;
        if (confirm) clear();
    });
    auto* button = rig.find<QPushButton>(view, "clearHistory");
    // Forced settings never lock it.
    EXPECT_TRUE(button->isEnabled());

    // Refused first: asked, nothing cleared.
    button->click();
    rig.settle();
    EXPECT_EQ(rig.calls("clearHistory"), 0);
    confirm = true;
    button->click();
    rig.settle();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(rig.calls("clearHistory"), 1);
}

// The box the settings ask with: a stray Return or Escape keeps the history.
TEST(SettingsView, ClearHistoryBoxKeepsTheHistoryOnReturnAndEscape) {
    // Uses the view's own question box, found by the name "confirmation".
    Rig rig;
    SettingsView view(rig.config, rig.model);
    view.show();
    auto* button = rig.find<QPushButton>(view, "clearHistory");
    const auto openBox = [&] {
        button->click();
        rig.settle();
        auto* box = view.findChild<QMessageBox*>("confirmation");
        EXPECT_NE(box, nullptr);
        return box;
    };
    // Return, Enter and Escape each close the box without clearing.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        // `QPointer` becomes null if the box deleted itself on closing, so the checks below cover
        // both ways of closing.
        QPointer<QMessageBox> box = openBox();
        ASSERT_FALSE(box.isNull()) << key;
        QTest::keyClick(box, key);
        rig.settle();
        EXPECT_TRUE(box.isNull() || box->isHidden()) << key;
        EXPECT_EQ(rig.calls("clearHistory"), 0) << key;
        // Deleting at once keeps `openBox` from finding this closed box instead of the next one;
        // deleting null does nothing.
        delete box.data(); // closed, and not to be found again before its deletion comes
    }
    // Only the confirming button clears.
    QMessageBox* box = openBox();
    ASSERT_NE(box, nullptr);
    const auto buttons = box->buttons();
    // The clearing button is the one with the destructive role; only clicking it sends
    // `clearHistory`.
    const auto clear = std::find_if(buttons.begin(), buttons.end(), [&](QAbstractButton* b) {
        return box->buttonRole(b) == QMessageBox::DestructiveRole;
    });
    ASSERT_NE(clear, buttons.end());
    (*clear)->click();
    rig.settle();
    EXPECT_EQ(rig.calls("clearHistory"), 1);
}

} // namespace
} // namespace tervanquil
