/*
 * Resolves absolute paths against a root directory, so the probes can read either the live
 * filesystem or a prepared test tree with the same code. Each accessor reports failure as nullopt
 * or an empty list, going by stream state and error_code overloads. A root is live only when its
 * directory equals "/", and live() hands out one shared instance.
 */
#include "SystemProbeKit/SystemRoot.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace tervanquil::probe {

SystemRoot::SystemRoot() : directory_("/"), live_(true) {}

SystemRoot::SystemRoot(std::filesystem::path directory)
    : directory_(std::move(directory)), live_(directory_ == "/") {}

const SystemRoot& SystemRoot::live() {
    static const SystemRoot root;
    return root;
}

std::filesystem::path SystemRoot::at(std::string_view absolute) const {
    while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
    // Leading slashes are stripped because appending an absolute path with / would replace
    // directory_ instead of nesting under it.
    return directory_ / std::filesystem::path(absolute);
}

std::optional<std::string> SystemRoot::read(std::string_view absolute, std::size_t limit) const {
    std::ifstream in(at(absolute), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    // Reads in 4096-byte chunks until limit is reached. The last chunk may overshoot, and it is
    // cut back below.
    while (text.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Reaching end of file sets only eof and fail; bad() marks a real read error.
    if (in.bad()) return std::nullopt;
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::optional<std::string> SystemRoot::firstLine(std::string_view absolute) const {
    const auto file = read(absolute, 4096);
    if (!file) return std::nullopt;
    std::string_view line(*file);
    // Only the first line is kept, trimmed of spaces, tabs and CR. A blank first line gives
    // nullopt, the same as a missing file.
    line = line.substr(0, line.find('\n'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = line.find_last_not_of(" \t\r");
    return std::string(line.substr(first, last - first + 1));
}

std::vector<std::string> SystemRoot::list(std::string_view absolute) const {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(at(absolute), error);
    if (error) return names;
    // An error partway through the listing keeps the names gathered so far, and sorting gives a
    // stable order.
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
        if (error) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> SystemRoot::readLink(std::string_view absolute) const {
    std::error_code error;
    auto target = std::filesystem::read_symlink(at(absolute), error);
    if (error) return std::nullopt;
    return target.string();
}

} // namespace tervanquil::probe
