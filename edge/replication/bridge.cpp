// The directory bridge: listings, the envelope store and admission.
#include "edge/replication/bridge.hpp"

#include <algorithm>
#include <set>

#include "base/codec.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::edge::replication {

namespace fed = persist::federation;

namespace {

// Cohorts open to any reader, even one whose scope cannot be resolved, unless the record is
// local-tier. ReadRule::allows, summarize_for and envelope_for all consult this list, so a name
// added here opens that cohort in all three.
constexpr std::array<std::string_view, 4> kBroadCohorts = {"affiliations", "species", "biosphere", "federation"};

// Turns a failed listing into an empty one, so one failing query leaves the other subjects'
// records in the summary. Callers cannot tell a failure from a subject without records.
template <class T>
std::vector<T> or_empty(fed::DirResult<std::vector<T>> r) {
  return r ? std::move(*r) : std::vector<T>{};
}

// The envelope bytes of one per-subject record, with its row hash, seq and
// reading rule.
struct Listed {
  std::string row_hash;
  std::uint64_t seq = 0;
  std::string bytes;
  ReadRule rule;
};

// Leaves the rule at its defaults, cohort "federation" and not local-tier, which every reader
// passes. A kind with narrower reading must set the rule after this call, as wrap_attestation
// does.
template <class Wrapper, class Record>
Listed wrap(Record r, UtcTime stamp) {
  Listed l;
  // The hash has to be read before the record is moved into the wrapper below.
  l.row_hash = r.persist_row_hash;
  l.seq = seq_of(stamp);
  l.bytes = Wrapper{std::move(r)}.write_json();
  return l;
}

Listed wrap_attestation(fed::Attestation a) {
  // Passes a copy of the attestation, because the rule fields are still read from `a` afterwards.
  Listed l = wrap<fed::SignedAttestation>(a, a.asserted_at);
  l.rule.cohort = a.cohort_scope;
  l.rule.target_key_id = a.attested_key_id;
  // Any tier other than the federation one counts as local, so an unfamiliar tier value narrows
  // the readers to the producer instead of opening the record.
  l.rule.local_tier = a.tier != fed::kFederationScope;
  l.rule.producer_key_id = a.attesting_key_id;
  return l;
}

// The records of one subject for a per-subject kind, in the directory's order.
std::vector<Listed> list_subject(fed::FederationDirectory& d, EnvelopeKind kind, const std::string& id) {
  std::vector<Listed> out;
  auto all = [&](auto records, auto&& one) {
    for (auto& r : records) out.push_back(one(std::move(r)));
  };
  switch (kind) {
    case EnvelopeKind::Key: {
      // Two layers to check: the lookup itself may fail, and a successful lookup may hold no key.
      // Either way the subject adds nothing.
      auto k = d.lookup_public_key(id);
      if (k && *k) out.push_back(wrap<fed::SignedKeyRecord>(**k, (*k)->valid_from));
      break;
    }
    case EnvelopeKind::Attestation:
      // An attestation can come up more than once: from both queries when a subject attests about
      // itself, or under two subjects when one attests about the other. `list` drops the repeats
      // by hash.
      all(or_empty(d.list_attestations_for(id)), wrap_attestation);
      all(or_empty(d.list_attestations_by(id)), wrap_attestation);
      break;
    case EnvelopeKind::Revocation:
      all(or_empty(d.revocations_for(id)),
          [](fed::Revocation r) { return wrap<fed::SignedRevocation>(r, r.revoked_at); });
      break;
    case EnvelopeKind::IdentityOccurrence:
      all(or_empty(d.list_identity_occurrences_for(id)),
          [](fed::IdentityOccurrence r) { return wrap<fed::SignedIdentityOccurrence>(r, r.asserted_at); });
      break;
    case EnvelopeKind::Family:
      all(or_empty(d.list_families_for_member(id)),
          [](fed::Family r) { return wrap<fed::SignedFamily>(r, r.founded_at); });
      break;
    case EnvelopeKind::Community:
      all(or_empty(d.list_communities_for_member(id)),
          [](fed::Community r) { return wrap<fed::SignedCommunity>(r, r.founded_at); });
      break;
    case EnvelopeKind::IdentityOccurrenceRevocation:
      all(or_empty(d.list_identity_occurrence_revocations_for(id)), [](fed::IdentityOccurrenceRevocation r) {
        return wrap<fed::SignedIdentityOccurrenceRevocation>(r, r.revoked_at);
      });
      break;
    case EnvelopeKind::FamilyMembershipRevocation:
      all(or_empty(d.list_family_membership_revocations_for(id)), [](fed::FamilyMembershipRevocation r) {
        return wrap<fed::SignedFamilyMembershipRevocation>(r, r.removed_at);
      });
      break;
    case EnvelopeKind::CommunityMembershipRevocation:
      all(or_empty(d.list_community_membership_revocations_for(id)), [](fed::CommunityMembershipRevocation r) {
        return wrap<fed::SignedCommunityMembershipRevocation>(r, r.removed_at);
      });
      break;
    case EnvelopeKind::LocationProof:
      all(or_empty(d.list_location_proofs_for(id)),
          [](fed::LocationProof r) { return wrap<fed::SignedLocationProof>(r, r.asserted_at); });
      break;
    // The registry kinds have no subject; `collect` lists them itself and does not come here for
    // them.
    default: break;
  }
  return out;
}

// A registry record: the reference hash is SHA-256 of the wrapper's RFC 8785
// form; the bytes sent are its compact form.
std::optional<std::pair<Hash32, std::string>> registry_entry(const json::Value& wrapper, std::string compact) {
  // Hashing the canonical form makes the reference independent of member order and spacing, so two
  // sides holding the same wrapper get the same hash. A wrapper with no canonical form gets no
  // entry and stays out of the summary.
  auto canonical = crypto::to_jcs_bytes(wrapper);
  if (!canonical) return std::nullopt;
  return std::pair{crypto::sha256(as_bytes(*canonical)), std::move(compact)};
}

// Parses, hands the wrapper to `put`; on success or when `stored` finds the
// very record already in the directory, reports its hash through `held`.
template <class Wrapper>
bool admit(std::string_view text, auto&& put, auto&& record_of, auto&& held, auto&& stored) {
  auto parsed = Wrapper::deserialize_json_edge(text);
  if (!parsed) return false;
  const auto& record = record_of(*parsed);
  // The hash is computed from the parsed record, not read from a hash the sender may have filled
  // in, so what is marked as held matches the content that was put.
  const std::string hash_hex = record.compute_persist_row_hash();
  const auto hash = row_hash_bytes(hash_hex);
  // The directory's answer alone decides the result: a hash that does not decode only skips the
  // marking, and the admitted record still returns true.
  if (put(*parsed).has_value()) {
    if (hash) held(*hash);
    return true;
  }
  // A refused put may be a repeat. When the stored row has the same hash it is marked as held, so
  // the peer's next offer is not asked for again, yet the result stays false because nothing new
  // was admitted.
  if (hash && stored(record, hash_hex)) held(*hash);
  return false;
}

// Stands in for `stored` in kinds where no stored row is looked up. After a refused put such a
// record counts as held only if a summary lists it or an earlier put admitted it.
constexpr auto kNotLooked = [](const auto&, const std::string&) { return false; };

}  // namespace

