#pragma once

// Small parsers for the line- and field-based files under /proc, /sys and /etc.

#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SystemProbeKit/Sysctl.hpp"

namespace tervanquil::probe::text {

// Text read from a file may hold any bytes; the snapshot's JSON needs valid
// UTF-8. Invalid sequences become U+FFFD, and a zero byte ends the text.
inline std::string repaired(std::string_view s) { return fromCBuffer(std::span<const char>(s.data(), s.size())); }

inline std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

inline std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto end = s.find('\n');
        out.push_back(s.substr(0, end));
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
    }
    return out;
}

inline std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        const auto start = i;
        while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view s, int base = 10) {
    s = trim(s);
    T value{};
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

inline std::optional<double> decimal(std::string_view s) {
    s = trim(s);
    double value{};
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// "Key: value" lines as in /proc/meminfo and /proc/cpuinfo; the first match wins.
inline std::optional<std::string_view> colonField(std::string_view file, std::string_view key) {
    for (auto line : lines(file)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

// "KEY=value" lines as in os-release and the systemd state files; values may
// be quoted. The last assignment wins, as when the file is sourced by a shell.
inline std::optional<std::string> assignment(std::string_view file, std::string_view key) {
    std::optional<std::string> found;
    for (auto line : lines(file)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
        auto value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            std::string unescaped;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                unescaped.push_back(value[i]);
            }
            found = std::move(unescaped);
        } else {
            found = std::string(value);
        }
    }
    return found;
}

// A kernel CPU list such as "0-3,8,10-11".
inline std::optional<std::set<int>> cpuList(std::string_view s) {
    std::set<int> cpus;
    s = trim(s);
    while (!s.empty()) {
        const auto comma = s.find(',');
        const auto part = s.substr(0, comma);
        const auto dash = part.find('-');
        const auto first = number<int>(part.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : number<int>(part.substr(dash + 1));
        if (!first || !last || *last < *first || *last - *first > 65536) return std::nullopt;
        for (int cpu = *first; cpu <= *last; ++cpu) cpus.insert(cpu);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return cpus;
}

} // namespace tervanquil::probe::text
