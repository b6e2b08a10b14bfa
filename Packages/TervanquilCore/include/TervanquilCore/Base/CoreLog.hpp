#pragma once

#include <OrvCore/Log.hpp>

// The core package's logger. No operation of the package writes through it
// (the program that owns the process decides what to log); it is there for
// the package's code.
namespace tervanquil::TervanquilCore {

// Category "core", made once and shared.
const orv::CategoryLogger& log();

} // namespace tervanquil::TervanquilCore