std::uint64_t seq_of(UtcTime t) {
  // Must come before the cast below, which would turn negative seconds into a huge unsigned number
  // and so a far too high seq.
  if (t.seconds < 0) return 0;
  // For example, 1700000000 s and 123456789 ns give 1700000000000 + 123 = 1700000000123.
  return static_cast<std::uint64_t>(t.seconds) * 1000 + t.nanos / 1000000;
}

std::optional<Hash32> row_hash_bytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto b = hex_decode(hex);
  // The length is checked again after decoding because the copy below writes into a fixed array of
  // 32 bytes.
  if (!b || b->size() != 32) return std::nullopt;
  Hash32 h{};
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

// The local-tier test comes on top of the cohort test and does not replace it. A local-tier record
// of cohort "self" needs a reader who is its producer and whose identity key is also the target; a
// local-tier "species" record needs only the producer.
bool ReadRule::allows(const fed::CallerScope& scope) const {
  if (local_tier) {
    if (!scope.authenticated) return false;
    // The producer may match either the reader's identity key or the key of its current
    // occurrence.
    if (producer_key_id != scope.identity_key_id && producer_key_id != scope.occurrence_key_id) return false;
  }
  if (std::find(kBroadCohorts.begin(), kBroadCohorts.end(), cohort) != kBroadCohorts.end()) return true;
  if (!scope.authenticated) return false;
  if (cohort == "self") return target_key_id == scope.identity_key_id;
  // Binary search needs the scope's key lists sorted in ascending string order; in an unsorted
  // list a member could be missed and refused. The community test below relies on the same.
  if (cohort == "family") return std::binary_search(scope.family_key_ids.begin(), scope.family_key_ids.end(), target_key_id);
  if (cohort == "community")
    return std::binary_search(scope.community_key_ids.begin(), scope.community_key_ids.end(), target_key_id);
  // An unknown cohort name is readable by nobody.
  return false;
}

