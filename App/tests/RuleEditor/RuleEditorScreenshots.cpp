// Draws the rule editor for scripts/screenshots: a new rule, and an edit of
// a rule for one host and service, in the light and the dark palette.

#include <QApplication>
#include <QDir>

#include <cstdio>

#include "RuleEditor/RuleEditorTestSupport.hpp"
#include "TervanquilApp/RuleEditor/RuleEditorDialog.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"

namespace {

bool draw(tervanquil::FilterModel& model, std::optional<tervanquil::Rule> rule, const QString& path) {
    tervanquil::RuleEditorDialog editor(model, std::move(rule));
    // At the size the sheet gives itself, as the user sees it (adjustSize()
    // would size the wrapped texts for one long line).
    editor.show();
    QApplication::processEvents();
    const bool saved = editor.grab().save(path, "PNG");
    if (saved) std::printf("%s\n", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tervanquil::Appearance::apply(true, false);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    QDir().mkpath(out.path());

    tervanquil::Rule rule;
    rule.id = tervanquil::UUID::random();
    rule.verdict = tervanquil::Verdict::deny;
    rule.app = tervanquil::AppMatch::path("/usr/bin/curl");
    rule.destination = tervanquil::DestinationMatch::domain("trackmetrics.example");
    rule.port = 443;
    rule.note = "No trackers";

    tervanquil::testing::RecordingModel recording;
    bool ok = draw(recording.model, std::nullopt, out.filePath("rule-editor-new.png"));
    ok = draw(recording.model, rule, out.filePath("rule-editor-light.png")) && ok;
    tervanquil::Appearance::apply(false, true);
    ok = draw(recording.model, rule, out.filePath("rule-editor-dark.png")) && ok;
    return ok ? 0 : 1;
}
