#include "ManagedConfigKit/ManagedConfigKey.hpp"
#include "ManagedConfigKit/ManagedConfigSource.hpp"

#include <TervanquilCore/Engine/ManagedPolicy.hpp>

#include <QDateTime>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace managedconfig;
using tervanquil::PlistValue;

namespace fs = std::filesystem;

namespace {

const fs::path fixture = fs::path(TERVANQUIL_TEST_FIXTURES) / "com.example.settings.plist";

std::optional<std::string> normalized(const PlistValue& value) { return normalizedPreferenceString(&value); }

} // namespace

TEST(NormalizedPreferenceString, TurnsTextsBooleansAndNumbersIntoTextAndNothingElse) {
    EXPECT_EQ(normalizedPreferenceString(static_cast<const PlistValue*>(nullptr)), std::nullopt);
    EXPECT_EQ(normalized(PlistValue("Yes")), "Yes");
    EXPECT_EQ(normalized(PlistValue(true)), "true");
    EXPECT_EQ(normalized(PlistValue(false)), "false");
    EXPECT_EQ(normalized(PlistValue(1)), "1");
    EXPECT_EQ(normalized(PlistValue(std::int64_t{-7})), "-7");
    EXPECT_EQ(normalized(PlistValue(30.0)), "30");
    EXPECT_EQ(normalized(PlistValue(30.5)), "30.5");
    EXPECT_EQ(normalized(PlistValue(1e20)), "100000000000000000000");
    EXPECT_EQ(normalized(PlistValue(tervanquil::PlistDate{0})), std::nullopt);
    EXPECT_EQ(normalized(PlistValue(tervanquil::PlistArray{PlistValue("a")})), std::nullopt);
    EXPECT_EQ(normalized(PlistValue(tervanquil::PlistData{{1, 2}})), std::nullopt);

    EXPECT_EQ(normalizedPreferenceString(QVariant()), std::nullopt);
    EXPECT_EQ(normalizedPreferenceString(QVariant(QString("14"))), "14");
    EXPECT_EQ(normalizedPreferenceString(QVariant(true)), "true");
    EXPECT_EQ(normalizedPreferenceString(QVariant(1)), "1");
    EXPECT_EQ(normalizedPreferenceString(QVariant(qulonglong(18446744073709551615ull))), "18446744073709551615");
    EXPECT_EQ(normalizedPreferenceString(QVariant(2.0)), "2");
    EXPECT_EQ(normalizedPreferenceString(QVariant(QDateTime::currentDateTimeUtc())), std::nullopt);
    EXPECT_EQ(normalizedPreferenceString(QVariant(QStringList{"a"})), std::nullopt);
}

// What an administrator writes as a real or a Boolean reaches a key as text.
TEST(NormalizedPreferenceString, ProfileNumbersReachIntegerKeysAsTheirText) {
    const ManagedConfigKey<std::int64_t> days("RetentionDays", 7);
    EXPECT_EQ(days.decode(*normalized(PlistValue(30.0))), 30);
    EXPECT_EQ(days.decode(*normalized(PlistValue(30.5))), std::nullopt);
    EXPECT_EQ(days.decode(*normalized(PlistValue(true))), std::nullopt);
    const ManagedConfigKey<bool> flag("Flag", false);
    EXPECT_EQ(flag.decode(*normalized(PlistValue(1))), true);
    // An unsigned integer beyond the signed range is no number of days: the
    // user's choice stays, where it was read as a negative one and forced.
    const PlistValue beyond(tervanquil::PlistUnsigned{9223372036854775808ull});
    EXPECT_EQ(normalized(beyond), "9223372036854775808");
    EXPECT_EQ(days.decode(*normalized(beyond)), std::nullopt);
    const ManagedConfigKey<double> seconds("Seconds", 30.0);
    EXPECT_EQ(seconds.decode(*normalized(beyond)), 9223372036854775808.0);
}

TEST(StaticConfigSource, AnswersFromItsTable) {
    const StaticConfigSource source({{"A", "1"}, {"Empty", ""}});
    EXPECT_EQ(source.rawValue("A"), "1");
    EXPECT_EQ(source.rawValue("Empty"), "");
    EXPECT_EQ(source.rawValue("B"), std::nullopt);
}

TEST(UserDefaultsSettingsSource, KeepsValuesAsTextAndRemovesThem) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("user.conf");
    UserDefaultsSettingsSource source(std::make_shared<QSettings>(file, QSettings::IniFormat));

    source.setRawValue("true", "ShowDetails");
    source.setRawValue("30.0", "Ratio");
    source.defaults().sync();
    EXPECT_EQ(source.rawValue("ShowDetails"), "true");
    {
        QSettings onDisk(file, QSettings::IniFormat);
        EXPECT_EQ(onDisk.value("ShowDetails").typeId(), QMetaType::QString);
        EXPECT_EQ(onDisk.value("Ratio").toString(), "30.0");
    }

    source.setRawValue(std::nullopt, "ShowDetails");
    EXPECT_EQ(source.rawValue("ShowDetails"), std::nullopt);
    EXPECT_FALSE(source.defaults().contains("ShowDetails"));
    EXPECT_EQ(source.rawValue("Never"), std::nullopt);
}

// Runs in a process of its own under ctest, so the settings paths are
// computed from the environment set here.
TEST(UserDefaultsSettingsSource, StandardStoreIsTheUsersXdgConfigFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ::setenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit().constData(), 1);
    const UserDefaultsSettingsSource source;
    EXPECT_EQ(source.defaults().organizationName(), "kestrelmoor");
    EXPECT_EQ(source.defaults().applicationName(), "Tervanquil");
    EXPECT_TRUE(source.defaults().fileName().startsWith(dir.path() + "/kestrelmoor/"))
        << source.defaults().fileName().toStdString();
}