// `directory` must not be null, as it is dereferenced without a check. `subjects` may be empty;
// the per-subject kinds then list nothing.
DirectoryReplicationBridge::DirectoryReplicationBridge(std::shared_ptr<fed::FederationDirectory> directory,
                                                       Subjects subjects, std::size_t cache_capacity,
                                                       std::uint32_t since_limit)
    : directory_(std::move(directory)),
      subjects_(std::move(subjects)),
      cache_capacity_(cache_capacity),
      since_limit_(since_limit) {}

// Reads the directory without taking mu_, so lookups in the cache and index need not wait for a
// slow listing. Repeated records are left in for `list` to drop.
std::vector<DirectoryReplicationBridge::Item> DirectoryReplicationBridge::collect(EnvelopeKind kind) {
  std::vector<Item> items;
  auto& d = *directory_;
  auto registry = [&](const json::Value& wrapper, std::string compact, UtcTime stamp) {
    if (auto e = registry_entry(wrapper, std::move(compact)))
      items.push_back(Item{e->first, seq_of(stamp), std::move(e->second), {}});
  };
  switch (kind) {
    case EnvelopeKind::Organization:
      for (auto& o : or_empty(d.list_organizations_since(std::nullopt, since_limit_))) {
        // The stamp is copied out first, since the next line moves the record into its wrapper.
        const auto stamp = o.asserted_at;
        fed::SignedOrganization w{std::move(o)};
        registry(w.to_json_value(), w.write_json(), stamp);
      }
      break;
    case EnvelopeKind::OrgMembership:
      for (auto& m : or_empty(d.list_org_memberships_since(std::nullopt, since_limit_))) {
        const auto stamp = m.asserted_at;
        fed::SignedOrgMembership w{std::move(m)};
        registry(w.to_json_value(), w.write_json(), stamp);
      }
      break;
    case EnvelopeKind::PartnerRecord:
      // These come from the directory already wrapped, so they are encoded as they are.
      for (auto& p : or_empty(d.list_signed_partner_records_since(std::nullopt, since_limit_)))
        registry(p.to_json_value(), p.write_json(), p.partner_record.asserted_at);
      break;
    default: {
      const std::vector<std::string> subjects = subjects_ ? subjects_() : std::vector<std::string>{};
      for (const auto& subject : subjects) {
        for (auto& l : list_subject(d, kind, subject)) {
          auto h = row_hash_bytes(l.row_hash);
          // Without a 32-byte hash no peer could name the record, so it is left out.
          if (!h) continue;
          items.push_back(Item{*h, l.seq, std::move(l.bytes), std::move(l.rule)});
        }
      }
      break;
    }
  }
  return items;
}

