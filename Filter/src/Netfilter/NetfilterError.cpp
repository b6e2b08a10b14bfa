/*
 * Joins a context phrase with strerror's text for an errno code, separated by a colon.
 */
#include "Filter/Netfilter/NetfilterError.hpp"

#include <cstring>

namespace tervanquil::netfilter {

std::string systemMessage(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

} // namespace tervanquil::netfilter
