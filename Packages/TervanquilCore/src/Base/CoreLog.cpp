/*
 * Hands out the one "core" category logger, built on the first call and shared thereafter.
 */
#include "TervanquilCore/Base/CoreLog.hpp"

namespace tervanquil::TervanquilCore {

const orv::CategoryLogger& log() {
    static const orv::CategoryLogger logger{"core"};
    return logger;
}

} // namespace tervanquil::TervanquilCore
