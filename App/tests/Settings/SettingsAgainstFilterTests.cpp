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
#include <QComboBox>
#include <QSpinBox>
#include <QTemporaryDir>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Settings/PushSettings.hpp"
#include "TervanquilApp/Settings/SettingsView.hpp"

namespace tervanquil {
namespace {

using testing::processUntil;

using namespace std::chrono_literals;

// One policy: what an administrator set from the command line is what the
// window shows and what every later connection keeps, even of an
// application that stored other values; a change the user makes in the
// window goes with the filter's value of the other control. A start mode the
// organisation forces is still sent at each connection.
TEST(SettingsAgainstFilter, ThePolicySetFromTheCommandLineIsShownAndKeptByEveryConnection) {
    platformkit::testing::TempDir directory;
    std::filesystem::create_directories(directory.path() / "sockets");
    const auto flows = directory.path() / "flows.jsonl";
    std::ofstream(flows) << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
                         << "\n";
    testing::RunningFilter filter(directory.path(), flows);
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    QTemporaryDir settingsDir;
    auto user = std::make_shared<QSettings>(settingsDir.filePath("user.conf"), QSettings::IniFormat);
    user->setValue("PromptTimeoutSeconds", "30.0");
    user->setValue("PromptFallback", "deny");
    auto forced = std::make_shared<managedconfig::StaticConfigSource>();
    forced->values["StartMode"] = "block";
    managedconfig::ManagedConfig config(forced, managedconfig::UserDefaultsSettingsSource(user));

    testing::ConnectionThread connection;
    const FilterClient::Options where{directory.path() / "sockets", true};
    // `--cli policy 40 allow`
    auto administrator = std::make_unique<FilterClient>(connection.executor(), nullptr, where);
    asio::co_spawn(connection.executor(), administrator->setPolicy(PromptPolicy(40, Verdict::allow)), asio::use_future)
        .get();

    auto client = std::make_unique<FilterClient>(connection.executor(), nullptr, where);
    // However the test ends: the filter goes first, so that the calls under
    // way fail and the connection's thread can end.
    struct Ending {
        testing::RunningFilter& filter;
        testing::ConnectionThread& connection;
        ~Ending() {
            filter.stop();
            connection.finish();
        }
    } ending{filter, connection};
    {
        FilterModel::Options options;
        options.intervals = {50ms, 20ms, 10s, 5};
        FilterModel model(*client, connection.executor(), options);
        model.onConnected = [&] { pushSettings(config, model); };
        SettingsView view(config, model);
        view.show();
        model.start();
        auto* timeout = view.findChild<QSpinBox*>("promptTimeout");
        auto* fallback = view.findChild<QComboBox*>("promptFallback");
        ASSERT_TRUE(processUntil([&] {
            return model.status() && model.status()->mode == FilterMode::blockEverything() &&
                   timeout->value() == 40 && fallback->currentText() == "Allow the connection";
        })) << filter.log();

        fallback->setCurrentIndex(fallback->findData(int(Verdict::deny)));
        ASSERT_TRUE(processUntil([&] {
            return model.status() && model.status()->policy == PromptPolicy(40, Verdict::deny);
        })) << (model.status() ? model.status()->policy.timeout : -1.0);
        EXPECT_EQ(timeout->value(), 40);
        EXPECT_FALSE(model.lastError()) << model.lastError()->toStdString();
    }
    {
        // Another connection, of an application whose stored time-out is
        // another: the filter keeps its own.
        user->setValue("PromptTimeoutSeconds", "10.0");
        config.refresh();
        FilterModel::Options options;
        options.intervals = {50ms, 20ms, 10s, 5};
        FilterModel model(*client, connection.executor(), options);
        int connected = 0;
        model.onConnected = [&] {
            ++connected;
            pushSettings(config, model);
        };
        model.start();
        ASSERT_TRUE(processUntil([&] { return connected == 1 && model.status(); })) << filter.log();
        EXPECT_EQ(model.status()->policy, PromptPolicy(40, Verdict::deny));
        filter.stop();
        ASSERT_TRUE(processUntil([&] { return !model.reachable(); }));
    }
}

} // namespace
} // namespace tervanquil
