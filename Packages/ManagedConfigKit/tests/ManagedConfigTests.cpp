/*
 * Checks how ManagedConfig chooses a key's value: a forced value first, then the user's stored
 * value, then the key's built-in default, with text that does not decode as the key's type skipped
 * to the next source. The tests also cover user values written as text and removed with an empty
 * optional, and the generation count that goes up and is signalled on every user write and every
 * refresh.
 */
#include "ManagedConfigKit/ManagedConfig.hpp"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace managedconfig;

namespace {

// A configuration over a fixed forced table and a user store in a temporary
// directory, never the real user's configuration.
struct Fixture {
    // Declared first: members are initialised in declaration order, and the user store's path is
    // taken from this directory.
    QTemporaryDir dir;
    std::shared_ptr<StaticConfigSource> forced = std::make_shared<StaticConfigSource>();
    std::shared_ptr<QSettings> user = std::make_shared<QSettings>(dir.filePath("user.conf"), QSettings::IniFormat);
    // The config shares the forced table, so values a test puts in it after construction take
    // effect at the next resolve without a refresh.
    ManagedConfig config{forced, UserDefaultsSettingsSource(user)};
};

const ManagedConfigKey<bool> showDetails("ShowDetails", false);
const ManagedConfigKey<std::int64_t> retention("RetentionDays", 7);
const ManagedConfigKey<double> ratio("Ratio", 1.5);

} // namespace

TEST(ManagedConfig, ResolvesForcedThenUserThenDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> forced;
        std::optional<std::string> user;
        bool value;
        ManagedConfigOrigin origin;
    };
    // For example, forced "maybe" with user "true": "maybe" is no boolean, so the user's "true"
    // decides, and the origin is the user setting.
    const Case cases[] = {
        {"forced wins over the user", "yes", "false", true, ManagedConfigOrigin::mdm},
        {"forced without a user value", "0", std::nullopt, false, ManagedConfigOrigin::mdm},
        {"undecodable forced text falls to the user", "maybe", "true", true, ManagedConfigOrigin::userSetting},
        {"undecodable forced text falls to the default", "maybe", std::nullopt, false,
         ManagedConfigOrigin::builtInDefault},
        {"user value", std::nullopt, "1", true, ManagedConfigOrigin::userSetting},
        {"undecodable user text falls to the default", std::nullopt, "sure", false,
         ManagedConfigOrigin::builtInDefault},
        {"nothing stored", std::nullopt, std::nullopt, false, ManagedConfigOrigin::builtInDefault},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so no forced or stored value carries over to the next case.
        Fixture f;
        if (c.forced) f.forced->values["ShowDetails"] = *c.forced;
        if (c.user) f.user->setValue("ShowDetails", QString::fromStdString(*c.user));
        const auto resolved = f.config.resolve(showDetails);
        EXPECT_EQ(resolved.value, c.value) << c.name;
        EXPECT_EQ(resolved.origin, c.origin) << c.name;
        // A value counts as locked exactly when it came from the forced source.
        EXPECT_EQ(resolved.isLocked(), c.origin == ManagedConfigOrigin::mdm) << c.name;
        // Subscripting must give the same value as resolve().
        EXPECT_EQ(f.config[showDetails], c.value) << c.name;
    }
}

TEST(ManagedConfig, WithoutAForcingSourceResolvesFromUserAndDefault) {
    QTemporaryDir dir;
    auto user = std::make_shared<QSettings>(dir.filePath("user.conf"), QSettings::IniFormat);
    ManagedConfig config(std::make_shared<MDMPreferencesSource>(""), UserDefaultsSettingsSource(user));
    // With no user value stored the key's default of 7 comes back; once 14 is stored it wins.
    EXPECT_EQ(config.resolve(retention), (ResolvedValue<std::int64_t>{7, ManagedConfigOrigin::builtInDefault}));
    config.setUserValue<std::int64_t>(14, retention);
    EXPECT_EQ(config.resolve(retention), (ResolvedValue<std::int64_t>{14, ManagedConfigOrigin::userSetting}));
}

TEST(ManagedConfig, StoresUserValuesAsTextAndRemovesThem) {
    Fixture f;
    f.config.setUserValue<bool>(true, showDetails);
    f.config.setUserValue<std::int64_t>(14, retention);
    f.config.setUserValue<double>(30.0, ratio);
    EXPECT_EQ(f.user->value("ShowDetails"), QVariant(QString("true")));
    EXPECT_EQ(f.user->value("RetentionDays"), QVariant(QString("14")));
    // A double is stored with its fraction, "30.0" and not "30", and reads back as the same
    // number.
    EXPECT_EQ(f.user->value("Ratio"), QVariant(QString("30.0")));
    EXPECT_EQ(f.config.resolve(ratio), (ResolvedValue<double>{30.0, ManagedConfigOrigin::userSetting}));

    // An empty optional removes the stored key instead of storing a value.
    f.config.setUserValue<bool>(std::nullopt, showDetails);
    EXPECT_FALSE(f.user->contains("ShowDetails"));
    EXPECT_EQ(f.config.resolve(showDetails), (ResolvedValue<bool>{false, ManagedConfigOrigin::builtInDefault}));
}

TEST(ManagedConfig, EveryWriteAndRefreshSignalsAChangeEvenWhenTheAnswerStaysForced) {
    Fixture f;
    f.forced->values["ShowDetails"] = "true";
    std::vector<qint64> seen;
    QObject::connect(&f.config, &ManagedConfig::generationChanged, [&](qint64 g) { seen.push_back(g); });

    // The write is stored and signalled although the forced "true" still decides the answer.
    f.config.setUserValue<bool>(false, showDetails); // forced: the answer stays true
    EXPECT_EQ(f.config.resolve(showDetails), (ResolvedValue<bool>{true, ManagedConfigOrigin::mdm}));
    f.config.setUserValue<std::int64_t>(3, retention);
    f.config.refresh();
    // Generations count from 1: two writes and one refresh give three signals.
    EXPECT_EQ(seen, (std::vector<qint64>{1, 2, 3}));
    EXPECT_EQ(f.config.generation(), 3);

    // The stored choice applies once the profile stops forcing the key.
    f.forced->values.clear();
    EXPECT_EQ(f.config.resolve(showDetails), (ResolvedValue<bool>{false, ManagedConfigOrigin::userSetting}));
}
