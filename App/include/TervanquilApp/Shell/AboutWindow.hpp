#pragma once

#include "AppShellKit/AboutInfo.hpp"

#include <vector>

class QWidget;

namespace tervanquil {

class FilterModel;

// What the About window shows: the application, the network filter's state,
// and the libraries this program links with their licences.
appshell::AboutInfo aboutInfo(const FilterModel& model);
// The Components rows alone: the network filter's state now.
std::vector<appshell::AboutInfo::Component> aboutComponents(const FilterModel& model);

// The "about" window's content; its filter row follows the model while open.
QWidget* makeAboutWindow(const FilterModel& model);

} // namespace tervanquil
