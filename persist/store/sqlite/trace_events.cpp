// Trace-event rows and the paged event feed on SQLite (trace_events.hpp).
#include "persist/store/sqlite/trace_events.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/trace_event_layout.hpp"

namespace orvim::persist::store::sqlite {

std::string_view FountainStoreError::code() const {
  switch (kind) {
    case FountainStoreErrorKind::NotImplemented: return "store_not_implemented";
    case FountainStoreErrorKind::Backend: return "store_backend";
    case FountainStoreErrorKind::Migration: return "store_migration";
  }
  return "store_backend";
}

std::string FountainStoreError::display() const {
  switch (kind) {
    case FountainStoreErrorKind::NotImplemented: return "not implemented: " + detail;
    case FountainStoreErrorKind::Backend: return "backend: " + detail;
    case FountainStoreErrorKind::Migration: return "migration: " + detail;
  }
  return "backend: " + detail;
}

using trace::TraceEventRow;

Result<TraceEventRow, std::string> sqlite_row_to_trace_event(const Statement& row) {
  return decode_trace_event(row, TraceEventLayout::of(row));
}

Result<std::string, FountainStoreError> feed_payload_text(const TraceEventRow& row) {
  auto text = trace::event_payload_text_checked(row);
  if (!text) {
    // The payload's position in kTraceEventColumns, as the row error names it.
    return unexpected(FountainStoreError{FountainStoreErrorKind::Backend,
                                         "row map: " + ColumnReader::conversion("Text", 12, text.error())});
  }
  return std::move(*text);
}

Result<std::vector<TraceEventRow>, FountainStoreError> fetch_trace_events_page(
    GuardedConnection& conn, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash) {
  auto backend = [](std::string detail) {
    return unexpected(FountainStoreError{FountainStoreErrorKind::Backend, std::move(detail)});
  };
  const std::string sql =
      std::string("SELECT ") + kTraceEventColumns +
      (agent_id_hash ? " FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id ASC LIMIT ?3"
                     : " FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2");
  auto locked = conn.lock();
  // Prepared on each call, like every trace read: a page holds many rows,
  // so preparing is a small share of the call.
  auto stmt = locked->prepare(sql);
  if (!stmt) return backend(with_context("prepare", stmt.error()));
  auto bound = agent_id_hash ? stmt->bind_all(after_event_id, *agent_id_hash, limit)
                             : stmt->bind_all(after_event_id, limit);
  if (!bound) return backend(with_context("query_map", bound.error()));
  // The columns are found once for the whole page, not on every row.
  const TraceEventLayout layout = TraceEventLayout::of(*stmt);
  std::vector<TraceEventRow> rows;
  // A page is usually full: one allocation instead of moving the rows on
  // every growth (bounded, since the limit is the caller's).
  if (limit > 0) rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 10000)));
  // A page fails on its first bad row, the payload counting in its place:
  // before a later row fails (or the step after it), a payload deferred in
  // an earlier row that is not JSON is the page's error.
  const auto earlier_payload_error = [&rows]() -> std::optional<FountainStoreError> {
    for (const auto& r : rows) {
      if (auto text = feed_payload_text(r); !text) return std::move(text.error());
    }
    return std::nullopt;
  };
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      if (auto e = earlier_payload_error()) return unexpected(std::move(*e));
      return backend(with_context("row map", more.error()));
    }
    if (!*more) break;
    auto row = decode_trace_event_append(*stmt, layout, /*defer_payload=*/true, rows);
    if (!row) {
      if (auto e = earlier_payload_error()) return unexpected(std::move(*e));
      return backend("row map: " + row.error());
    }
  }
  return rows;
}

}  // namespace orvim::persist::store::sqlite
