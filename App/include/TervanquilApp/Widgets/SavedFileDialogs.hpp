#pragma once

#include <QString>

class QWidget;

namespace tervanquil {

// What the connection export and the report show the user about a file they
// saved, through the system's own dialogs.

// A warning that the file could not be written, with the reason below it.
void showSaveFailure(QWidget* parent, const QString& message, const QString& detail);

// Opens the folder that holds `path` in the file manager.
void showContainingFolder(const QString& path);

} // namespace tervanquil
