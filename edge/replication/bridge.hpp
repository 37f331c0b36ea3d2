// The replication bridge: what the anti-entropy protocol sees of the local
// federation directory. For each of the thirteen kinds it answers three
// questions: which records do I hold (`summarize`), what are the bytes of the
// record behind this hash (`envelope`, from the records the last summary of
// the kind listed), and admit this record a peer sent (`ingest`, through the
// directory's own put operation and so its whole admission).
//
// Per-subject kinds list records of the subject key ids (the replication
// peers) and take the stored row hash as reference; the three registry kinds
// list once and take SHA-256 of the RFC 8785 form of the wrapper.
//
// Envelope cache and index. Summaries put the records' bytes into a cache
// bounded by its number of entries (first in, first out by first insertion,
// shared by all kinds), and each kind keeps an index of its latest summary:
// hash and reading rule (a few dozen bytes a record). `envelope` answers
// from the cache alone and never reads the directory: a record evicted
// since it was listed is served again only once a later summary of its
// kind lists it again. Nothing is kept on disk.
//
// Holdings. A record the directory holds but no summary of ours lists (it
// is about a key that is none of our subjects) is remembered as held once
// `ingest` admitted it or found it stored, so a peer's summary that names
// it does not make us ask for it every round.
//
// Reading rules. A record travels to a peer only when that peer may read it
// under the directory's read scope: attestations carry a cohort scope and a
// tier (local-tier records stay with their producer); every other replicated
// kind is federation-wide. `summarize_for` and `envelope_for` apply the rule
// for one reader key id.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "edge/replication/protocol.hpp"
#include "orvim-verify-core/threshold.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/read_scope.hpp"

namespace orvim::edge::replication {

// Who may read one record: the cohort it is scoped to with the key it is
// about, and for local-tier records the producer.
struct ReadRule {
  std::string cohort = "federation";
  std::string target_key_id;
  bool local_tier = false;
  std::string producer_key_id;

  bool allows(const persist::federation::CallerScope& scope) const;
};

class ReplicationBridge {
 public:
  virtual ~ReplicationBridge() = default;
  // Every record of the kind held here. Never fails: a failed listing counts
  // as empty.
  virtual std::vector<EnvelopeRef> summarize(EnvelopeKind kind) = 0;
  // The cached bytes of a record a summary of `kind` listed, or nothing
  // (never listed, or evicted since); never reads the directory.
  virtual std::optional<Bytes> envelope(EnvelopeKind kind, const Hash32& hash) = 0;
  // True only when the directory admitted the record.
  virtual bool ingest(EnvelopeKind kind, ByteSpan bytes) = 0;
  // Whether this side holds the record: listed by a summary of the kind, or
  // admitted (or found already stored) by `ingest`. What the peer offers
  // and this answers true for is not asked for again.
  virtual bool holds(EnvelopeKind kind, const Hash32& hash) = 0;
  // `summarize`, keeping what `reader_key_id` may read.
  virtual std::vector<EnvelopeRef> summarize_for(EnvelopeKind kind, std::string_view reader_key_id) = 0;
  // `envelope`, only when `reader_key_id` may read the record.
  virtual std::optional<Bytes> envelope_for(EnvelopeKind kind, const Hash32& hash, std::string_view reader_key_id) = 0;
};

// Providers needed to ingest the registry kinds.
struct RegistryAdmissionInputs {
  std::function<std::vector<verify::ThresholdMember>()> key_directory;
  std::function<std::vector<std::string>()> root_stewards;
  std::function<std::vector<verify::ThresholdMember>()> steward_roster;
};

class DirectoryReplicationBridge final : public ReplicationBridge {
 public:
  using Subjects = std::function<std::vector<std::string>()>;

  // `cache_capacity` bounds the byte cache (at least one entry is kept).
  DirectoryReplicationBridge(std::shared_ptr<persist::federation::FederationDirectory> directory, Subjects subjects,
                             std::size_t cache_capacity, std::uint32_t since_limit);

  void set_registry_admission(RegistryAdmissionInputs inputs) { registry_admission_ = std::move(inputs); }

  std::vector<EnvelopeRef> summarize(EnvelopeKind kind) override;
  std::optional<Bytes> envelope(EnvelopeKind kind, const Hash32& hash) override;
  bool ingest(EnvelopeKind kind, ByteSpan bytes) override;
  std::vector<EnvelopeRef> summarize_for(EnvelopeKind kind, std::string_view reader_key_id) override;
  std::optional<Bytes> envelope_for(EnvelopeKind kind, const Hash32& hash, std::string_view reader_key_id) override;
  bool holds(EnvelopeKind kind, const Hash32& hash) override;

  // Number of records whose bytes are cached now (all kinds).
  std::size_t cached_entries() const;

 private:
  struct Entry {
    ReadRule rule;
  };
  struct Item {
    Hash32 hash{};
    std::uint64_t seq = 0;
    std::string bytes;
    ReadRule rule;
  };
  using KindIndex = std::map<Hash32, Entry>;
  using CacheKey = std::pair<std::uint8_t, Hash32>;

  // The kind's records from the directory, of every subject.
  std::vector<Item> collect(EnvelopeKind kind);
  // Lists the kind, replaces its index and fills the cache.
  std::vector<std::pair<EnvelopeRef, ReadRule>> list(EnvelopeKind kind);
  std::optional<Entry> indexed(EnvelopeKind kind, const Hash32& hash) const;
  std::optional<Bytes> cached(EnvelopeKind kind, const Hash32& hash) const;
  void cache_put(EnvelopeKind kind, const Hash32& hash, std::string_view bytes);
  std::optional<persist::federation::CallerScope> scope_of(std::string_view reader_key_id);

  std::shared_ptr<persist::federation::FederationDirectory> directory_;
  Subjects subjects_;
  std::size_t cache_capacity_;
  std::uint32_t since_limit_;
  std::optional<RegistryAdmissionInputs> registry_admission_;

  mutable std::mutex mu_;
  std::array<std::shared_ptr<const KindIndex>, kEnvelopeKindCount> indexes_;
  std::map<CacheKey, Bytes> cache_entries_;
  std::deque<CacheKey> cache_order_;
  // Every hash known to be held here, by kind (32 bytes a record).
  std::array<std::set<Hash32>, kEnvelopeKindCount> held_;
  void mark_held(EnvelopeKind kind, const Hash32& hash);
};

// Milliseconds since the epoch, sub-millisecond part dropped, 0 before 1970.
std::uint64_t seq_of(UtcTime t);
// 32 bytes from 64 hexadecimal digits of either case, else nothing.
std::optional<Hash32> row_hash_bytes(std::string_view hex);

}  // namespace orvim::edge::replication
