// Postgres schema scripts V090 onward.
//
// V090 keys coded symbols by (content_id, corpus_kind, symbol_id), as the
// SQLite script of the same version does: two corpora may publish units
// under one content id, each with symbols of its own. Existing symbols are
// copied once per manifest of their content id (every manifest of one
// content id signed the same symbols while the old key was in force);
// symbols without any manifest could never be read and are not carried over.
#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {
namespace {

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
};

}  // namespace

std::span<const EmbeddedScript> scripts_v090_v109() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