// The key joins kind and hash, so the same hash under two kinds makes two entries.
void DirectoryReplicationBridge::cache_put(EnvelopeKind kind, const Hash32& hash, std::string_view bytes) {
  // Caller holds mu_. First in, first out by first insertion; a present
  // entry keeps its bytes and its place.
  CacheKey key{static_cast<std::uint8_t>(kind), hash};
  if (cache_entries_.contains(key)) return;
  // Makes room before inserting: with capacity 2 and a, b cached, adding c drops a. The test for
  // an empty queue keeps front() valid and lets capacity 0 still hold one entry.
  if (cache_entries_.size() >= cache_capacity_ && !cache_order_.empty()) {
    cache_entries_.erase(cache_order_.front());
    cache_order_.pop_front();
  }
  // The map and the queue must change together, each holding a key exactly once; otherwise an
  // eviction would miss its entry and the cache could outgrow its bound.
  cache_entries_.emplace(key, Bytes(bytes.begin(), bytes.end()));
  cache_order_.push_back(key);
}

// Everything that summarizes goes through here, and this is the only place that fills the index
// and the cache. With an empty cache of capacity 1000, listing 1500 records leaves the bytes of
// the last 1000 only; the first 500 are still referenced and held.
std::vector<std::pair<EnvelopeRef, ReadRule>> DirectoryReplicationBridge::list(EnvelopeKind kind) {
  auto items = collect(kind);
  std::vector<std::pair<EnvelopeRef, ReadRule>> out;
  out.reserve(items.size());
  auto index = std::make_shared<KindIndex>();
  std::lock_guard lock(mu_);
  auto& held = held_[static_cast<std::size_t>(kind)];
  for (auto& it : items) {
    // The first occurrence wins, so a record reached through several subjects is offered once.
    if (index->contains(it.hash)) continue;
    // The rule is copied here because it is moved into the result a few lines down.
    index->emplace(it.hash, Entry{it.rule});
    held.insert(it.hash);
    cache_put(kind, it.hash, it.bytes);
    out.push_back({EnvelopeRef{it.hash, it.seq}, std::move(it.rule)});
  }
  // Replacing the whole index drops records that are no longer listed, while held_ only ever
  // grows.
  indexes_[static_cast<std::size_t>(kind)] = std::move(index);
  return out;
}

