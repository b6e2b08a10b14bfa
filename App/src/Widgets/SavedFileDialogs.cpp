/*
 * Reports a failed save in a blocking warning box whose title and main text are both the message.
 * It can also open the folder that holds a saved file in the desktop's file manager.
 */
#include "TervanquilApp/Widgets/SavedFileDialogs.hpp"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

namespace tervanquil {

void showSaveFailure(QWidget* parent, const QString& message, const QString& detail) {
    QMessageBox box(QMessageBox::Warning, message, message, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(detail);
    box.exec();
}

void showContainingFolder(const QString& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace tervanquil
