// Postgres schema scripts V110 onward.
#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {
namespace {

constexpr EmbeddedScript kScripts[] = {
    {110, "factor_rollup_meta_singleton", R"sql(-- The rollup watermark's one row is keyed by TRUE, and the singleton
-- check is named, as other programs reading the database expect; the
-- stored watermark is kept.

ALTER TABLE rododazaz.trace_events_factor_rollup_meta DROP CONSTRAINT IF EXISTS trace_events_factor_rollup_meta_id_check;

ALTER TABLE rododazaz.trace_events_factor_rollup_meta ALTER COLUMN id TYPE BOOLEAN USING (id = 1);

ALTER TABLE rododazaz.trace_events_factor_rollup_meta ALTER COLUMN id SET DEFAULT TRUE;

ALTER TABLE rododazaz.trace_events_factor_rollup_meta
    ADD CONSTRAINT trace_events_factor_rollup_meta_singleton CHECK (id);

INSERT INTO rododazaz.trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (TRUE, NULL) ON CONFLICT DO NOTHING;
)sql"},
};

}  // namespace

std::span<const EmbeddedScript> scripts_v110_v129() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
