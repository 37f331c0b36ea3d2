// The fountain content store's one contract, realised by the SQLite store
// (persist/store/sqlite/fountain.hpp) and the Postgres store
// (persist/store/postgres/fountain.hpp): signed manifests (never evicted) and
// opaque coded symbols (evictable). The store never runs the fountain code;
// it authenticates symbols against the signed hashes on the way in and on
// every read. `open_fountain_store` (dispatch.hpp) picks the realisation.
//
// Written once here: admission (fountain_admit.hpp) and the range checks of
// puts, the aggregator signature check, the symbol re-verification and the
// full / partial / envelope-only decision of reads, the keep counts of tier
// eviction, and the descent over aggregated sources.
//
// Invariants every realisation keeps:
//  (1) one symbol set per (content_id, corpus_kind): symbols are keyed by
//      both; a put of a different unit (another publisher, or other signed
//      symbol hashes) under a pair already held is refused
//      (fountain_admit_symbol_content_id) and never overwrites its symbols;
//  (2) a symbol read back is returned only when it still hashes to its signed
//      hash (otherwise fountain_integrity);
//  (3) eviction touches symbols only; manifests stay as provenance;
//  (4) a unit, and a composite with its aggregation row, is written in one
//      transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "persist/blob/aggregation.hpp"
#include "persist/blob/fountain.hpp"
#include "persist/federation/directory.hpp"
#include "persist/stream/fountain_error.hpp"

namespace orvim::persist::stream {

enum class FountainState : std::uint8_t { Full, Partial, EnvelopeOnly };

struct FountainContent {
  blob::FountainManifestV1 manifest;
  std::vector<blob::FountainSymbolV1> symbols;  // empty for EnvelopeOnly
  std::uint64_t present = 0;
  FountainState state = FountainState::EnvelopeOnly;
  // The degraded-read JSON for the host: keys sorted at every level,
  // compact, text as UTF-8 (the escaped canonical form is for signing bytes
  // only).
  std::string to_json() const;
};

// Tier codes: 0 full, 1 t2, 2 t3, 3 t4, 4 t5, 5 the floor (same as t5).
std::uint64_t fountain_keep_count(std::uint8_t tier, std::uint32_t n, std::uint32_t k, std::uint32_t m);

// FountainHeldMeta JSON: members in declaration order, compact.
std::string held_meta_list_json(const std::vector<federation::FountainHeldMeta>& list);

enum class Consent : std::uint8_t { Active, Withdrawn, Unknown };

// One source of a descent: (content_id, corpus_kind).
using SourceRef = std::pair<std::string, std::string>;

// The columns of a stored manifest row, as read from either back end.
struct ManifestColumns {
  std::string content_id, corpus_kind;
  std::int64_t manifest_version = 0, n_source = 0, k_repair = 0, symbol_size = 0, original_content_length = 0,
               min_viable_symbols = 0;
  json::Value symbol_hashes;  // a JSON array of hex strings
  json::Value envelope;
  std::string signature, signature_ml_dsa_65, pqc_key_id;
};
// manifest_range_error: the first of the range checks, in column order
// (manifest_version, n_source, k_repair, symbol_size,
// original_content_length, min_viable_symbols), that the stored integers
// fail ("{column} out of u16/u32/u64 range"), else nothing.
std::optional<FountainStoreError> manifest_range_error(const ManifestColumns& c);
// manifest_from_columns: the range checks, then the manifest.
Result<blob::FountainManifestV1, FountainStoreError> manifest_from_columns(ManifestColumns c);

// unit_clash: the refusal of invariant 1 for one manifest stored under the
// content id (its corpus kind, publisher and signed hashes): other signed
// hashes under any corpus kind, or another publisher under the same pair;
// else nothing.
std::optional<FountainStoreError> unit_clash(const blob::FountainManifestV1& m, const std::string& stored_corpus_kind,
                                             const std::string& stored_publisher,
                                             const std::vector<std::string>& stored_hashes);

class FountainStore {
 public:
  template <class T>
  using R = Result<T, FountainStoreError>;

  virtual ~FountainStore() = default;
  FountainStore(const FountainStore&) = delete;
  FountainStore& operator=(const FountainStore&) = delete;

  R<void> put_fountain_content(const blob::FountainManifestV1& manifest,
                               const std::vector<blob::FountainSymbolV1>& symbols);
  R<std::optional<FountainContent>> get_fountain_content(const std::string& content_id, const std::string& corpus_kind);
  R<std::uint64_t> evict_to_tier(const std::string& content_id, const std::string& corpus_kind, std::uint8_t tier);
  R<std::uint64_t> hard_delete(const std::string& content_id, const std::string& corpus_kind);
  R<void> put_aggregated_tier(const blob::FountainManifestV1& manifest,
                              const std::vector<blob::FountainSymbolV1>& symbols, const blob::AggregationMetaV1& agg,
                              std::int64_t aggregated_at_unix_ms);
  // target_tier: a fountain tier code, 5 for the floor.
  R<std::uint64_t> descend_aggregated_sources(const std::string& aggregate_content_id,
                                              const std::vector<SourceRef>& sources, Consent consent,
                                              bool under_capacity_pressure, std::uint8_t target_tier);
  R<std::uint64_t> evict_aggregated_tier(const std::string& aggregate_content_id, std::uint32_t tier);

  virtual R<std::optional<blob::FountainManifestV1>> read_fountain_manifest(const std::string& content_id,
                                                                           const std::string& corpus_kind) = 0;
  // list_held_fountain_content: the publisher's units, newest admission
  // first (ties by content id), with the held symbol count of each.
  virtual R<std::vector<federation::FountainHeldMeta>> list_held_fountain_content(
      const std::string& publisher_key_id) = 0;
  virtual R<std::optional<blob::AggregationRecordV1>> get_aggregation(const std::string& aggregate_content_id) = 0;
  // list_aggregations_at_level: oldest first (ties by id); a negative limit
  // lists none.
  virtual R<std::vector<blob::AggregationRecordV1>> list_aggregations_at_level(std::int64_t level,
                                                                               std::int64_t limit) = 0;

 protected:
  explicit FountainStore(std::shared_ptr<federation::FederationDirectory> dir) : dir_(std::move(dir)) {}

  // write_unit: manifest and symbols of an admitted unit (and the composite's
  // aggregation row when `agg` is given) in one transaction; refuses with
  // `unit_clash`.
  virtual R<void> write_unit(const blob::FountainManifestV1& m, const std::vector<blob::FountainSymbolV1>& symbols,
                             const blob::AggregationMetaV1* agg, std::int64_t aggregated_at_unix_ms) = 0;
  // read_symbols: the stored symbols of the content id by symbol id (every
  // corpus kind of the content id shares them).
  virtual R<std::vector<blob::FountainSymbolV1>> read_symbols(const std::string& content_id) = 0;
  // delete_symbols_beyond: deletes all but the `keep` symbols of the content
  // id that rank first by (retention_priority, symbol_id); the count deleted.
  // `hard` (a hard delete, keep 0) selects the failure text.
  virtual R<std::uint64_t> delete_symbols_beyond(const std::string& content_id, std::uint64_t keep, bool hard) = 0;

  std::shared_ptr<federation::FederationDirectory> dir_;
};

}  // namespace orvim::persist::stream
