#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "TervanquilCore/Model/Rule.hpp"

class QWidget;

namespace tervanquil {

class FilterModel;

// The dialogue around rule-set files: exporting rules to CSV, JSON or a
// configuration profile, and importing such a file into the user's rules.
// The formats themselves are RuleSet's; this owns the dialogs, the file name
// and the messages.
namespace RuleFiles {

enum class Format { csv, json, profile };

inline constexpr Format allFormats[] = {Format::csv, Format::json, Format::profile};

// "csv", "json", "profile".
const char* rawValue(Format format);
// "csv", "json", "mobileconfig".
const char* fileExtension(Format format);
// As the format choice offers it.
QString label(Format format);

// The display name of exported profiles and the proposed file name.
inline constexpr const char* exportName = "Tervanquil rules";

// The chosen path with its last extension, whatever it was, replaced by the
// format's: "rules.txt" becomes "rules.json", "rules-1.2" becomes
// "rules-1.json".
std::filesystem::path fileNameFor(const std::filesystem::path& chosen, Format format);

// "3 rules. Managed and temporary rules are left out. ..." under the format choice.
QString countText(int count);

// "2 rules added, 1 were already there, 1 could not be read (row 3: ...)."
QString importSummary(int added, int alreadyThere, const std::vector<std::string>& unreadable);

// The dialogs an export or import needs, so tests need none.
class Dialogs {
public:
    struct SaveChoice {
        // The final name, with the chosen format's extension, as the user
        // confirmed it (the dialog asked before replacing a file of that name).
        std::filesystem::path path;
        Format format = Format::csv;
    };

    virtual ~Dialogs() = default;
    // "Export Rules", proposing exportName, with the format choice (CSV
    // first) and countText(count). Nothing when cancelled.
    virtual std::optional<SaveChoice> chooseExportFile(QWidget* parent, int count) = 0;
    // "Import Rules", one file. Nothing when cancelled.
    virtual std::optional<std::filesystem::path> chooseImportFile(QWidget* parent) = 0;
    // A message with one default button.
    virtual void inform(QWidget* parent, const QString& message, const QString& informative) = 0;
    // Shows the written file in the file manager.
    virtual void reveal(const std::filesystem::path& file) = 0;
};

// The dialogs of the running application: a QFileDialog whose format choice
// settles the file's extension before the dialog's own overwrite question,
// a QMessageBox, and the file manager over the desktop bus.
std::shared_ptr<Dialogs> systemDialogs();

// Writes the exportable ones of `rules` where the user chooses.
void exportRules(QWidget* parent, const std::vector<Rule>& rules, Dialogs& dialogs);

// Reads a file the user chooses and adds the rules it holds that the model
// lacks. The summary is shown once the filter has answered, with what it
// accepted; a refusal is told as such.
void importRules(QWidget* parent, FilterModel& model, std::shared_ptr<Dialogs> dialogs);

} // namespace RuleFiles

} // namespace tervanquil