// Returns a copy, so the caller can apply the rule after mu_ is released. Before the first summary
// of a kind there is no index and the answer is nothing.
std::optional<DirectoryReplicationBridge::Entry> DirectoryReplicationBridge::indexed(EnvelopeKind kind,
                                                                                     const Hash32& hash) const {
  std::lock_guard lock(mu_);
  const auto& index = indexes_[static_cast<std::size_t>(kind)];
  if (!index) return std::nullopt;
  auto it = index->find(hash);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> DirectoryReplicationBridge::cached(EnvelopeKind kind, const Hash32& hash) const {
  std::lock_guard lock(mu_);
  auto it = cache_entries_.find(CacheKey{static_cast<std::uint8_t>(kind), hash});
  if (it == cache_entries_.end()) return std::nullopt;
  // Copied under the lock, since a later cache_put may evict the entry.
  return it->second;
}

// Applies no reading rule: the result names records that a given peer may not be allowed to read.
std::vector<EnvelopeRef> DirectoryReplicationBridge::summarize(EnvelopeKind kind) {
  std::vector<EnvelopeRef> refs;
  for (auto& [r, rule] : list(kind)) refs.push_back(r);
  return refs;
}

// Folds a failed resolution into nothing, which both callers treat as a reader of broad records
// only.
std::optional<fed::CallerScope> DirectoryReplicationBridge::scope_of(std::string_view reader_key_id) {
  auto s = fed::resolve_caller_admission(*directory_, reader_key_id);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Filters only what is returned. The index and cache behind it still take in every listed record,
// so envelope_for has to test the rule again.
std::vector<EnvelopeRef> DirectoryReplicationBridge::summarize_for(EnvelopeKind kind, std::string_view reader_key_id) {
  auto listed = list(kind);
  std::vector<EnvelopeRef> refs;
  refs.reserve(listed.size());
  std::optional<fed::CallerScope> scope;
  // Kept apart from `scope` so that a failed resolution is remembered too; the reader is resolved
  // at most once per call, and not at all when every record is broad.
  bool resolved = false;
  for (auto& [r, rule] : listed) {
    const bool broad = !rule.local_tier && std::find(kBroadCohorts.begin(), kBroadCohorts.end(), rule.cohort) != kBroadCohorts.end();
    if (!broad) {
      if (!resolved) {
        scope = scope_of(reader_key_id);
        resolved = true;
      }
      // A reader whose scope cannot be resolved sees the broad records only.
      if (!scope || !rule.allows(*scope)) continue;
    }
    refs.push_back(r);
  }
  return refs;
}

std::optional<Bytes> DirectoryReplicationBridge::envelope(EnvelopeKind kind, const Hash32& hash) {
  return cached(kind, hash);
}

// The rule comes from the latest summary's index and the bytes from the cache, so both must know
// the hash. A record that dropped out of the latest listing is refused here even while `envelope`
// can still serve its bytes.
std::optional<Bytes> DirectoryReplicationBridge::envelope_for(EnvelopeKind kind, const Hash32& hash,
                                                              std::string_view reader_key_id) {
  auto entry = indexed(kind, hash);
  if (!entry) return std::nullopt;
  const ReadRule& rule = entry->rule;
  const bool broad = !rule.local_tier && std::find(kBroadCohorts.begin(), kBroadCohorts.end(), rule.cohort) != kBroadCohorts.end();
  if (!broad) {
    // Resolved afresh on each call, and with mu_ released, so a change in the reader's memberships
    // counts at the next request.
    auto scope = scope_of(reader_key_id);
    if (!scope || !rule.allows(*scope)) return std::nullopt;
  }
  // The lock was released since the index lookup, so the bytes may have been evicted meanwhile;
  // the answer is then nothing.
  return cached(kind, hash);
}

// Answers from memory alone: a record stored in the directory by another route counts only after a
// summary lists it.
bool DirectoryReplicationBridge::holds(EnvelopeKind kind, const Hash32& hash) {
  std::lock_guard lock(mu_);
  return held_[static_cast<std::size_t>(kind)].contains(hash);
}

// Takes mu_ itself, and the mutex is not recursive, so it must not be called with mu_ held; `list`
// inserts into held_ directly for that reason.
void DirectoryReplicationBridge::mark_held(EnvelopeKind kind, const Hash32& hash) {
  std::lock_guard lock(mu_);
  held_[static_cast<std::size_t>(kind)].insert(hash);
}

std::size_t DirectoryReplicationBridge::cached_entries() const {
  std::lock_guard lock(mu_);
  return cache_entries_.size();
}

bool DirectoryReplicationBridge::ingest(EnvelopeKind kind, ByteSpan bytes) {
  auto& d = *directory_;
  const std::string_view text = as_chars(bytes);
  auto held = [&](const Hash32& h) { mark_held(kind, h); };
  // The same record already stored: admission refuses a repeat of some
  // kinds, but the record is held all the same.
  auto same_row = [](const auto& found, const std::string& hex) {
    // Checks that the lookup succeeded, that it found a row, and that the row is this very record:
    // another record under the same id does not count as held.
    return found && *found && (*found)->persist_row_hash == hex;
  };
  auto key_stored = [&](const fed::KeyRecord& r, const std::string& hex) { return same_row(d.lookup_public_key(r.key_id), hex); };
  auto att_stored = [&](const fed::Attestation& r, const std::string& hex) {
    return same_row(d.get_attestation(r.attestation_id), hex);
  };
  auto rev_stored = [&](const fed::Revocation& r, const std::string& hex) {
    return same_row(d.get_revocation(r.revocation_id), hex);
  };
  // A group is put once; the same group sent again is already held.
  auto family_stored = [&](const fed::Family& r, const std::string& hex) {
    return same_row(d.lookup_family(r.family_key_id), hex);
  };
  auto community_stored = [&](const fed::Community& r, const std::string& hex) {
    return same_row(d.lookup_community(r.community_key_id), hex);
  };
  // The first argument is an empty wrapper whose type alone is used, to choose the parser.
  auto registry = [&](auto wrapper_tag, auto&& put) {
    using Wrapper = decltype(wrapper_tag);
    // Until set_registry_admission has been called, the registry kinds are refused before anything
    // is parsed.
    if (!registry_admission_) return false;
    auto parsed = Wrapper::deserialize_json_edge(text);
    if (!parsed) return false;
    if (!put(*parsed).has_value()) return false;
    // Uses the same canonical hash as `collect`, so a peer's summary naming this record matches.
    // Only the hash is needed, hence the empty text.
    if (auto e = registry_entry(parsed->to_json_value(), {})) held(e->first);
    return true;
  };
  switch (kind) {
    case EnvelopeKind::Key:
      return admit<fed::SignedKeyRecord>(
          text, [&](const auto& w) { return d.put_public_key(w); }, [](const auto& w) -> const auto& { return w.record; },
          held, key_stored);
    case EnvelopeKind::Attestation:
      return admit<fed::SignedAttestation>(
          text, [&](const auto& w) { return d.put_attestation(w.attestation); },
          [](const auto& w) -> const auto& { return w.attestation; }, held, att_stored);
    case EnvelopeKind::Revocation:
      return admit<fed::SignedRevocation>(
          text, [&](const auto& w) { return d.put_revocation(w); },
          [](const auto& w) -> const auto& { return w.revocation; }, held, rev_stored);
    case EnvelopeKind::IdentityOccurrence:
      return admit<fed::SignedIdentityOccurrence>(
          text, [&](const auto& w) { return d.put_identity_occurrence(w.identity_occurrence); },
          [](const auto& w) -> const auto& { return w.identity_occurrence; }, held, kNotLooked);
    case EnvelopeKind::Family:
      return admit<fed::SignedFamily>(
          text, [&](const auto& w) { return d.put_family(w.family); }, [](const auto& w) -> const auto& { return w.family; },
          held, family_stored);
    case EnvelopeKind::Community:
      return admit<fed::SignedCommunity>(
          text, [&](const auto& w) { return d.put_community(w.community); },
          [](const auto& w) -> const auto& { return w.community; }, held, community_stored);
    case EnvelopeKind::IdentityOccurrenceRevocation:
      return admit<fed::SignedIdentityOccurrenceRevocation>(
          text, [&](const auto& w) { return d.put_identity_occurrence_revocation(w.identity_occurrence_revocation); },
          [](const auto& w) -> const auto& { return w.identity_occurrence_revocation; }, held, kNotLooked);
    case EnvelopeKind::FamilyMembershipRevocation:
      return admit<fed::SignedFamilyMembershipRevocation>(
          text, [&](const auto& w) { return d.put_family_membership_revocation(w.family_membership_revocation); },
          [](const auto& w) -> const auto& { return w.family_membership_revocation; }, held, kNotLooked);
    case EnvelopeKind::CommunityMembershipRevocation:
      return admit<fed::SignedCommunityMembershipRevocation>(
          text, [&](const auto& w) { return d.put_community_membership_revocation(w.community_membership_revocation); },
          [](const auto& w) -> const auto& { return w.community_membership_revocation; }, held, kNotLooked);
    case EnvelopeKind::LocationProof:
      return admit<fed::SignedLocationProof>(
          text, [&](const auto& w) { return d.put_location_proof(w.location_proof); },
          [](const auto& w) -> const auto& { return w.location_proof; }, held, kNotLooked);
    case EnvelopeKind::Organization:
      return registry(fed::SignedOrganization{}, [&](const auto& w) {
        // Both providers are called for every record, so a changed directory or steward list
        // counts from the next one on. They must be set, as calling an empty std::function throws.
        return d.put_organization(w, registry_admission_->key_directory(), registry_admission_->root_stewards());
      });
    case EnvelopeKind::OrgMembership:
      return registry(fed::SignedOrgMembership{}, [&](const auto& w) {
        return d.put_org_membership(w, registry_admission_->key_directory(), registry_admission_->root_stewards());
      });
    case EnvelopeKind::PartnerRecord:
      return registry(fed::SignedPartnerRecord{},
                      [&](const auto& w) { return d.put_partner_record(w, registry_admission_->steward_roster()); });
  }
  // Reached only by a value outside the thirteen cases above, which is refused.
  return false;
}

}  // namespace orvim::edge::replication
