// The SQLite fountain content store: signed manifests (content_manifest,
// never evicted) and opaque coded symbols (content_symbols, evictable). The
// store never runs the fountain code; it authenticates symbols against the
// signed hashes on the way in and on every read.
//
// Invariants beyond admission (fountain_admit.hpp):
//  (1) one symbol set per (content_id, corpus_kind): symbols are keyed by
//      both, so corpora publishing under one content id keep apart; a put
//      of a different unit (another publisher, or other signed symbol
//      hashes) under a pair already held is refused
//      (fountain_admit_symbol_content_id) and never overwrites its symbols;
//  (2) a symbol read back is returned only when it still hashes to its signed
//      hash (otherwise fountain_integrity);
//  (3) eviction touches symbols only; manifests stay as provenance.
//
// Aggregation tiers: a composite is an ordinary unit (same admission, so its
// envelope keys are the publisher's directory keys) plus one write-once row
// of content_aggregation whose member commitment and opaque payload are
// verified by the aggregator signature before anything is written. A descent
// re-derives the stored commitment from the sources presented and then keeps,
// sheds (to a tier, under capacity pressure) or hard-deletes (withdrawn
// consent) their symbols; the composite itself is never touched by it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/blob/aggregation.hpp"
#include "persist/blob/fountain.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/stream/fountain_error.hpp"

namespace orvim::persist::store::sqlite {

enum class FountainState : std::uint8_t { Full, Partial, EnvelopeOnly };

struct FountainContent {
  blob::FountainManifestV1 manifest;
  std::vector<blob::FountainSymbolV1> symbols;  // empty for EnvelopeOnly
  std::uint64_t present = 0;
  FountainState state = FountainState::EnvelopeOnly;
  // The degraded-read JSON: keys sorted at every level, compact.
  std::string to_json() const;
};

// Tier codes: 0 full, 1 t2, 2 t3, 3 t4, 4 t5, 5 the floor (same as t5).
std::uint64_t fountain_keep_count(std::uint8_t tier, std::uint32_t n, std::uint32_t k, std::uint32_t m);

// FountainHeldMeta JSON: members in declaration order, compact.
std::string held_meta_list_json(const std::vector<federation::FountainHeldMeta>& list);

enum class Consent : std::uint8_t { Active, Withdrawn, Unknown };

// One source of a descent: (content_id, corpus_kind).
using SourceRef = std::pair<std::string, std::string>;

class SqliteFountainStore {
 public:
  template <class T>
  using R = Result<T, stream::FountainStoreError>;

  SqliteFountainStore(std::shared_ptr<GuardedConnection> conn, std::shared_ptr<federation::FederationDirectory> dir)
      : conn_(std::move(conn)), dir_(std::move(dir)) {}

  R<void> put_fountain_content(const blob::FountainManifestV1& manifest,
                               const std::vector<blob::FountainSymbolV1>& symbols);
  R<std::optional<FountainContent>> get_fountain_content(const std::string& content_id, const std::string& corpus_kind);
  R<std::vector<federation::FountainHeldMeta>> list_held_fountain_content(const std::string& publisher_key_id);
  R<std::optional<blob::FountainManifestV1>> read_fountain_manifest(const std::string& content_id,
                                                                   const std::string& corpus_kind);
  R<std::uint64_t> evict_to_tier(const std::string& content_id, const std::string& corpus_kind, std::uint8_t tier);
  R<std::uint64_t> hard_delete(const std::string& content_id, const std::string& corpus_kind);

  R<void> put_aggregated_tier(const blob::FountainManifestV1& manifest,
                              const std::vector<blob::FountainSymbolV1>& symbols, const blob::AggregationMetaV1& agg,
                              std::int64_t aggregated_at_unix_ms);
  R<std::optional<blob::AggregationRecordV1>> get_aggregation(const std::string& aggregate_content_id);
  R<std::vector<blob::AggregationRecordV1>> list_aggregations_at_level(std::int64_t level, std::int64_t limit);
  // target_tier: a fountain tier code, 5 for the floor.
  R<std::uint64_t> descend_aggregated_sources(const std::string& aggregate_content_id,
                                              const std::vector<SourceRef>& sources, Consent consent,
                                              bool under_capacity_pressure, std::uint8_t target_tier);
  R<std::uint64_t> evict_aggregated_tier(const std::string& aggregate_content_id, std::uint32_t tier);

 private:
  std::shared_ptr<GuardedConnection> conn_;
  std::shared_ptr<federation::FederationDirectory> dir_;
};

}  // namespace orvim::persist::store::sqlite
