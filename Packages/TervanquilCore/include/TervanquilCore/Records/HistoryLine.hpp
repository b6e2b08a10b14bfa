#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// Reads a history line in the one shape the history writes it (compact,
// keys sorted, "/" as "\/", only ASCII text), straight into the record
// without a JSON document: reading the newest records of the history is
// mostly this. Nothing when the line has any other shape, even one that is
// valid JSON; the caller then reads it through the JSON parser. For every
// line this reads, that parser gives the same record.
std::optional<ConnectionRecord> decodeWrittenHistoryLine(std::string_view line);

// The flow's date of a line in the shape the history writes it, where it is
// the first field, read without the rest of the line: all that keeping the
// history at its cap needs of each line. Nothing for any other shape.
std::optional<Date> writtenHistoryLineDate(std::string_view line);

// The history's line for a record, written straight from the record: the
// same bytes as the record's JSON document written compact with sorted
// keys, without building the document, which cost most of a flow's booking.
std::string encodeHistoryLine(const ConnectionRecord& record);

} // namespace tervanquil
