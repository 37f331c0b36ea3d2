// Postgres schema scripts V110 onward.
#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {
namespace {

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
};

}  // namespace

std::span<const EmbeddedScript> scripts_v110_v129() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
