// The prompt end to end: the real tervanquil-filter in ask mode intercepts a
// client's TCP connect inside namespaces of the test's own, and the
// application's chain (filter client with the prompt responder, filter model,
// prompt centre and its panel) asks; the test clicks the panel's buttons.
// Needs root; skipped with the reason otherwise.

#include <atomic>
#include <thread>

#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include "../../../Filter/tests/Daemon/DaemonHarness.hpp"
#include "Prompt/PromptFixture.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Prompt/PromptPanel.hpp"
#include "TervanquilApp/Prompt/PromptResponder.hpp"
#include "TervanquilApp/Prompt/PromptViews.hpp"

namespace tervanquil::prompttest {
namespace {

using namespace std::chrono_literals;
using daemontest::Child;
using daemontest::NamespacePair;

constexpr const char* serverName = "web.svc.tvq.test";

// The application's responder, counting the withdrawals that reach it from
// the filter connection (on that connection's thread, before the GUI thread
// hears of them).
class CountingResponder final : public AppXPCProtocol {
public:
    explicit CountingResponder(std::shared_ptr<PromptResponder> responder) : responder_(std::move(responder)) {}
    void ask(std::string request, std::function<void(std::string)> reply) override {
        responder_->ask(std::move(request), std::move(reply));
    }
    void blocked(std::string notice) override { responder_->blocked(std::move(notice)); }
    void askWithdrawable(Question question) override {
        auto forward = std::move(question.whenWithdrawn);
        question.whenWithdrawn = [forward, count = withdrawals](std::function<void(bool)> handler) {
            forward([handler = std::move(handler), count](bool answered) {
                handler(answered);
                ++*count;
            });
        };
        responder_->askWithdrawable(std::move(question));
    }

    const std::shared_ptr<std::atomic<int>> withdrawals = std::make_shared<std::atomic<int>>(0);

private:
    std::shared_ptr<PromptResponder> responder_;
};

class PromptAgainstDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (daemontest::probeExecutable().empty() || daemontest::serverExecutable().empty())
            GTEST_SKIP() << "Skipped: the test programs are not built";
        if (daemontest::filterExecutable().empty()) GTEST_SKIP() << "Skipped: tervanquil-filter is not built";
        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
        server = std::make_unique<Child>(
            pair->server().name(),
            std::vector<std::string>{daemontest::serverExecutable().string(), "--port", "7501", "--port", "7502",
                                     "--port", "7503", "--name",
                                     std::string(serverName) + "=" + NamespacePair::serverAddress4},
            scratch.path / "server.log");
        ASSERT_TRUE(server->waitForOutput("ready", 10s)) << server->output();
        daemon = daemontest::Daemon::start(*pair, scratch.path, whyNot);
        ASSERT_TRUE(daemon) << whyNot;

        // The application as the start-up makes it: centre, responder, client,
        // model with prompts enabled. Its registration comes after the
        // harness's own and so is the one the filter asks.
        center = std::make_unique<PromptCenter>(io.executor(), orv::systemTime(), nullptr);
        FilterClient::Options options;
        options.devMode = true;
        for (const auto& variable : daemon->environment())
            if (variable.starts_with("TERVANQUIL_SOCKET_DIR=")) options.socketDirectory = variable.substr(22);
        responder = std::make_shared<CountingResponder>(std::make_shared<PromptResponder>(*center));
        client = std::make_unique<FilterClient>(io.executor(), responder, options);
        model = std::make_unique<FilterModel>(*client, io.executor(),
                                              FilterModel::Options{false, false, {100ms, 50ms, 10s, 5}});
        model->setPromptsEnabled(true);
        model->start();
        ASSERT_TRUE(processUntil([&] { return model->reachable(); }, 20s));
        // Registered once the filter says an application is there.
        ASSERT_TRUE(processUntil([&] { return model->status() && model->status()->appConnected; }, 20s));

        daemon->call(daemon->client().setMode(FilterMode::ask()));
        daemon->call(daemon->client().setPolicy(PromptPolicy(30, Verdict::deny)));
        // The client's name lookup passes without a question.
        Rule dns;
        dns.id = UUID::random();
        dns.port = 53;
        dns.transport = Transport::udp();
        daemon->call(daemon->client().addRule(dns));
    }

    void TearDown() override {
        if (HasFailure() && daemon) std::cerr << "daemon output:\n" << daemon->process().output();
        // A poll under way refers to the client: the connection's thread ends
        // before the client goes.
        model.reset();
        io.stop();
        client.reset();
        center.reset();
        settleEvents();
        daemon.reset();
        server.reset();
        pair.reset();
    }

    std::unique_ptr<Child> connect(int port) {
        return std::make_unique<Child>(
            pair->client().name(),
            std::vector<std::string>{daemontest::probeExecutable().string(), "tcp", serverName, std::to_string(port),
                                     "--dns", NamespacePair::serverAddress4, "--wait", "20"},
            scratch.path / ("probe-" + std::to_string(probes++) + ".log"));
    }

    static std::string finish(Child& child) {
        child.wait(25s);
        return daemontest::probeOutcome(child.output());
    }

