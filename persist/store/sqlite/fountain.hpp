// The SQLite fountain content store: signed manifests (content_manifest)
// and opaque coded symbols (content_symbols), realising the fountain store
// contract of persist/stream/fountain_store.hpp (its invariants hold here).
// The federation directory's fountain operations build one of these on the
// directory's connection (with no directory: they never admit).
#pragma once

#include <memory>

#include "persist/store/sqlite/connection.hpp"
#include "persist/stream/fountain_store.hpp"

namespace orvim::persist::store::sqlite {

using stream::Consent;
using stream::fountain_keep_count;
using stream::FountainContent;
using stream::FountainState;
using stream::held_meta_list_json;
using stream::SourceRef;

class SqliteFountainStore final : public stream::FountainStore {
 public:
  SqliteFountainStore(std::shared_ptr<GuardedConnection> conn, std::shared_ptr<federation::FederationDirectory> dir)
      : FountainStore(std::move(dir)), conn_(std::move(conn)) {}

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

  std::shared_ptr<GuardedConnection> conn_;
};

}  // namespace orvim::persist::store::sqlite
