/*
 * Reads and writes rule files for the rules section. Export narrows the list with
 * RuleSet::exportable, asks the Dialogs object for a path and format, serialises with RuleSet and
 * writes the file atomically, then reveals it. Import asks for a path, reads the file whole (at
 * most 16 MiB) and parses it. It counts the parsed rules already in the FilterModel, then hands
 * them to addMissing, whose callback reports the result. Every question and message goes through
 * the Dialogs object passed in, and any exception becomes a message built by describe.
 */
#include "TervanquilApp/Rules/RuleFiles.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <QPointer>
#include <QWidget>

#include "OrvCore/FileIO.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "TervanquilApp/FilterModel/PollCadence.hpp"

namespace tervanquil::RuleFiles {

namespace {

// Rule sets are small; anything larger is not one, and is not read whole.
constexpr std::uintmax_t largestRuleFile = 16 * 1024 * 1024;

// Profiles get exportName as their name, and only JSON carries the current date.
std::string content(const std::vector<Rule>& rules, Format format) {
    switch (format) {
    case Format::csv: return RuleSet::csv(rules);
    case Format::json: return RuleSet::json(rules, currentDate());
    case Format::profile: return RuleSet::profile(rules, exportName);
    }
    return {};
}

// The whole file, or a failure with its system's description and code.
std::string readRuleFile(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code form of file_size does not throw, so a missing or unreadable file becomes a
    // system_error below. That keeps its code for describe.
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw std::system_error(error, "The file could not be read");
    // The size is checked before anything is read. This one is a runtime_error, so describe shows
    // only its text, without a code.
    if (size > largestRuleFile) throw std::runtime_error("The file is too large to be a rule set.");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "The file could not be read");
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Only bad() is checked after reading to the end, so a read failure is reported with EIO.
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), "The file could not be read");
    return bytes;
}

// A system_error gets its category name and numeric code appended, e.g. "… (generic error N)" for
// a generic-category error with value N. Any other exception shows just its what().
QString describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return QString::fromStdString(std::string(system->what()) + " (" + system->code().category().name() +
                                      " error " + std::to_string(system->code().value()) + ")");
    }
    return QString::fromStdString(error.what());
}

} // namespace

// Differs from fileExtension only for profiles ("profile" against "mobileconfig"). An out-of-range
// value falls back to csv in both.
const char* rawValue(Format format) {
    switch (format) {
    case Format::csv: return "csv";
    case Format::json: return "json";
    case Format::profile: return "profile";
    }
    return "csv";
}

const char* fileExtension(Format format) {
    switch (format) {
    case Format::csv: return "csv";
    case Format::json: return "json";
    case Format::profile: return "mobileconfig";
    }
    return "csv";
}

QString label(Format format) {
    switch (format) {
    case Format::csv: return QStringLiteral("CSV (spreadsheet)");
    case Format::json: return QStringLiteral("JSON");
    case Format::profile: return QStringLiteral("Configuration profile for device management (.mobileconfig)");
    }
    return {};
}

// replace_extension swaps only the last extension or adds one: "rules" or "rules.txt" with json
// gives "rules.json", and "a.tar.gz" with csv gives "a.tar.csv".
std::filesystem::path fileNameFor(const std::filesystem::path& chosen, Format format) {
    std::filesystem::path path = chosen;
    path.replace_extension(fileExtension(format));
    return path;
}

QString countText(int count) {
    return QString::number(count) +
           QStringLiteral(" rules. Managed and temporary rules are left out. The same names are used in all three, so "
                          "a CSV can be pasted into a profile.");
}

QString importSummary(int added, int alreadyThere, const std::vector<std::string>& unreadable) {
    // The same words for every count, one included.
    QString text = QString::number(added) + QStringLiteral(" rules added");
    if (alreadyThere > 0) text += QStringLiteral(", %1 were already there").arg(alreadyThere);
    if (!unreadable.empty()) {
        text += QStringLiteral(", %1 could not be read (%2)")
                    .arg(unreadable.size())
                    .arg(QString::fromStdString(unreadable.front()));
    }
    return text + QLatin1Char('.');
}

void exportRules(QWidget* parent, const std::vector<Rule>& rules, Dialogs& dialogs) {
    const std::vector<Rule> exportable = RuleSet::exportable(rules);
    if (exportable.empty()) {
        dialogs.inform(parent, QStringLiteral("Nothing to export"),
                       QStringLiteral("There are no rules that can be saved (managed and temporary rules are not exported)."));
        return;
    }
    const auto choice = dialogs.chooseExportFile(parent, static_cast<int>(exportable.size()));
    // A cancelled dialog or an empty path writes nothing and shows no message.
    if (!choice || choice->path.empty()) return;
    // Written under exactly the name the dialog confirmed.
    try {
        orv::writeFileAtomically(choice->path, content(exportable, choice->format), 0644, 0755);
    } catch (const std::exception& error) {
        // A failed write returns here, so reveal runs only for a file that was written.
        dialogs.inform(parent, QStringLiteral("The export failed"), describe(error));
        return;
    }
    dialogs.reveal(choice->path);
}

void importRules(QWidget* parent, FilterModel& model, std::shared_ptr<Dialogs> dialogs) {
    const auto path = dialogs->chooseImportFile(parent);
    if (!path || path->empty()) return;
    RuleSet::ImportResult result;
    try {
        result = RuleSet::parse(readRuleFile(*path));
    } catch (const std::exception& error) {
        dialogs->inform(parent, QStringLiteral("Nothing imported"), describe(error));
        return;
    }
    // Taken from the list as it is now: a refresh arriving later changes
    // nothing in the summary.
    const int missing = static_cast<int>(rulesMissingFrom(model.rules(), result.rules).size());
    const int alreadyThere = static_cast<int>(result.rules.size()) - missing;
    // The dialogs shared_ptr is copied into the callback so it lives until the callback runs. The
    // QPointer turns null if the window is destroyed first, and the message then has no parent.
    QPointer<QWidget> window(parent);
    model.addMissing(result.rules, [window, dialogs, alreadyThere, missing,
                                    unreadable = std::move(result.skipped)](FilterModel::AddOutcome outcome) {
        QString summary = importSummary(outcome.added, alreadyThere, unreadable);
        if (outcome.unsaved) summary += QLatin1Char(' ') + *outcome.unsaved;
        if (!outcome.failure) {
            dialogs->inform(window, QStringLiteral("Import finished"), summary);
            return;
        }
        // Continuing the example: 2 added before a failure gives "…the other 4: <reason>" under
        // "Import incomplete"; 0 added gives "Import refused".
        summary += QStringLiteral(" The filter did not take the other %1: %2").arg(missing - outcome.added).arg(*outcome.failure);
        dialogs->inform(window, outcome.added == 0 ? QStringLiteral("Import refused") : QStringLiteral("Import incomplete"),
                        summary);
    });
}

} // namespace tervanquil::RuleFiles
