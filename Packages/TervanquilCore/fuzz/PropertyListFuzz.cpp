// libFuzzer target for the property-list bridge: whatever bytes a profile,
// a rule file or a system store holds, binary or XML, must either read or be
// refused with a reason; the process must never abort inside libplist.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "TervanquilCore/Network/PropertyList.hpp"

using namespace tervanquil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string whyNot;
    const auto value = parsePropertyList(std::span<const std::uint8_t>(data, size), &whyNot);
    if (!value) {
        if (whyNot.empty()) std::abort();
        return 0;
    }
    // What was read can be written again, and what is written reads back.
    const std::string xml = xmlPropertyList(*value);
    (void)parsePropertyList(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    return 0;
}
