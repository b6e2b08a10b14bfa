#pragma once

#include <stdexcept>
#include <string>

namespace tervanquil::netfilter {

// A part of the netfilter flow source that cannot be set up; what() says
// which and why, in words fit for the log.
class NetfilterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "what: strerror(error)".
std::string systemMessage(const std::string& what, int error);

} // namespace tervanquil::netfilter
