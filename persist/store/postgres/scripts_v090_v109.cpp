// Postgres schema scripts V090 onward.
//
// V090 keys coded symbols by (content_id, corpus_kind, symbol_id), as the
// SQLite script of the same version does: two corpora may publish units
// under one content id, each with symbols of its own. Existing symbols are
// copied once per manifest of their content id (every manifest of one
// content id signed the same symbols while the old key was in force);
// symbols without any manifest could never be read and are not carried over.
// V107 returns the table to its (content_id, symbol_id) key (see the script).
// V108 lets the server stamp a stored witness's admission time.
// V109 does the same for both times of a scope-blob symbol.
#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {
namespace {

// The two scripts that rebuild content_symbols, V90 and V107, fill a new table under temporary
// table and constraint names, because the old table holds the final names until it is dropped. The
// eviction index must come after that drop: in V107 the old index has the same name, so CREATE
// INDEX IF NOT EXISTS run earlier would skip silently. V107's DISTINCT ON keeps the first row in
// ORDER BY order, so copies admitted at 10:00 and 11:00 leave the 10:00 one, and the LEFT JOIN
// with NULLS LAST lets a symbol without a manifest survive, ranked behind those that have one.
constexpr EmbeddedScript kScripts[] = {
    {90, "content_symbols_by_corpus_kind", R"sql(-- Coded symbols keyed by corpus kind as well as content id.

CREATE TABLE rododazaz.content_symbols_by_kind (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    symbol_id BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes BYTEA NOT NULL,
    CONSTRAINT content_symbols_by_kind_key PRIMARY KEY (content_id, corpus_kind, symbol_id)
);

INSERT INTO rododazaz.content_symbols_by_kind (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes)
    SELECT s.content_id, m.corpus_kind, s.symbol_id, s.retention_priority, s.symbol_bytes
    FROM rododazaz.content_symbols AS s JOIN rododazaz.content_manifest AS m ON m.content_id = s.content_id;

DROP TABLE rododazaz.content_symbols;

ALTER TABLE rododazaz.content_symbols_by_kind RENAME TO content_symbols;

ALTER TABLE rododazaz.content_symbols RENAME CONSTRAINT content_symbols_by_kind_key TO content_symbols_pkey;

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON rododazaz.content_symbols (content_id, corpus_kind, retention_priority);
)sql"},
    {101, "edge_detection_id_uuid", R"sql(-- Edge detection ids become UUIDs, and the detector kinds and severities
-- the edge emits become the only ones accepted.
-- A stored id that is not a UUID keeps its row under the UUID formed from
-- the MD5 of its text, so no event is lost; the value checks apply to new
-- rows only (NOT VALID), for the same reason.

ALTER TABLE rododazaz.edge_detection_events ALTER COLUMN detection_id TYPE UUID USING (
    CASE WHEN detection_id ~ '^\{?[0-9A-Fa-f]{4}(-?[0-9A-Fa-f]{4}){7}\}?$' THEN detection_id::uuid
         ELSE md5(detection_id)::uuid END);

ALTER TABLE rododazaz.edge_detection_events ADD CONSTRAINT edge_detection_events_detector_kind_known
    CHECK (detector_kind IN ('unconsented_external_probe', 'excessive_recursion', 'consent_gate_leak')) NOT VALID;

ALTER TABLE rododazaz.edge_detection_events ADD CONSTRAINT edge_detection_events_severity_known
    CHECK (severity IN ('info', 'warn', 'block')) NOT VALID;
)sql"},
    {102, "llm_calls_parent_backfill", R"sql(-- LLM-call rows stored before the ingest filled `parent_event_id` are
-- invisible to every read that joins a call to its event. The ingest gives a
-- call the id of the LLM_CALL event row its summary came from; that row is
-- found again by trace, thought and time (the lowest id when several share
-- them), or, failing an exact time, as the thought's only LLM_CALL row. A
-- call whose row cannot be told apart keeps its NULL.

UPDATE rododazaz.trace_llm_calls SET parent_event_id = COALESCE(
    (SELECT MIN(e.event_id) FROM rododazaz.trace_events AS e
        WHERE e.trace_id = rododazaz.trace_llm_calls.trace_id AND e.thought_id = rododazaz.trace_llm_calls.thought_id
          AND e.event_type = 'LLM_CALL' AND e.ts = rododazaz.trace_llm_calls.ts),
    (SELECT CASE WHEN COUNT(*) = 1 THEN MIN(e.event_id) END FROM rododazaz.trace_events AS e
        WHERE e.trace_id = rododazaz.trace_llm_calls.trace_id AND e.thought_id = rododazaz.trace_llm_calls.thought_id
          AND e.event_type = 'LLM_CALL'))
WHERE parent_event_id IS NULL;
)sql"},
    {103, "federation_blobs_regions_and_comments", R"sql(-- The blob table's region list becomes a text array, its body rule gets
-- its own name, the read-time default is the insert's time, and the table
-- says what it holds. A region list that was not a JSON array becomes empty;
-- other elements keep their text.

ALTER TABLE rododazaz.federation_blobs ADD COLUMN regions_held_text TEXT[] NOT NULL DEFAULT '{}';

UPDATE rododazaz.federation_blobs SET regions_held_text = ARRAY(
    SELECT jsonb_array_elements_text(CASE WHEN jsonb_typeof(regions_held) = 'array' THEN regions_held ELSE '[]'::jsonb END));

ALTER TABLE rododazaz.federation_blobs DROP COLUMN regions_held;

ALTER TABLE rododazaz.federation_blobs RENAME COLUMN regions_held_text TO regions_held;

ALTER TABLE rododazaz.federation_blobs RENAME CONSTRAINT federation_blobs_check TO federation_blobs_storage_kind_columns_match;

ALTER TABLE rododazaz.federation_blobs ALTER COLUMN last_accessed_at SET DEFAULT NOW();

COMMENT ON TABLE rododazaz.federation_blobs IS
    'Content-addressed blobs: one write-once row per SHA-256 of the stored bytes, holding the bytes, a chunk-graph manifest or an external reference.';
COMMENT ON COLUMN rododazaz.federation_blobs.sha256 IS
    'SHA-256 of the content as stored (of the ciphertext envelope for encrypted content), 32 raw bytes.';
COMMENT ON COLUMN rododazaz.federation_blobs.storage_kind IS
    'Where the body is: inline and chunk_dag in bytes_inline (the bytes, or the manifest JSON), s3 and external_url in external_ref.';
COMMENT ON COLUMN rododazaz.federation_blobs.last_accessed_at IS
    'Time of the last counted read; the insert''s time until the first read. Eviction takes the oldest first.';
COMMENT ON COLUMN rododazaz.federation_blobs.access_count IS
    'Number of counted reads since the insert; eviction takes the fewest first among equally old rows.';
)sql"},
    {105, "trace_events_rows_inline", R"sql(-- An event row carries its trace's signature columns (the ML-DSA-65
-- signature and public key alone are about 7 KB of base64), so the default
-- rule moved two or three of its values into TOAST: each one a new chunk
-- id, three or four chunk rows and their index entries, after a
-- compression attempt that never pays on base64 of random bytes. Keeping
-- a row of up to a page whole in the table stores the same values with a
-- third of the work, and a read of the signatures needs no detour through
-- TOAST. Larger rows are still compressed and moved out as before.

ALTER TABLE rododazaz.trace_events SET (toast_tuple_target = 8160);
)sql"},
    {107, "content_symbols_by_content_id", R"sql(-- Coded symbols belong to a content id again, whatever the corpus kind:
-- every manifest of one content id reads one symbol set, and other programs
-- reading the database find the table keyed by (content_id, symbol_id).
-- Where two corpus kinds hold the same symbol, the copy of the unit admitted
-- first is kept (ties by corpus kind); identical copies become one row.

CREATE TABLE rododazaz.content_symbols_by_id (
    content_id TEXT NOT NULL,
    symbol_id BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes BYTEA NOT NULL,
    CONSTRAINT content_symbols_by_id_key PRIMARY KEY (content_id, symbol_id)
);

INSERT INTO rododazaz.content_symbols_by_id (content_id, symbol_id, retention_priority, symbol_bytes)
    SELECT DISTINCT ON (s.content_id, s.symbol_id) s.content_id, s.symbol_id, s.retention_priority, s.symbol_bytes
    FROM rododazaz.content_symbols AS s
    LEFT JOIN rododazaz.content_manifest AS m ON m.content_id = s.content_id AND m.corpus_kind = s.corpus_kind
    ORDER BY s.content_id, s.symbol_id, m.admitted_at ASC NULLS LAST, s.corpus_kind;

DROP TABLE rododazaz.content_symbols;

ALTER TABLE rododazaz.content_symbols_by_id RENAME TO content_symbols;

ALTER TABLE rododazaz.content_symbols RENAME CONSTRAINT content_symbols_by_id_key TO content_symbols_pkey;

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON rododazaz.content_symbols (content_id, retention_priority);

-- A manifest's admission time is the server's, taken when it is stored.
ALTER TABLE rododazaz.content_manifest ALTER COLUMN admitted_at SET DEFAULT now();

-- A queued message's id is made by the table, as its enqueue time is.
ALTER TABLE rododazaz.edge_outbound_queue ALTER COLUMN queue_id SET DEFAULT gen_random_uuid();
)sql"},
    {108, "wholeness_witness_admitted_at_default", R"sql(-- A witness's admission time is the server's, taken when the row is
-- stored, as it is for manifests. Rows already stored keep their time.

ALTER TABLE rododazaz.wholeness_witness_corpus ALTER COLUMN admitted_at SET DEFAULT now();
)sql"},
    {109, "federation_scope_blobs_defaults_and_comment", R"sql(-- A scope-blob symbol's admission and last-read times are the server's,
-- taken when the row is stored, and the table says what it holds. Rows
-- already stored keep their times.

ALTER TABLE rododazaz.federation_scope_blobs ALTER COLUMN admitted_at SET DEFAULT NOW();

ALTER TABLE rododazaz.federation_scope_blobs ALTER COLUMN last_accessed_at SET DEFAULT NOW();

COMMENT ON TABLE rododazaz.federation_scope_blobs IS
    'Symbols of caller-encrypted records, stored opaque: one row per (record_id, symbol_index), holding the XChaCha20-Poly1305 nonce, ciphertext and tag as given and the community key epoch they were sealed under; the first write of a key wins. Reads refresh last_accessed_at.';
)sql"},
};

}  // namespace

// The span views the whole constexpr array, which has static storage, so it stays valid for the
// life of the program, and its length comes from the array type: a new entry needs no count
// changed elsewhere. Entries stand in ascending version order with gaps (90, then 101), so a
// position is not a version number. The order matters to whoever runs them: V107 joins on
// s.corpus_kind, a column that V90 adds to content_symbols, and would fail against the table as it
// was before V90.
std::span<const EmbeddedScript> scripts_v090_v109() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
