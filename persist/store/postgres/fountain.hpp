// The Postgres fountain content store: the fountain contract
// (persist/stream/fountain_store.hpp) over `rododazaz.content_manifest`,
// `rododazaz.content_symbols` (keyed by content id, corpus kind and symbol id
// since V090) and `rododazaz.content_aggregation`. A unit (with a composite's
// aggregation row) is written in one transaction that first locks the
// (content id, corpus kind) pair, so two puts of different units under one
// pair cannot both pass the same-unit check. Symbols are bound as binary
// bytea; manifests' hashes and envelopes are JSONB.
#pragma once

#include <memory>

#include "persist/store/postgres/backend.hpp"
#include "persist/stream/fountain_store.hpp"

namespace orvim::persist::store::postgres {

// pg_row_to_aggregation_record: a row of `rododazaz.content_aggregation`, its
// columns read by name (a negative level: "aggregation_level out of u64
// range", then a negative fan-in: "fan_in out of u64 range").
Result<blob::AggregationRecordV1, stream::FountainStoreError> pg_row_to_aggregation_record(const PgRow& row);

class PostgresFountainStore final : public stream::FountainStore {
 public:
  PostgresFountainStore(std::shared_ptr<PostgresBackend> backend, std::shared_ptr<federation::FederationDirectory> dir)
      : FountainStore(std::move(dir)), backend_(std::move(backend)) {}

  R<std::optional<blob::FountainManifestV1>> read_fountain_manifest(const std::string& content_id,
                                                                   const std::string& corpus_kind) override;
  R<std::vector<federation::FountainHeldMeta>> list_held_fountain_content(const std::string& publisher_key_id) override;
  R<std::optional<blob::AggregationRecordV1>> get_aggregation(const std::string& aggregate_content_id) override;
  R<std::vector<blob::AggregationRecordV1>> list_aggregations_at_level(std::int64_t level, std::int64_t limit) override;

 private:
  R<void> write_unit(const blob::FountainManifestV1& m, const std::vector<blob::FountainSymbolV1>& symbols,
                     const blob::AggregationMetaV1* agg, std::int64_t aggregated_at_unix_ms) override;
  R<std::vector<blob::FountainSymbolV1>> read_symbols(const std::string& content_id) override;
  R<std::uint64_t> delete_symbols_beyond(const std::string& content_id, std::uint64_t keep, bool hard) override;

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace orvim::persist::store::postgres
