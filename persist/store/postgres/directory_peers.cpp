// Peer records on Postgres: the operator's own view of a federation key
// (alias, trust class, notes, an opaque policy value, a transport identity)
// in `federation_peer_metadata`, beside the key's identity row. Every write
// runs in one transaction. An update or a removal first locks the key's row,
// so those are applied one after the other and each recomputes the row hash
// from the row it read. An add writes fixed values and takes no lock: two
// adds racing on one new metadata row meet at its primary key, and the later
// one fails there. A soft-removed row reads as absent until an add revives it.
//
// As on SQLite, an operator-added identity row carries no signature (its
// scrub signature is empty): it is taken on the operator's word, and a
// provenance walk through it fails on that empty signature. Keys registered
// with a signed record keep their row.
#include "base/codec.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows_groups.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::now_micros;
using federation::FederationError;
using federation::PeerMetadataRow;

template <class T>
using DirResult = federation::DirResult<T>;


// One peer write: a transaction on a session of its own, with the key's row
// locked first, around `body`; rolled back on any failure. The lock belongs
// to the read of the row, so its failure carries the read's label.
template <class Body>
DirResult<void> peer_transaction(PostgresBackend& backend, std::string_view read_label, std::string_view key_id,
                                 Body body) {
  auto client = checkout(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  auto locked = (*client)->exec("SELECT 1 FROM rododazaz.federation_keys WHERE key_id = $1 FOR UPDATE",
                                {PgParam::text(key_id)});
  if (!locked) return unexpected(be(read_label, locked.error()));
  if (auto r = body(**client); !r) return r;
  if (auto c = tx->commit(); !c) return unexpected(be("commit tx", c.error()));
  return {};
}

// Whether `key_id` has a metadata row and whether it is live (not
// soft-removed): none when there is no row.
DirResult<std::optional<bool>> peer_liveness(PgConnection& c, std::string_view context, std::string_view key_id) {
  auto row = c.query_opt("SELECT removed_at IS NULL AS live FROM rododazaz.federation_peer_metadata WHERE key_id = $1",
                         {PgParam::text(key_id)});
  if (!row) return unexpected(be(context, row.error()));
  if (!*row) return std::optional<bool>();
  auto live = (*row)->row(0).boolean("live");
  if (!live) return unexpected(FederationError::backend(live.error()));
  return std::optional<bool>(*live);
}

enum class PeerField { Alias, Trust, Notes, Policy };

// The four single-field updates: read the live row, change one field, stamp
// and re-hash, write that column back.
DirResult<void> update_field(PostgresBackend& backend, std::string_view key_id, PeerField which,
                             const std::optional<std::string>& text, const json::Value* policy,
                             federation::TrustClass trust) {
  // The four updates share one body and so one pair of labels.
  constexpr std::string_view fetch = "update_peer_* fetch";
  return peer_transaction(backend, fetch, key_id, [&](PgConnection& c) -> DirResult<void> {
    auto row = c.query_opt(
        "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at FROM "
        "rododazaz.federation_peer_metadata WHERE key_id = $1",
        {PgParam::text(key_id)});
    if (!row) return unexpected(be(fetch, row.error()));
    if (!*row) return unexpected(FederationError::peer_not_found(key_id));
    auto removed = (*row)->row(0).opt_time("removed_at");
    if (!removed) return unexpected(FederationError::backend(removed.error()));
    if (*removed) return unexpected(FederationError::peer_not_found(key_id));
    // The insertion time is read for itself: the decoder would stand the
    // update's own time in for one that does not read, and the rewritten
    // hash would then cover a time the row does not hold.
    auto inserted = (*row)->row(0).time("inserted_at");
    if (!inserted) return unexpected(FederationError::backend(inserted.error()));
    const UtcTime now = now_micros();
    auto decoded = pg_row_to_peer_metadata((*row)->row(0), std::nullopt, now);
    if (!decoded) return unexpected(std::move(decoded.error()));
    PeerMetadataRow peer = std::move(*decoded);
    const char* column = "alias";
    PgParam value = PgParam::null();
    switch (which) {
      case PeerField::Alias:
        peer.alias = text;
        value = PgParam::opt_text(text);
        break;
      case PeerField::Notes:
        column = "notes";
        peer.notes = text;
        value = PgParam::opt_text(text);
        break;
      case PeerField::Trust:
        column = "trust";
        peer.trust = trust;
        value = PgParam::text(federation::to_string(trust));
        break;
      case PeerField::Policy:
        column = "policy_blob";
        peer.policy_blob = *policy;
        value = PgParam::json(*policy);
        break;
    }
    peer.persist_row_hash = peer.compute_persist_row_hash();
    auto u = c.exec("UPDATE rododazaz.federation_peer_metadata SET " + std::string(column) +
                        " = $2, updated_at = $3, persist_row_hash = $4 WHERE key_id = $1",
                    {PgParam::text(key_id), value, PgParam::time(peer.updated_at), PgParam::text(peer.persist_row_hash)});
    if (!u) return unexpected(be("update_peer_* update", u.error()));
    return {};
  });
}

}  // namespace

