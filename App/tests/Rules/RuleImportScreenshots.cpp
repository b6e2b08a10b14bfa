// Draws the summary of a rule-file import for scripts/screenshots, in the
// light and the dark palette: the real message the Rules section shows once
// the filter (a fake one here) has taken the rules, for a file with rules
// that are new, one that was already there and a row that could not be read.

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>
#include <fstream>
#include <string>

#include "Rules/RulesTestSupport.hpp"
#include "TervanquilApp/Rules/RuleFileDialogs.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"

namespace {

using namespace tervanquil;

// The application's own messages, with the file chosen beforehand.
class ChosenFile : public RuleFiles::SystemDialogs {
public:
    explicit ChosenFile(std::filesystem::path file) : file_(std::move(file)) {}
    std::optional<std::filesystem::path> chooseImportFile(QWidget*) override { return file_; }

private:
    std::filesystem::path file_;
};

// Runs the import into a filter that holds `present`, and draws the message.
bool draw(const std::filesystem::path& file, const Rule& present, const QString& path) {
    tervanquil::testing::RuleKeepingFilter filter;
    asio::io_context io;
    FilterModel model(filter, io.get_executor(), FilterModel::Options{false, false, {}});
    const auto turn = [&] {
        io.poll();
        io.restart();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    filter.rulesValue = {present};
    model.refresh(true);
    for (int i = 0; i < 2000 && model.rules().empty(); ++i) turn();

    // The message is a sheet of the window the import was started from.
    QWidget window;
    window.resize(760, 480);
    window.show();
    RuleFiles::importRules(&window, model, std::make_shared<ChosenFile>(file));
    QMessageBox* summary = nullptr;
    for (int i = 0; i < 2000 && !summary; ++i) {
        turn();
        summary = window.findChild<QMessageBox*>();
    }
    if (!summary) {
        std::fprintf(stderr, "no import summary was shown\n");
        return false;
    }
    for (int i = 0; i < 20; ++i) turn();
    const bool saved = summary->grab().save(path, "PNG");
    if (saved) std::printf("%s\n", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    QDir().mkpath(out.path());

    const Rule present = tervanquil::testing::makeRule(RuleOrigin::user, Verdict::allow, AppMatch::path("/usr/bin/curl"));
    Rule mail = tervanquil::testing::makeRule(RuleOrigin::user, Verdict::allow, AppMatch::path("/usr/bin/thunderbird"), "Mail");
    mail.destination = DestinationMatch::domain("mail.example");
    Rule tracker = tervanquil::testing::makeRule(RuleOrigin::user, Verdict::deny, AppMatch::any(), "No trackers");
    tracker.destination = DestinationMatch::domain("trackmetrics.example");
    Rule updates = tervanquil::testing::makeRule(RuleOrigin::user, Verdict::allow, AppMatch::path("/usr/bin/apt"));
    updates.port = 443;
    QTemporaryDir scratch;
    const std::filesystem::path file = scratch.filePath(QStringLiteral("rules.csv")).toStdString();
    std::ofstream(file, std::ios::binary) << RuleSet::csv({present, mail, tracker, updates})
                                          << "Maybe,any,,,anything,,,,,,,,\r\n";

    Appearance::apply(true, false);
    bool ok = draw(file, present, out.filePath(QStringLiteral("rule-import-light.png")));
    Appearance::apply(false, true);
    ok = draw(file, present, out.filePath(QStringLiteral("rule-import-dark.png"))) && ok;
    return ok ? 0 : 1;
}
