#pragma once

#include <string_view>

#include <QString>

#include "TervanquilCore/Base/LiteralText.hpp"

namespace tervanquil {

// Outside text (a program's name or path, a host name, a certificate name)
// as every view shows it: hidden characters written as escapes, so that it
// cannot break a line or turn around to read as another name.
inline QString shownText(std::string_view text) { return QString::fromStdString(literalText(text)); }

} // namespace tervanquil
