#pragma once

#include "Filter/FlowSource.hpp"
#include "Filter/ProcessInspector.hpp"

#include <TervanquilCore/Model/Flow.hpp>

namespace tervanquil {

// 6 is TCP, 17 is UDP, any other number n is other(n).
Transport transportOf(int protocol);

// The Flow that rules decide and the history records, built from what a
// source handed over: the process from its token (or, for a simulated flow,
// from the executable the file names), the destination from the remote end
// and the host name, the transport from the protocol number. The flow keeps
// the source's identifier, so the history, a capture and resume() all name
// it alike, and gets the date `now`.
Flow makeFlow(const NewFlow& flow, ProcessInspector& inspector, Date now);

} // namespace tervanquil
