#pragma once

#include <QFileDialog>

#include "TervanquilApp/Rules/RuleFiles.hpp"

namespace tervanquil::RuleFiles {

// The save dialog of an export. The chosen format settles the file's
// extension before the dialog asks about replacing an existing file, so the
// question is always about the name that is then written.
class ExportDialog : public QFileDialog {
    Q_OBJECT
public:
    ExportDialog(QWidget* parent, int count);
    Format format() const;
    // Once accepted: the file to write, with the format's extension, or
    // nothing when the user would not replace an existing file of that name.
    std::optional<Dialogs::SaveChoice> choice();

public Q_SLOTS:
    void accept() override;

private:
    // Gives the selected name the format's extension; true when it changed.
    bool settleName();
};

class SystemDialogs : public Dialogs {
public:
    std::optional<SaveChoice> chooseExportFile(QWidget* parent, int count) override;
    std::optional<std::filesystem::path> chooseImportFile(QWidget* parent) override;
    void inform(QWidget* parent, const QString& message, const QString& informative) override;
    void reveal(const std::filesystem::path& file) override;
};

} // namespace tervanquil::RuleFiles
