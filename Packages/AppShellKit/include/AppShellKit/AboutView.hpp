#pragma once

#include "AppShellKit/AboutInfo.hpp"

#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace appshell {

// The dynamic property of the application object that carries its build
// number; the version is QCoreApplication::applicationVersion().
inline constexpr char applicationBuildProperty[] = "applicationBuild";

// The About panel, 480 wide: icon, name, version line, description, the
// Components box and the Built-with section (its credits in a list that
// scrolls) when they have anything to show, and Close, which closes the
// top-level window whose object name is `windowID`. Return presses Close.
class AboutView : public QWidget {
    Q_OBJECT

public:
    AboutView(AboutInfo info, QString windowID, QWidget* parent = nullptr);

    const AboutInfo& info() const { return info_; }
    const QString& windowID() const { return windowID_; }

    // New status rows for the Components box, for a panel that follows what
    // it shows; a panel made without components keeps showing none.
    void setComponents(std::vector<AboutInfo::Component> components);

    // "Version 1.2 (build 42)", with "–" for what the application does not set.
    static QString versionLine();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void dismiss();
    void fillComponentRows();

    AboutInfo info_;
    QString windowID_;
    QPushButton* closeButton_ = nullptr;
    QVBoxLayout* componentRows_ = nullptr;
};

} // namespace appshell
