// Where the trace-event fields sit in one statement's result columns,
// resolved once per statement instead of once per row and field.
//
// A page of the event feed decodes thousands of rows of one statement; finding
// each of the 37 fields by name on every row cost more than reading them. The
// layout takes the position of each field (the same lookup as by name: ASCII
// case ignored, first match), and the decoder then reads by position, in the
// same field order and with the same row-error texts as the by-name decoder,
// so a missing column still fails as "Invalid column name: {}" when the
// decoder reaches it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/store/sqlite/statement.hpp"
#include "persist/trace/event_row.hpp"

namespace orvim::persist::store::sqlite {

struct TraceEventLayout {
  static constexpr std::size_t kFields = 37;
  std::array<int, kFields> at{};  // -1: the statement has no such column

  static TraceEventLayout of(const Statement& stmt);
};

// The current row of `row` through `layout` (taken from the same statement).
// With `defer_payload` the payload column is checked to be UTF-8 text and
// kept unparsed in `stored_payload`; its JSON is read by the host conversion,
// except when a later field fails: then a payload that is not JSON is the
// row's error, as it is without deferring.
Result<trace::TraceEventRow, std::string> decode_trace_event(const Statement& row, const TraceEventLayout& layout,
                                                            bool defer_payload = false);
// As decode_trace_event, decoding into a new last element of `rows` (removed
// again on failure).
Result<void, std::string> decode_trace_event_append(const Statement& row, const TraceEventLayout& layout,
                                                    bool defer_payload, std::vector<trace::TraceEventRow>& rows);

}  // namespace orvim::persist::store::sqlite
