#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The proxy auto-configuration helper: evaluates one downloaded script, which
// is foreign code, in a process of its own that can reach nothing. The
// application writes a request on the helper's standard input and reads one
// line back:
//
//   request                          answer (one line)
//   url <target URL>                 answer <what FindProxyForURL returned>
//   host <target host>               lookup <name>   (a name to resolve first)
//   my-address <IPv4 address>        error <reason>
//   time <milliseconds since 1970>
//   name <host name> <IPv4 or ->     (any number, names resolved earlier)
//   script <byte count>
//   <the script's bytes>
//
// The helper cannot resolve names itself. When the script asks for a name the
// request does not answer, the helper stops and asks for it with `lookup`; the
// application resolves it and runs the helper again with the name added, so
// the script sees exactly the lookups it would make anyway, each made once by
// the application, which bounds how many there may be.
namespace tervanquil::PacHelper {

inline constexpr std::size_t scriptLimit = 512 * 1024;
inline constexpr std::size_t requestLimit = scriptLimit + 64 * 1024;
inline constexpr std::size_t answerLimit = 4096;
inline constexpr std::size_t nameLimit = 253;

struct Request {
    std::string url;
    std::string host;
    std::string myAddress;
    std::int64_t time = 0; // milliseconds since 1970, UTC
    std::map<std::string, std::optional<std::string>> names; // nothing: does not resolve
    std::string script;
};

// Nothing when the text is not exactly a request.
std::optional<Request> parseRequest(std::string_view text);

bool isHostName(std::string_view name);
bool isIPv4(std::string_view text);

// From here on the process can open no socket or file, start no program and
// keep no core; false when the filter that enforces this could not be loaded,
// and then nothing may be run.
bool lockDown();

// The one answer line, ending in a newline.
std::string evaluate(const Request& request);

// Writes to standard output, unbuffered: a run may end at once after it.
void say(std::string_view text);

extern const char* const prelude;

} // namespace tervanquil::PacHelper
