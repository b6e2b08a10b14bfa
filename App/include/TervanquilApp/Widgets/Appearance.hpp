#pragma once

#include <QPalette>

namespace tervanquil::Appearance {

// Fusion's palettes for --light and --dark: the same whatever the desktop's
// theme, so screenshots and tests look the same everywhere.
QPalette light();
QPalette dark();

// Puts the whole application in the Fusion style with that palette; with
// neither flag the desktop's own style stays. Dark wins over light.
void apply(bool light, bool dark);

} // namespace tervanquil::Appearance