TEST(MDMPreferencesSource, WithoutAUsableDomainForcesNothing) {
    const fs::path directory = fixture.parent_path();
    for (const char* domain : {"", ".", "..", "../fixtures/com.example.settings"}) {
        const MDMPreferencesSource source(domain, directory);
        EXPECT_EQ(source.rawValue("Greeting"), std::nullopt) << '"' << domain << '"';
    }
    EXPECT_EQ(MDMPreferencesSource("com.example.absent", directory).rawValue("Greeting"), std::nullopt);
}

// The fixture in the source tree belongs to whoever checked it out, and a
// file a user owns is no profile: it must force nothing for anyone but root.
TEST(MDMPreferencesSource, AFileNotOwnedByRootForcesNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path copy = fs::path(dir.path().toStdString()) / "com.example.settings.plist";
    fs::copy_file(fixture, copy);
    ::chmod(copy.c_str(), 0644);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    }

    const MDMPreferencesSource source("com.example.settings", copy.parent_path());
    EXPECT_EQ(source.rawValue("Greeting"), std::nullopt);
    EXPECT_EQ(source.object("ShowDetails"), std::nullopt);
}

// A file counts in the settings exactly when the filter counts it: both
// read it with the filter's reader, its checks and its bound.
TEST(MDMPreferencesSource, AFileForcesOnlyWhenTheFilterWouldTakeItIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the fixture file to root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = dir.path().toStdString();
    const fs::path copy = folder / "com.example.settings.plist";
    struct Case { const char* what; uid_t owner; gid_t group; mode_t mode; mode_t folderMode; bool forces; };
    const Case cases[] = {
        {"root's, 0644", 0, 0, 0644, 0755, true},
        {"root's, 0600", 0, 0, 0600, 0755, true},
        {"group-writable, even by root's group", 0, 0, 0664, 0755, false},
        {"group-writable by another group", 0, 100, 0664, 0755, false},
        {"read by another group", 0, 100, 0644, 0755, true},
        {"world-writable", 0, 0, 0646, 0755, false},
        {"another user's", 65534, 0, 0644, 0755, false},
        {"in a folder every user can write", 0, 0, 0644, 0777, false},
        {"in a folder its group can write", 0, 0, 0644, 0775, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(copy);
        fs::copy_file(fixture, copy);
        ASSERT_EQ(::chown(copy.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        // As a fresh start of the application and of the filter find it.
        const MDMPreferencesSource source("com.example.settings", folder);
        EXPECT_EQ(source.rawValue("Greeting").has_value(), c.forces);
        EXPECT_EQ(tervanquil::ManagedPolicy::read(copy.string()).kind == tervanquil::ManagedPolicyReading::Kind::policy,
                  c.forces);
    }

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    const MDMPreferencesSource source("com.example.settings", folder);
    EXPECT_EQ(source.rawValue("Greeting"), "hello");
    EXPECT_EQ(source.rawValue("ShowDetails"), "true");
    EXPECT_EQ(source.rawValue("RetentionDays"), "30");
    EXPECT_EQ(source.rawValue("WholeReal"), "30");
    EXPECT_EQ(source.rawValue("Threshold"), "30.5");
    EXPECT_EQ(source.rawValue("Installed"), std::nullopt);
    EXPECT_EQ(source.rawValue("Hosts"), std::nullopt);
    EXPECT_EQ(source.rawValue("Missing"), std::nullopt);
    EXPECT_TRUE(source.object("Installed").has_value());
}

// A profile far larger than any profile: the settings showed it while the
// filter took it in, or the other way round; now neither counts it.
TEST(MDMPreferencesSource, AProfileBeyondTheBoundCountsNowhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file must be root's";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = dir.path().toStdString();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const fs::path file = folder / "com.example.settings.plist";
    // A valid profile of 5 MiB: its one key, then a long padding text.
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>Greeting</key><string>hello</string><key>Padding</key><string>"
                        << std::string(5u << 20, 'x') << "</string></dict></plist>\n";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const auto reading = tervanquil::ManagedPolicy::read(file.string());
    EXPECT_EQ(reading.kind, tervanquil::ManagedPolicyReading::Kind::unreadable);
    EXPECT_NE(reading.reason.find("larger than 4 MiB"), std::string::npos) << reading.reason;
    EXPECT_EQ(MDMPreferencesSource("com.example.settings", folder).rawValue("Greeting"), std::nullopt);
}

// While the file cannot be counted (made writable, moved away through a
// folder anyone may write, damaged) the filter keeps the policy in force;
// so do the settings. A file removed by root is no profile any more.
TEST(MDMPreferencesSource, AFileThatStopsCountingLeavesTheValuesInForce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file must be root's";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = dir.path().toStdString();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const fs::path copy = folder / "com.example.settings.plist";
    fs::copy_file(fixture, copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    const MDMPreferencesSource source("com.example.settings", folder);
    ASSERT_EQ(source.rawValue("Greeting"), "hello");

    ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
    EXPECT_EQ(source.rawValue("Greeting"), "hello");
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    fs::resize_file(copy, 10);
    EXPECT_EQ(source.rawValue("Greeting"), "hello");
    // Every user may write the folder: whatever is there counts for nothing.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    fs::remove(copy);
    EXPECT_EQ(source.rawValue("Greeting"), "hello");

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(source.rawValue("Greeting"), std::nullopt);
}
