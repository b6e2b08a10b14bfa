// The settings pushed at connection reach the real filter daemon in
// development mode, as the start-up wires them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Settings/PushSettings.hpp"

namespace tervanquil {
namespace {

using testing::processUntil;

using namespace std::chrono_literals;

TEST(SettingsAgainstFilter, TheFilterAppliesThePushedPolicyAndAForcedStartMode) {
    platformkit::testing::TempDir directory;
    std::filesystem::create_directories(directory.path() / "sockets");
    const auto flows = directory.path() / "flows.jsonl";
    std::ofstream(flows) << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
                         << "\n";
    testing::RunningFilter filter(directory.path(), flows);
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    QTemporaryDir settingsDir;
    auto user = std::make_shared<QSettings>(settingsDir.filePath("user.conf"), QSettings::IniFormat);
    user->setValue("PromptTimeoutSeconds", "45.0");
    user->setValue("PromptFallback", "allow");
    user->setValue("HistoryRetentionDays", "0");
    auto forced = std::make_shared<managedconfig::StaticConfigSource>();
    forced->values["StartMode"] = "block";
    managedconfig::ManagedConfig config(forced, managedconfig::UserDefaultsSettingsSource(user));

    testing::ConnectionThread connection;
    auto client = std::make_unique<FilterClient>(connection.executor(), nullptr,
                                                 FilterClient::Options{directory.path() / "sockets", true});
    {
        FilterModel::Options options;
        options.intervals = {50ms, 20ms, 10s, 5};
        FilterModel model(*client, connection.executor(), options);
        int connected = 0;
        model.onConnected = [&] {
            ++connected;
            pushSettings(config, model);
        };
        model.start();
        ASSERT_TRUE(processUntil([&] {
            return model.status() && model.status()->policy == PromptPolicy(45, Verdict::allow) &&
                   model.status()->mode == FilterMode::blockEverything();
        })) << filter.log();
        EXPECT_EQ(connected, 1);
        EXPECT_FALSE(model.lastError()) << model.lastError()->toStdString();
        filter.stop();
        ASSERT_TRUE(processUntil([&] { return !model.reachable(); }));
    }
    connection.finish();
    client.reset();
}

} // namespace
} // namespace tervanquil
