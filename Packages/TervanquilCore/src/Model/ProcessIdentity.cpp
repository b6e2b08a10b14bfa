/*
 * Derives display names and keys from a process's identity and round-trips that identity through
 * Json. displayName and appKey each fall back through the optional fields in turn. claimedPath
 * recognises a path ending in one of the ClaimedPath marker suffixes and returns the path without
 * it.
 */
#include "TervanquilCore/Model/ProcessIdentity.hpp"

#include "TervanquilCore/Model/ClaimedPath.hpp"

namespace tervanquil {

// Trailing slashes are ignored: "/usr/bin/" gives "bin", "foo" gives "foo", "///" gives "/", and
// an empty path gives an empty string.
std::string lastPathComponent(std::string_view path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return path.empty() ? std::string() : std::string("/");
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end - start));
}

std::string ProcessIdentity::displayName() const {
    std::string name = lastPathComponent(path);
    if (!name.empty()) return name;
    if (bundleID) return *bundleID;
    return "pid " + std::to_string(pid);
}

std::optional<std::string_view> claimedPath(const ProcessIdentity& process) {
    const std::string& path = process.path;
    for (const std::string_view mark : {notTheFileAtPath, loadedNotVerified}) {
        // The strict size check means a path equal to the marker alone yields no claimed path,
        // never an empty one.
        if (path.size() > mark.size() && path.ends_with(mark))
            return std::string_view(path).substr(0, path.size() - mark.size());
    }
    return std::nullopt;
}

std::string ProcessIdentity::appKey() const {
    // Bundle id comes first, then signing id, then path, the same order ownApp uses when a prompt
    // answer names the app.
    if (bundleID) return *bundleID;
    if (signingID) return *signingID;
    return path;
}

Json toJson(const ProcessIdentity& process) {
    Json json = Json::object();
    json["pid"] = process.pid;
    json["path"] = process.path;
    setOptional(json, "bundleID", process.bundleID);
    setOptional(json, "signingID", process.signingID);
    setOptional(json, "teamID", process.teamID);
    json["isApple"] = process.isApple;
    return json;
}

void fromJson(const Json& json, ProcessIdentity& out) {
    ObjectReader reader(json);
    out.pid = reader.required<std::int32_t>("pid");
    out.path = reader.required<std::string>("path");
    out.bundleID = reader.optional<std::string>("bundleID");
    out.signingID = reader.optional<std::string>("signingID");
    out.teamID = reader.optional<std::string>("teamID");
    out.isApple = reader.required<bool>("isApple");
}

} // namespace tervanquil
