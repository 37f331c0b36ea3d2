// The trace-event feed on Postgres (ingest_store.hpp): what ingest stored,
// read back page by page in event_id order.
#include <utility>

#include "persist/store/postgres/ingest_store.hpp"
#include "persist/store/postgres/rows_trace.hpp"
#include "persist/store/sqlite/trace_events.hpp"

namespace orvim::persist::store::postgres {

// Reads one page of stored trace events by keyset: rows with event_id above the cursor, lowest
// first, up to the limit. A caller continues by passing the highest event_id it has received, so
// gaps in the ids do no harm. A failed checkout, query or row decode ends the call with a Backend
// error.
Result<std::vector<trace::TraceEventRow>, trace::StoreError> fetch_trace_events_page(
    PostgresBackend& backend, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash) {
  auto fail = [](std::string detail) {
    return unexpected(trace::StoreError{sqlite::FountainStoreErrorKind::Backend, std::move(detail)});
  };
  // One attempt, as every read of the trace corpus takes its client.
  auto client = backend.pool().get();
  if (!client) return fail("pool: " + client.error());
  std::vector<PgParam> params{PgParam::i64(after_event_id)};
  // Parameters are pushed in placeholder order: with an agent filter the limit is $3, without one
  // it is $2, so this push must stay between the other two.
  if (agent_id_hash) params.push_back(PgParam::text(*agent_id_hash));
  params.push_back(PgParam::i64(limit));
  const std::string sql =
      std::string("SELECT ") + sqlite::kTraceEventColumns +
      (agent_id_hash
           ? " FROM rododazaz.trace_events WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY event_id ASC LIMIT $3"
           : " FROM rododazaz.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2");
  auto res = (*client)->exec(sql, params);
  if (!res) return fail("fetch_trace_events_page: " + res.error().message);
  std::vector<trace::TraceEventRow> rows;
  rows.reserve(static_cast<std::size_t>(res->rows()));
  for (int i = 0; i < res->rows(); ++i) {
    auto row = pg_row_to_trace_event(res->row(i));
    // One undecodable row fails the whole page; rows already decoded are dropped.
    if (!row) return fail(std::move(row.error().detail));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace orvim::persist::store::postgres