DirResult<void> PostgresDirectory::add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                                   std::string_view identity_type,
                                                   std::optional<std::string_view> transport_identity) {
  if (key_id.empty()) return unexpected(FederationError::invalid_argument("key_id must be non-empty"));
  if (pubkey_ed25519_base64.empty()) {
    return unexpected(FederationError::invalid_argument("pubkey_ed25519_base64 must be non-empty"));
  }
  if (identity_type.empty()) return unexpected(FederationError::invalid_argument("identity_type must be non-empty"));
  const UtcTime now = now_micros();
  federation::KeyRecord k;
  k.key_id = std::string(key_id);
  k.pubkey_ed25519_base64 = std::string(pubkey_ed25519_base64);
  k.algorithm = "hybrid";
  k.identity_type = std::string(identity_type);
  k.identity_ref = k.key_id;
  k.valid_from = now;
  k.registration_envelope = json::Value::object();
  k.registration_envelope.set("peer_added_by_operator", json::Value::boolean(true));
  k.original_content_hash = std::string(64, '0');
  k.scrub_key_id = k.key_id;
  k.scrub_timestamp = now;
  k.persist_row_hash = k.compute_persist_row_hash();
  PeerMetadataRow fresh;
  fresh.key_id = k.key_id;
  if (transport_identity) fresh.transport_identity = std::string(*transport_identity);
  fresh.inserted_at = now;
  fresh.updated_at = now;
  fresh.persist_row_hash = fresh.compute_persist_row_hash();
  constexpr std::string_view conflict_check = "add_peer_record federation_keys conflict check";

  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  auto& c = **client;
  auto digest = hex_decode(k.original_content_hash);
  if (!digest) {
    return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + digest.error().message));
  }
  // The key row as a signed registration would write it; a key already
  // registered keeps its row, and the primary key decides between two first
  // adds of one key (the later insert waits for the earlier and then does
  // nothing).
  auto ins = detail::insert_key_row(c, k, *digest);
  if (!ins) return unexpected(be("add_peer_record federation_keys", ins.error()));
  auto stored = c.query_opt("SELECT pubkey_ed25519_base64 FROM rododazaz.federation_keys WHERE key_id = $1",
                            {PgParam::text(k.key_id)});
  if (!stored) return unexpected(be(conflict_check, stored.error()));
  if (*stored) {
    auto text = (*stored)->row(0).text("pubkey_ed25519_base64");
    if (!text) return unexpected(FederationError::backend(text.error()));
    if (*text != k.pubkey_ed25519_base64) {
      return unexpected(FederationError::conflict("key_id " + k.key_id + " already exists with different pubkey"));
    }
  }
  // Only the two columns that decide the outcome are read: a sibling row
  // damaged elsewhere (a trust word around the CHECK) is reset by a re-add.
  auto existing = c.query_opt(
      "SELECT transport_identity, removed_at FROM rododazaz.federation_peer_metadata WHERE key_id = $1",
      {PgParam::text(k.key_id)});
  if (!existing) return unexpected(be("add_peer_record peer_metadata existence", existing.error()));
  std::optional<std::optional<UtcTime>> removed;
  std::optional<std::string> stored_transport;
  if (*existing) {
    auto t = (*existing)->row(0).opt_text("transport_identity");
    if (!t) return unexpected(FederationError::backend(t.error()));
    auto r = (*existing)->row(0).opt_time("removed_at");
    if (!r) return unexpected(FederationError::backend(r.error()));
    stored_transport = std::move(*t);
    removed = *r;
  }
  if (!removed) {
    auto n = c.exec(
        "INSERT INTO rododazaz.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, "
        "removed_at, inserted_at, updated_at, persist_row_hash) VALUES ($1, NULL, 'untrusted', NULL, NULL, $2, NULL, "
        "$3, $3, $4)",
        {PgParam::text(k.key_id), PgParam::opt_text(fresh.transport_identity), PgParam::time(now),
         PgParam::text(fresh.persist_row_hash)});
    if (!n) return unexpected(be("add_peer_record peer_metadata insert", n.error()));
  } else if (*removed) {
    auto n = c.exec(
        "UPDATE rododazaz.federation_peer_metadata SET alias = NULL, notes = NULL, policy_blob = NULL, trust = "
        "'untrusted', transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, "
        "persist_row_hash = $4 WHERE key_id = $1",
        {PgParam::text(k.key_id), PgParam::opt_text(fresh.transport_identity), PgParam::time(now),
         PgParam::text(fresh.persist_row_hash)});
    if (!n) return unexpected(be("add_peer_record peer_metadata re-add", n.error()));
  } else if (stored_transport != fresh.transport_identity) {
    return unexpected(FederationError::conflict("peer_metadata row for key_id " + k.key_id +
                                                " already exists with different transport_identity"));
  }
  if (auto done = tx->commit(); !done) return unexpected(be("commit tx", done.error()));
  return {};
}