    // Waits for the panel to show a question about `port`.
    PromptDetail* asked(int port) {
        const bool shown = processUntil(
            [&] {
                const auto* selected = center->selected();
                return selected && selected->request.flow.destination.port == port && center->panel() &&
                       center->panel()->content().detail();
            },
            15s);
        return shown ? center->panel()->content().detail() : nullptr;
    }

    void click(QWidget& within, const char* button) {
        QTest::mouseClick(within.findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    }

    daemontest::ScratchDirectory scratch;
    std::unique_ptr<NamespacePair> pair;
    std::unique_ptr<Child> server;
    std::unique_ptr<daemontest::Daemon> daemon;
    AsioThread io;
    std::unique_ptr<PromptCenter> center;
    std::shared_ptr<CountingResponder> responder;
    std::unique_ptr<FilterClient> client;
    std::unique_ptr<FilterModel> model;
    int probes = 0;
};

TEST_F(PromptAgainstDaemon, AllowAlwaysLetsTheConnectThroughAndTheHostIsNotAskedAgain) {
    auto held = connect(7501);
    PromptDetail* detail = asked(7501);
    ASSERT_NE(detail, nullptr) << "the panel shows the question";
    EXPECT_TRUE(held->running()) << "the connect waits for the answer";
    EXPECT_EQ(center->selected()->request.flow.destination.host, std::optional<std::string>(serverName));

    auto* scope = detail->findChild<QComboBox*>(QStringLiteral("scopePicker"));
    scope->setCurrentIndex(scope->findData(static_cast<int>(PromptAnswer::Scope::host)));
    click(*detail, "allowButton");
    EXPECT_EQ(finish(*held), "connected") << held->output();

    // Another port of the same host: the filter's new rule decides it.
    auto again = connect(7502);
    EXPECT_EQ(finish(*again), "connected") << again->output();
    settleEvents();
    EXPECT_TRUE(center->queue().empty()) << "not asked again";
}

TEST_F(PromptAgainstDaemon, DenyRefusesTheClient) {
    auto held = connect(7503);
    PromptDetail* detail = asked(7503);
    ASSERT_NE(detail, nullptr);
    click(*detail, "denyButton");
    EXPECT_EQ(finish(*held), "refused") << held->output();
}

TEST_F(PromptAgainstDaemon, WithoutAClickTheFallbackAppliesAfterTheTimeOut) {
    daemon->call(daemon->client().setPolicy(PromptPolicy(2, Verdict::deny)));
    auto held = connect(7503);
    ASSERT_NE(asked(7503), nullptr);
    EXPECT_EQ(PromptCenter::boundedTimeout(center->selected()->request.timeout), 2);
    // The filter's own time-out and the application's end the question alike.
    EXPECT_EQ(finish(*held), "refused") << held->output();
    EXPECT_TRUE(processUntil([&] { return center->queue().empty(); }, 10s)) << "the panel's question ends too";
}

TEST_F(PromptAgainstDaemon, BlockingEverythingWithdrawsTheOpenQuestionsAndALateAnswerIsToldNotLost) {
    std::vector<std::unique_ptr<Child>> held;
    for (const int port : {7501, 7502, 7503}) held.push_back(connect(port));
    ASSERT_TRUE(processUntil([&] { return center->queue().size() == 3; }, 20s)) << "three questions in the panel";
    PromptDetail* detail = center->panel()->content().detail();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(daemon->call(daemon->client().status()).flowsPending, 3);
    const auto rulesBefore = daemon->call(daemon->client().rules()).size();

    // The mode decides every waiting flow. The test's thread is the
    // application's GUI thread: until it turns the event loop, the panel
    // still shows the questions the filter has withdrawn, as it would to a
    // user who clicks just then.
    daemon->call(daemon->client().setMode(FilterMode::blockEverything()));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (*responder->withdrawals < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(*responder->withdrawals, 3) << "each question was withdrawn";
    for (auto& probe : held) EXPECT_EQ(finish(*probe), "refused") << probe->output();
    EXPECT_EQ(daemon->call(daemon->client().status()).flowsPending, 0);

    // Allow, remembered: the answer comes too late and the user is told.
    ASSERT_EQ(center->queue().size(), 3u);
    const std::string app = center->selected()->request.flow.process.displayName();
    click(*detail, "allowButton");
    EXPECT_TRUE(center->note().startsWith(QStringLiteral("Already decided: ") + QString::fromStdString(app)))
        << center->note().toStdString();

    // The rest leave the panel unanswered; the note stays until dismissed.
    EXPECT_TRUE(processUntil([&] { return center->queue().empty(); }, 10s)) << "the panel empties";
    EXPECT_TRUE(center->panel()->isVisible());
    click(*center->panel()->findChild<QWidget*>(QStringLiteral("promptContent")), "dismissNoteButton");
    EXPECT_FALSE(center->panel()->isVisible());
    EXPECT_EQ(daemon->call(daemon->client().rules()).size(), rulesBefore) << "the late answer made no rule";
}

} // namespace
} // namespace tervanquil::prompttest
