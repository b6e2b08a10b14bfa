// Draws the rule editor for scripts/screenshots: a new rule, and an edit of
// a rule for one host and service, in the light and the dark palette.

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyleFactory>

#include <cstdio>

#include "RuleEditor/RuleEditorTestSupport.hpp"
#include "TervanquilApp/RuleEditor/RuleEditorDialog.hpp"

namespace {

QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(45, 45, 48));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(30, 30, 32));
    palette.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(60, 60, 64));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    return palette;
}

bool draw(tervanquil::FilterModel& model, std::optional<tervanquil::Rule> rule, const QString& path) {
    tervanquil::RuleEditorDialog editor(model, std::move(rule));
    editor.show();
    QApplication::processEvents();
    editor.adjustSize();
    QApplication::processEvents();
    const bool saved = editor.grab().save(path, "PNG");
    if (saved) std::printf("%s\n", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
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
    QApplication::setPalette(darkPalette());
    ok = draw(recording.model, rule, out.filePath("rule-editor-dark.png")) && ok;
    return ok ? 0 : 1;
}
