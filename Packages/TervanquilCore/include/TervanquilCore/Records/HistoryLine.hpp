#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <optional>
#include <string_view>

namespace tervanquil {

// Reads a history line in the one shape the history writes it (compact,
// keys sorted, "/" as "\/", only ASCII text), straight into the record
// without a JSON document: reading the newest records of the history is
// mostly this. Nothing when the line has any other shape, even one that is
// valid JSON; the caller then reads it through the JSON parser. For every
// line this reads, that parser gives the same record.
std::optional<ConnectionRecord> decodeWrittenHistoryLine(std::string_view line);

} // namespace tervanquil
