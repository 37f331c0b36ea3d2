// SQLite schema scripts V090 onward.
//
// V107 undoes V090's key: symbols are keyed by (content_id, symbol_id) again
// and shared by every manifest of the content id (see the script).
//
// V090 keys coded symbols by (content_id, corpus_kind, symbol_id): two
// corpora may publish units under one content id, each with symbols of its
// own. The table is rebuilt and every existing symbol is copied once per
// manifest of its content id; until now the store refused a second unit
// under a content id, so every manifest of one content id signed the same
// symbols and each corpus kind receives an identical set. Symbols without
// any manifest could never be read and are not carried over.
#include "persist/store/sqlite/migration_scripts.hpp"

namespace orvim::persist::store::sqlite::detail {
namespace {

// Holds schema steps as SQL text in ascending version order, which matters because V107 reads the
// corpus_kind column V090 adds. Both rebuild a table by filling a new one, dropping the old and
// renaming. The eviction index must come after the drop: its name stays taken until the old table
// goes, and IF NOT EXISTS would then skip it. With two manifests and three symbols under one
// content id, V090 writes six rows and V107 keeps three. V107 sorts on "admitted_at IS NULL"
// first, so a row without an admission time ranks last. In V102 the CASE has no ELSE, so any count
// but one yields NULL.
constexpr EmbeddedScript kScripts[] = {
    {90, "content_symbols_by_corpus_kind", R"sql(-- Coded symbols keyed by corpus kind as well as content id.

CREATE TABLE content_symbols_by_kind (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    symbol_id INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes BLOB NOT NULL,
    PRIMARY KEY (content_id, corpus_kind, symbol_id)
);

INSERT INTO content_symbols_by_kind (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes)
    SELECT s.content_id, m.corpus_kind, s.symbol_id, s.retention_priority, s.symbol_bytes
    FROM content_symbols AS s JOIN content_manifest AS m ON m.content_id = s.content_id;

DROP TABLE content_symbols;

ALTER TABLE content_symbols_by_kind RENAME TO content_symbols;

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON content_symbols (content_id, corpus_kind, retention_priority);
)sql"},
    {91, "drop_unused_write_indexes", R"sql(-- Indexes no statement of the store reads through: every ingested event row
-- and every acknowledged queue entry paid for their upkeep on each write.
-- Reads keep their plans: none of these was chosen by any query, analytics,
-- maintenance or retention statement, with or without gathered statistics.

DROP INDEX IF EXISTS trace_events_journey;
DROP INDEX IF EXISTS trace_events_scrub_key;
DROP INDEX IF EXISTS trace_events_pqc_key;
DROP INDEX IF EXISTS trace_events_agent_role;
DROP INDEX IF EXISTS trace_events_deployment_trust_mode;
DROP INDEX IF EXISTS edge_outbound_queue_awaiting_ack_sweep;
)sql"},
    {102, "llm_calls_parent_backfill", R"sql(-- LLM-call rows stored before the ingest filled `parent_event_id` are
-- invisible to every read that joins a call to its event. The ingest gives a
-- call the id of the LLM_CALL event row its summary came from; that row is
-- found again by trace, thought and time (the lowest id when several share
-- them), or, failing an exact time, as the thought's only LLM_CALL row. A
-- call whose row cannot be told apart keeps its NULL.

UPDATE trace_llm_calls SET parent_event_id = COALESCE(
    (SELECT MIN(e.event_id) FROM trace_events AS e
        WHERE e.trace_id = trace_llm_calls.trace_id AND e.thought_id = trace_llm_calls.thought_id
          AND e.event_type = 'LLM_CALL' AND e.ts = trace_llm_calls.ts),
    (SELECT CASE WHEN COUNT(*) = 1 THEN MIN(e.event_id) END FROM trace_events AS e
        WHERE e.trace_id = trace_llm_calls.trace_id AND e.thought_id = trace_llm_calls.thought_id
          AND e.event_type = 'LLM_CALL'))
WHERE parent_event_id IS NULL;
)sql"},
    {104, "contributions_media_digest_hex", R"sql(-- A media digest must be 64 lower-case hex characters. The column's CHECK
-- tests the length and only the first character, so a digest with any other
-- character after it was stored; these triggers refuse it on every insert
-- and update, as the Postgres column's pattern does. Rows already stored are
-- left as they are.

CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_media_digest_hex_ins
BEFORE INSERT ON dizadozed_contributions
FOR EACH ROW
WHEN NEW.media_content_sha256 IS NOT NULL AND NEW.media_content_sha256 GLOB '*[^0-9a-f]*'
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: media_content_sha256 must be 64 lower-case hex characters');
END;

CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_media_digest_hex_upd
BEFORE UPDATE ON dizadozed_contributions
FOR EACH ROW
WHEN NEW.media_content_sha256 IS NOT NULL AND NEW.media_content_sha256 GLOB '*[^0-9a-f]*'
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: media_content_sha256 must be 64 lower-case hex characters');
END;
)sql"},
    {106, "edge_outbound_queue_awaiting_ack_sweep", R"sql(-- The acknowledgement sweep's index returns (V091 dropped it as unread).
-- The queue keeps the same six indexes on both back ends, so a sweep that
-- narrows by transport_delivered_at has its index on either one; its
-- upkeep falls only on rows awaiting acknowledgement.

CREATE INDEX IF NOT EXISTS edge_outbound_queue_awaiting_ack_sweep
    ON edge_outbound_queue (transport_delivered_at)
    WHERE status = 'awaiting_ack';
)sql"},
    {107, "content_symbols_by_content_id", R"sql(-- Coded symbols belong to a content id again, whatever the corpus kind:
-- every manifest of one content id reads one symbol set, and other programs
-- reading this file find the table keyed by (content_id, symbol_id). Where
-- two corpus kinds hold the same symbol, the copy of the unit admitted first
-- is kept (ties by corpus kind); identical copies become one row.
-- The trace indexes V091 dropped return, and the media-digest triggers of
-- V104 go: the digest column keeps its own CHECK.

CREATE TABLE content_symbols_by_id (
    content_id TEXT NOT NULL,
    symbol_id INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes BLOB NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

INSERT INTO content_symbols_by_id (content_id, symbol_id, retention_priority, symbol_bytes)
    SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM (
        SELECT s.content_id, s.symbol_id, s.retention_priority, s.symbol_bytes,
               ROW_NUMBER() OVER (PARTITION BY s.content_id, s.symbol_id
                                  ORDER BY m.admitted_at IS NULL, m.admitted_at, s.corpus_kind) AS rn
        FROM content_symbols AS s
        LEFT JOIN content_manifest AS m ON m.content_id = s.content_id AND m.corpus_kind = s.corpus_kind)
    WHERE rn = 1;

DROP TABLE content_symbols;

ALTER TABLE content_symbols_by_id RENAME TO content_symbols;

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON content_symbols (content_id, retention_priority);

CREATE INDEX IF NOT EXISTS trace_events_journey
    ON trace_events (thought_id, ts);

CREATE INDEX IF NOT EXISTS trace_events_scrub_key
    ON trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_pqc_key
    ON trace_events (pqc_key_id, ts DESC)
    WHERE signature_ml_dsa_65 IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_agent_role
    ON trace_events (agent_role, ts DESC)
    WHERE agent_role IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_deployment_trust_mode
    ON trace_events (deployment_trust_mode, ts DESC)
    WHERE deployment_trust_mode IS NOT NULL;

DROP TRIGGER IF EXISTS dizadozed_contributions_media_digest_hex_ins;
DROP TRIGGER IF EXISTS dizadozed_contributions_media_digest_hex_upd;
)sql"},
};

}  // namespace

// The returned span owns nothing: it views the constant array, which has static storage, so it
// stays valid for the whole run. Its length comes from the array, so a new entry is included
// without a count to update. Versions may skip numbers, as from 91 to 102, so an entry's position
// says nothing about its version. Place a new entry by its version, after the entries whose
// tables, columns or indexes it relies on.
std::span<const EmbeddedScript> scripts_v090_v109() { return kScripts; }

}  // namespace orvim::persist::store::sqlite::detail
