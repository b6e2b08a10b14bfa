#pragma once

#include <cstdint>
#include <string_view>

#include <QString>

#include "TervanquilCore/Model/Flow.hpp"
#include "TervanquilCore/Model/Verdict.hpp"

// The texts of the prompt views. A program chooses its own name and a peer
// its host name, so every value is shown literally: no markup, and no
// control or direction-changing character that could break a line or turn
// the text around to read as another program.
namespace tervanquil::PromptTexts {

// The text as every view shows outside text (literalText): control, format
// and separator characters written as escapes.
QString literal(std::string_view text);

// "<name> wants to connect to <host, else address, else unknown>".
QString title(const Flow& flow);
// "→ " and the host, else the address, else "unknown"; ":" and the port when
// there is one.
QString rowDestination(const Destination& destination);
// Transport, "port N", the address when a host is named too, "N more
// waiting" when others wait; joined by " · ".
QString connectionLine(const Flow& flow, int waiting);
// The bundle identifier, else the signing identifier, else "unsigned".
QString identifier(const ProcessIdentity& process);
// "Distribution package" for a package-owned program, else the team
// identifier, else "none".
QString developer(const ProcessIdentity& process);

// That the filter decided "<name>" to "<host, else address, else unknown>"
// before the user's answer reached it, and the answer was not used.
QString alreadyDecided(const Flow& flow);

// "12 s".
QString rowCountdown(std::int64_t seconds);
// "Denied in 12 s" or "Allowed in 12 s", by what happens without an answer.
QString countdown(Verdict fallback, std::int64_t seconds);

} // namespace tervanquil::PromptTexts
