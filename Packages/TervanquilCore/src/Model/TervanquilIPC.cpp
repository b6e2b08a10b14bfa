/*
 * Provides shared IPC settings: a versioned service name formed by joining the prefix and version
 * with a dot, the data directory and one compact JSON writer.
 */
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil::TervanquilIPC {

std::string machService(std::string_view version) {
    return std::string(machServicePrefix) + "." + std::string(version);
}

const std::filesystem::path& dataDirectory() {
    static const std::filesystem::path directory = "/var/lib/tervanquil/";
    return directory;
}

const JSONWriter& encoder() {
    static const JSONWriter writer = JSONWriter::compact();
    return writer;
}

} // namespace tervanquil::TervanquilIPC
