#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tervanquil {

// The process behind a flow, as seen when the flow was handed over.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::string path;
    std::optional<std::string> bundleID;
    std::optional<std::string> signingID;
    std::optional<std::string> teamID;
    bool isApple = false; // signed by the platform vendor

    // The executable's name, else the bundle identifier, else "pid N".
    std::string displayName() const;

    // Bundle identifier, else signing identifier, else executable path: the
    // one text that identifies an application in counters, prompts and audits.
    std::string appKey() const;

    bool operator==(const ProcessIdentity&) const = default;
};

// The part after the last "/", trailing "/" ignored ("/usr/bin/" gives
// "bin"); a path of slashes only gives "/".
std::string lastPathComponent(std::string_view path);

Json toJson(const ProcessIdentity& process);
void fromJson(const Json& json, ProcessIdentity& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::ProcessIdentity> {
    size_t operator()(const tervanquil::ProcessIdentity& p) const noexcept {
        size_t seed = 0;
        tervanquil::hashCombine(seed, p.pid);
        tervanquil::hashCombine(seed, p.path);
        tervanquil::hashCombine(seed, p.bundleID);
        tervanquil::hashCombine(seed, p.signingID);
        tervanquil::hashCombine(seed, p.teamID);
        tervanquil::hashCombine(seed, p.isApple);
        return seed;
    }
};
