// Postgres schema scripts V110 onward.
#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {
namespace {

// V110 drops the old check and the threshold default before changing the column types, then sets
// the new ones: the new CHECK (id) can only stand on a boolean column. Its threshold arithmetic
// wraps to signed 32 bits, so 4294967297 becomes 1 and 4294967295 becomes -1, and the cast to
// INTEGER cannot overflow. V111 compares column lists sorted by name, so each ARRAY in its VALUES
// list must be alphabetical or its constraint is never found and keeps its generated name. V114
// likewise drops the text default before the type change, and its function turns the text abc into
// the JSON string "abc".
constexpr EmbeddedScript kScripts[] = {
    {110, "rollup_meta_singleton_and_partner_threshold", R"sql(-- The rollup watermark's one row is keyed by TRUE, and the singleton
-- check is named, as other programs reading the database expect; the
-- stored watermark is kept. A partner record's steward threshold is a
-- 32-bit count: the column keeps the low 32 bits of what it held (every
-- stored count fits).

ALTER TABLE rododazaz.trace_events_factor_rollup_meta DROP CONSTRAINT IF EXISTS trace_events_factor_rollup_meta_id_check;

ALTER TABLE rododazaz.trace_events_factor_rollup_meta ALTER COLUMN id TYPE BOOLEAN USING (id = 1);

ALTER TABLE rododazaz.trace_events_factor_rollup_meta ALTER COLUMN id SET DEFAULT TRUE;

ALTER TABLE rododazaz.trace_events_factor_rollup_meta
    ADD CONSTRAINT trace_events_factor_rollup_meta_singleton CHECK (id);

INSERT INTO rododazaz.trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (TRUE, NULL) ON CONFLICT DO NOTHING;

ALTER TABLE rododazaz.federation_partner_records ALTER COLUMN threshold DROP DEFAULT;

ALTER TABLE rododazaz.federation_partner_records ALTER COLUMN threshold TYPE INTEGER
    USING ((threshold & 4294967295) - CASE WHEN (threshold & 4294967295) >= 2147483648 THEN 4294967296 ELSE 0 END);

ALTER TABLE rododazaz.federation_partner_records ALTER COLUMN threshold SET DEFAULT 0;
)sql"},
    {111, "edge_outbound_queue_constraint_names", R"sql(-- The outbound queue's constraints get their own names, so a refused row
-- names the rule it broke (and tools can find a rule by name) instead of
-- "edge_outbound_queue_check3". The table was made with unnamed
-- constraints, whose generated names depend on the order and on what else
-- the table held, so each is found by its kind and the columns it covers
-- (distinct for all thirteen, and read the same on every server version).
-- A constraint already under its name is left alone.

DO $$
DECLARE
    wanted RECORD;
    found NAME;
BEGIN
    FOR wanted IN
        SELECT * FROM (VALUES
            ('sender_key_must_exist', 'f', ARRAY['sender_key_id']),
            ('destination_key_must_exist', 'f', ARRAY['destination_key_id']),
            ('status_must_be_known', 'c', ARRAY['status']),
            ('abandoned_reason_must_be_known', 'c', ARRAY['abandoned_reason']),
            ('body_size_bounded', 'c', ARRAY['body_size_bytes']),
            ('body_sha256_correct_length', 'c', ARRAY['body_sha256']),
            ('max_attempts_positive', 'c', ARRAY['max_attempts']),
            ('ttl_seconds_positive', 'c', ARRAY['ttl_seconds']),
            ('ack_timeout_required_when_requires_ack', 'c', ARRAY['ack_timeout_seconds', 'requires_ack']),
            ('delivered_implies_delivered_at', 'c', ARRAY['delivered_at', 'status']),
            ('abandoned_implies_abandoned_at', 'c', ARRAY['abandoned_at', 'abandoned_reason', 'status']),
            ('ack_envelope_implies_ack_received', 'c', ARRAY['ack_envelope_bytes', 'ack_received_at']),
            ('ack_received_implies_requires_ack', 'c', ARRAY['ack_received_at', 'requires_ack'])
        ) AS w (new_name, kind, columns)
    LOOP
        CONTINUE WHEN EXISTS (
            SELECT 1 FROM pg_constraint
            WHERE conrelid = 'rododazaz.edge_outbound_queue'::regclass AND conname = wanted.new_name);
        SELECT c.conname INTO found
        FROM pg_constraint c
        WHERE c.conrelid = 'rododazaz.edge_outbound_queue'::regclass
          AND c.contype = wanted.kind::"char"
          AND ARRAY(
                SELECT a.attname::text FROM pg_attribute a
                WHERE a.attrelid = c.conrelid AND a.attnum = ANY (c.conkey)
                ORDER BY a.attname) = wanted.columns
        ORDER BY c.conname
        LIMIT 1;
        IF found IS NOT NULL THEN
            EXECUTE format('ALTER TABLE rododazaz.edge_outbound_queue RENAME CONSTRAINT %I TO %I',
                           found, wanted.new_name);
        END IF;
    END LOOP;
END
$$;
)sql"},
    {112, "federation_families_members_gin", R"sql(-- Families are found by member ("members @> ..."): without an index on
-- the member list every such lookup reads the whole table.

CREATE INDEX IF NOT EXISTS federation_families_members_gin
    ON rododazaz.federation_families USING GIN (members);
)sql"},
    {113, "federation_communities_members_gin", R"sql(-- Communities are found by member ("members @> ..."), which every caller
-- scope and every community roster read asks: without an index on the
-- member list each such lookup reads the whole table.

CREATE INDEX IF NOT EXISTS federation_communities_members_gin
    ON rododazaz.federation_communities USING GIN (members);
)sql"},
    {114, "federation_stream_sth_witnesses_jsonb", R"sql(-- A stream tree head's witness cosignatures are kept as a JSON value, as
-- a fountain manifest's lists are: the column held their JSON text. Every
-- stored row keeps its list; a stored text that is not JSON (a row written
-- around the engine) becomes a JSON string, which a read still refuses as
-- no list of witnesses rather than stopping the upgrade.

CREATE FUNCTION pg_temp.witnesses_as_json(stored text) RETURNS jsonb LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
    RETURN stored::jsonb;
EXCEPTION WHEN others THEN
    RETURN to_jsonb(stored);
END
$$;

ALTER TABLE rododazaz.federation_stream_sth ALTER COLUMN witness_signatures DROP DEFAULT;

ALTER TABLE rododazaz.federation_stream_sth ALTER COLUMN witness_signatures TYPE JSONB
    USING pg_temp.witnesses_as_json(witness_signatures);

ALTER TABLE rododazaz.federation_stream_sth ALTER COLUMN witness_signatures SET DEFAULT '[]'::jsonb;

DROP FUNCTION pg_temp.witnesses_as_json(text);
)sql"},
};

}  // namespace

// As in the V090 table, the span covers a static array and takes its length from it, here five
// scripts from V110 to V114 in ascending order. Both arrays are called kScripts without clashing
// because each sits in an unnamed namespace, private to its own source file; these accessors are
// what other code links against.
std::span<const EmbeddedScript> scripts_v110_v129() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
