#include "TervanquilApp/CLI/CLIJSON.hpp"

namespace tervanquil::CLI {

std::string jsonText(const Json& document) noexcept {
    try {
        return JSONWriter::prettySorted().write(document);
    } catch (...) {
        return "{}";
    }
}

} // namespace tervanquil::CLI
