/*
 * Packs a pid, a start time and a uid into an audit token and reads them back, and reads a
 * process's start time from /proc. The token is used as 32-bit words in host byte order: word 1
 * holds the uid, word 5 the pid and word 7 the start time.
 */
#include "Filter/Netfilter/AuditToken.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tervanquil::netfilter {

std::string systemMessage(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

namespace {

void putWord(AuditToken& token, std::size_t word, std::uint32_t value) {
    std::memcpy(token.data() + word * 4, &value, sizeof value);
}

std::uint32_t word(const AuditToken& token, std::size_t index) {
    std::uint32_t value = 0;
    std::memcpy(&value, token.data() + index * 4, sizeof value);
    return value;
}

} // namespace

AuditToken makeAuditToken(std::int32_t pid, std::uint64_t startTime, std::uint32_t uid) {
    AuditToken token{};
    putWord(token, 1, uid);
    putWord(token, 5, static_cast<std::uint32_t>(pid));
    // Only the low 32 bits of the start time are kept, so comparisons with auditTokenStartTime
    // must use the truncated value.
    putWord(token, 7, static_cast<std::uint32_t>(startTime));
    return token;
}

std::int32_t auditTokenPid(const AuditToken& token) { return static_cast<std::int32_t>(word(token, 5)); }

std::uint32_t auditTokenStartTime(const AuditToken& token) { return word(token, 7); }

std::optional<std::uint64_t> processStartTime(std::int32_t pid) {
    // A pid of zero or below gives nullopt without reading anything.
    if (pid <= 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The command name in parentheses may hold spaces and ")": count fields
    // from the last ")", which ends it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The first field after ")" is field 3, so the loop ends holding field 22, the process's start
    // time.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        // A field that is not a number gives nullopt rather than an exception.
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace tervanquil::netfilter