DirResult<void> PostgresDirectory::remove_peer_record(std::string_view key_id, bool hard) {
  constexpr std::string_view existence = "remove_peer_record existence";
  return peer_transaction(*backend_, existence, key_id, [&](PgConnection& c) -> DirResult<void> {
    auto live = peer_liveness(c, existence, key_id);
    if (!live) return unexpected(std::move(live.error()));
    if (!*live || !**live) return unexpected(FederationError::peer_not_found(key_id));
    if (hard) {
      auto count = c.exec(
          "SELECT COUNT(*)::bigint AS n FROM rododazaz.federation_attestations WHERE attesting_key_id = $1 OR "
          "attested_key_id = $1 OR scrub_key_id = $1",
          {PgParam::text(key_id)});
      if (!count) return unexpected(be("remove_peer_record attestation count", count.error()));
      auto n = count->row(0).i64("n");
      if (!n) return unexpected(FederationError::backend(n.error()));
      if (*n > 0) {
        return unexpected(FederationError::hard_remove_with_active_attestations(key_id, static_cast<std::uint64_t>(*n)));
      }
      auto d = c.exec("DELETE FROM rododazaz.federation_keys WHERE key_id = $1", {PgParam::text(key_id)});
      if (!d) return unexpected(be("remove_peer_record federation_keys delete", d.error()));
      return {};
    }
    auto row = c.query_opt(
        "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at FROM "
        "rododazaz.federation_peer_metadata WHERE key_id = $1",
        {PgParam::text(key_id)});
    if (!row) return unexpected(be("remove_peer_record peer_metadata fetch", row.error()));
    // The liveness read above holds under the key's lock.
    if (!*row) return unexpected(FederationError::peer_not_found(key_id));
    const UtcTime now = now_micros();
    auto peer = pg_row_to_peer_metadata((*row)->row(0), now, now);
    if (!peer) return unexpected(std::move(peer.error()));
    peer->persist_row_hash = peer->compute_persist_row_hash();
    auto u = c.exec(
        "UPDATE rododazaz.federation_peer_metadata SET removed_at = $2, updated_at = $2, persist_row_hash = $3 WHERE "
        "key_id = $1",
        {PgParam::text(key_id), PgParam::time(now), PgParam::text(peer->persist_row_hash)});
    if (!u) return unexpected(be("remove_peer_record peer_metadata update", u.error()));
    return {};
  });
}

DirResult<void> PostgresDirectory::update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias) {
  std::optional<std::string> v;
  if (alias) v = std::string(*alias);
  return update_field(*backend_, key_id, PeerField::Alias, v, nullptr, {});
}

DirResult<void> PostgresDirectory::update_peer_trust(std::string_view key_id, federation::TrustClass trust) {
  return update_field(*backend_, key_id, PeerField::Trust, std::nullopt, nullptr, trust);
}

DirResult<void> PostgresDirectory::update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes) {
  std::optional<std::string> v;
  if (notes) v = std::string(*notes);
  return update_field(*backend_, key_id, PeerField::Notes, v, nullptr, {});
}

DirResult<void> PostgresDirectory::update_peer_policy(std::string_view key_id, const json::Value& policy) {
  return update_field(*backend_, key_id, PeerField::Policy, std::nullopt, &policy, {});
}

DirResult<std::optional<PeerMetadataRow>> PostgresDirectory::peer_metadata_for(std::string_view key_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto row = (*client)->query_opt(
      "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
      "persist_row_hash FROM rododazaz.federation_peer_metadata WHERE key_id = $1",
      {PgParam::text(key_id)});
  if (!row) return unexpected(be("peer_metadata_for", row.error()));
  if (!*row) return std::optional<PeerMetadataRow>();
  const PgRow r = (*row)->row(0);
  auto removed = r.opt_time("removed_at");
  if (!removed) return unexpected(FederationError::backend(removed.error()));
  if (*removed) return std::optional<PeerMetadataRow>();
  auto inserted = r.time("inserted_at");
  if (!inserted) return unexpected(FederationError::backend(inserted.error()));
  auto updated = r.time("updated_at");
  if (!updated) return unexpected(FederationError::backend(updated.error()));
  auto hash = r.text("persist_row_hash");
  if (!hash) return unexpected(FederationError::backend(hash.error()));
  auto peer = pg_row_to_peer_metadata(r, std::nullopt, *updated);
  if (!peer) return unexpected(std::move(peer.error()));
  // The stored hash as stored: a reader compares it, it does not repair it.
  peer->persist_row_hash = std::move(*hash);
  return std::optional<PeerMetadataRow>(std::move(*peer));
}

}  // namespace orvim::persist::store::postgres
