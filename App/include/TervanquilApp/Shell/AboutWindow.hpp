#pragma once

#include "AppShellKit/AboutInfo.hpp"

class QWidget;

namespace tervanquil {

class FilterModel;

// What the About window shows, built anew each time it opens: the
// application, the network filter's state, and the libraries this program
// links with their licences.
appshell::AboutInfo aboutInfo(const FilterModel& model);

// The "about" window's content.
QWidget* makeAboutWindow(const FilterModel& model);

} // namespace tervanquil
