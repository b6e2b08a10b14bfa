/*
 * Reads and writes rule sets as a JSON document holding format, version, exportedAt and rules.
 * json() exports only the exportable rules, stamped with the given time, through a pretty,
 * key-sorted writer. parseJSONFile accepts either that document or a bare array of rules.
 */
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "RuleSetFormats.hpp"

#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil::RuleSet {

Json toJson(const Document& document) {
    Json json = Json::object();
    json["format"] = document.format;
    json["version"] = document.version;
    json["exportedAt"] = document.exportedAt;
    json["rules"] = tervanquil::toJson(document.rules);
    return json;
}

// All four keys are required; the format and version values are read but not checked here.
void fromJson(const Json& json, Document& out) {
    ObjectReader reader(json);
    out.format = reader.required<std::string>("format");
    out.version = reader.required<std::int64_t>("version");
    out.exportedAt = reader.required<std::string>("exportedAt");
    out.rules = reader.required<std::vector<Rule>>("rules");
}

std::string json(const std::vector<Rule>& rules, Date now) {
    Document document{"tervanquil-rules", 1, formatISODate(now), exportable(rules)};
    return JSONWriter::prettySorted().write(toJson(document));
}

namespace detail {

// Tries the document form first. Any exception falls through to the bare-array form, and only when
// that also fails is ImportError thrown, so the first error is not reported.
ImportResult parseJSONFile(std::string_view bytes) {
    try {
        return normalise(TervanquilIPC::decode<Document>(bytes).rules, {});
    } catch (const std::exception&) {
    }
    try {
        return normalise(TervanquilIPC::decode<std::vector<Rule>>(bytes), {});
    } catch (const std::exception&) {
        throw ImportError();
    }
}

} // namespace detail

} // namespace tervanquil::RuleSet
