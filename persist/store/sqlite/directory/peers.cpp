// Peer records on SQLite: the operator's own view of a federation key (alias,
// trust class, notes, an opaque policy value, a transport identity) in
// `federation_peer_metadata`, beside the key's identity row. Every write runs
// in one transaction under the connection lock and recomputes the row hash;
// a soft-removed row reads as absent until an add revives it.
//
// An operator-added identity row carries no signature (its scrub signature
// is empty): it is taken on the operator's word, and a provenance walk
// through it fails on that empty signature. Keys registered with a signed
// record keep their row.
#include "base/codec.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::FederationError;
using federation::PeerMetadataRow;

namespace {


// A stored value that the table's own rules should have kept out (a trust
// word around the CHECK, a policy that is not JSON, an insertion time that
// is not RFC 3339) is the decoder's own failure with its fixed text; a
// column that cannot be read at all is the row error, which the caller puts
// behind its context.
struct PeerDecodeError {
  bool stored_value = false;
  std::string message;
};

Result<PeerMetadataRow, PeerDecodeError> row_to_peer(const Statement& s, bool with_stamps) {
  auto column = [](std::string e) { return PeerDecodeError{false, std::move(e)}; };
  auto value = [](std::string e) { return PeerDecodeError{true, std::move(e)}; };
  Row r(s);
  PeerMetadataRow p;
  // The row's columns are all read first; the stored values are judged
  // afterwards (trust word, policy, insertion time), so a column that cannot
  // be read is the failure whatever else is damaged.
  auto key_id = r.text("key_id");
  if (!key_id) return unexpected(column(key_id.error()));
  p.key_id = std::move(*key_id);
  auto alias = r.opt_text("alias");
  if (!alias) return unexpected(column(alias.error()));
  p.alias = std::move(*alias);
  auto trust = r.text("trust");
  if (!trust) return unexpected(column(trust.error()));
  auto notes = r.opt_text("notes");
  if (!notes) return unexpected(column(notes.error()));
  p.notes = std::move(*notes);
  auto policy = r.opt_text("policy_blob");
  if (!policy) return unexpected(column(policy.error()));
  auto transport = r.opt_text("transport_identity");
  if (!transport) return unexpected(column(transport.error()));
  p.transport_identity = std::move(*transport);
  auto inserted = r.text("inserted_at");
  if (!inserted) return unexpected(column(inserted.error()));
  if (with_stamps) {
    auto removed = r.opt_time("removed_at");
    if (!removed) return unexpected(column(removed.error()));
    p.removed_at = *removed;
    auto updated = r.time("updated_at");
    if (!updated) return unexpected(column(updated.error()));
    p.updated_at = *updated;
    auto hash = r.text("persist_row_hash");
    if (!hash) return unexpected(column(hash.error()));
    p.persist_row_hash = std::move(*hash);
  }
  auto tc = federation::trust_class_from_name(*trust);
  if (!tc) {
    std::string quoted;
    json::append_debug_quoted(*trust, quoted);
    return unexpected(value("federation_peer_metadata.trust has unrecognized value " + quoted +
                            " (CHECK constraint bypass \xE2\x80\x94 direct SQL write?)"));
  }
  p.trust = *tc;
  if (*policy) {
    auto v = json::parse(**policy);
    if (!v) return unexpected(value("policy_blob JSON decode: " + v.error().text()));
    p.policy_blob = std::move(*v);
  }
  auto inserted_at = parse_column_time(*inserted);
  if (!inserted_at) return unexpected(value("inserted_at parse: " + inserted_at.error().message));
  p.inserted_at = *inserted_at;
  return p;
}

FederationError peer_decode_failure(std::string_view context, const PeerDecodeError& e) {
  return e.stored_value ? FederationError::backend(e.message) : FederationError::backend(context, e.message);
}

// One peer-metadata write: the transaction around `body`, rolled back on
// any failure; SQLite failures carry `context`.
template <class Body>
DirResult<void> in_transaction(GuardedConnection& guarded, std::string_view context, Body body) {
  auto conn = guarded.lock();
  if (auto b = conn->execute_batch("BEGIN DEFERRED"); !b) return unexpected(FederationError::backend(context, b.error().message));
  auto r = body(*conn);
  if (!r) {
    conn->rollback_if_in_transaction();
    return r;
  }
  if (auto c = conn->execute_batch("COMMIT"); !c) {
    conn->rollback_if_in_transaction();
    return unexpected(FederationError::backend(context, c.error().message));
  }
  return {};
}

enum class PeerField { Alias, Trust, Notes, Policy };

}  // namespace

DirResult<void> SqliteDirectory::add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                                 std::string_view identity_type,
                                                 std::optional<std::string_view> transport_identity) {
  if (key_id.empty()) return unexpected(FederationError::invalid_argument("key_id must be non-empty"));
  if (pubkey_ed25519_base64.empty())
    return unexpected(FederationError::invalid_argument("pubkey_ed25519_base64 must be non-empty"));
  if (identity_type.empty()) return unexpected(FederationError::invalid_argument("identity_type must be non-empty"));

  const UtcTime now = utc_now();
  const std::string now_text = format_column_time(now);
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
  const std::vector<std::uint8_t> zero_hash(32, 0);

  const std::string ctx = "add_peer_record sqlite";
  return in_transaction(*conn_, ctx, [&](Connection& conn) -> DirResult<void> {
    // The identity row first, giving way to a stored one: the table's rules
    // judge the row this add would write whether or not a key row is already
    // there (SQLite runs a row's triggers before it finds the conflict), as
    // the same add does on Postgres. The stored key is compared afterwards.
    auto ins = conn.execute(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
        "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
        "persist_row_hash, roles, attestation_evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13, ?14, ?15, ?16, ?17, ?18) ON CONFLICT(key_id) DO NOTHING",
        k.key_id, k.pubkey_ed25519_base64, std::nullopt, k.algorithm, k.identity_type, k.identity_ref, now_text,
        std::nullopt, json::to_compact_string(k.registration_envelope), zero_hash, std::string(), std::nullopt,
        k.scrub_key_id, now_text, std::nullopt, k.persist_row_hash, std::nullopt, std::nullopt);
    if (!ins) return unexpected(FederationError::backend(ctx, ins.error().message));
    auto sel = conn.prepare_cached("SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1");
    if (!sel) return unexpected(FederationError::backend(ctx, sel.error().message));
    if (auto b = (*sel)->bind_all(k.key_id); !b) return unexpected(FederationError::backend(ctx, b.error().message));
    auto row = (*sel)->step();
    if (!row) return unexpected(FederationError::backend(ctx, row.error().message));
    std::optional<std::string> stored;
    if (*row) stored = std::string((*sel)->column_text(0));
    (*sel)->reset();
    if (stored && *stored != k.pubkey_ed25519_base64)
      return unexpected(FederationError::conflict("key_id " + k.key_id + " already exists with different pubkey"));
    auto meta = conn.prepare_cached(
        "SELECT transport_identity, removed_at FROM federation_peer_metadata WHERE key_id = ?1");
    if (!meta) return unexpected(FederationError::backend(ctx, meta.error().message));
    if (auto b = (*meta)->bind_all(k.key_id); !b) return unexpected(FederationError::backend(ctx, b.error().message));
    auto mrow = (*meta)->step();
    if (!mrow) return unexpected(FederationError::backend(ctx, mrow.error().message));
    const bool has_row = *mrow;
    std::optional<std::string> stored_transport;
    bool removed = false;
    if (has_row) {
      if (!(*meta)->is_null(0)) stored_transport = std::string((*meta)->column_text(0));
      removed = !(*meta)->is_null(1);
    }
    (*meta)->reset();
    Result<std::int64_t, SqliteError> n = 0;
    if (!has_row) {
      n = conn.execute(
          "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, "
          "removed_at, inserted_at, updated_at, persist_row_hash) VALUES (?1, NULL, 'untrusted', NULL, NULL, ?2, NULL, "
          "?3, ?3, ?4)",
          k.key_id, fresh.transport_identity, now_text, fresh.persist_row_hash);
    } else if (removed) {
      n = conn.execute(
          "UPDATE federation_peer_metadata SET alias = NULL, notes = NULL, policy_blob = NULL, trust = 'untrusted', "
          "transport_identity = ?2, removed_at = NULL, inserted_at = ?3, updated_at = ?3, persist_row_hash = ?4 WHERE "
          "key_id = ?1",
          k.key_id, fresh.transport_identity, now_text, fresh.persist_row_hash);
    } else if (stored_transport != fresh.transport_identity) {
      return unexpected(FederationError::conflict("peer_metadata row for key_id " + k.key_id +
                                                  " already exists with different transport_identity"));
    }
    if (!n) return unexpected(FederationError::backend(ctx, n.error().message));
    return {};
  });
}

DirResult<void> SqliteDirectory::remove_peer_record(std::string_view key_id, bool hard) {
  const UtcTime now = utc_now();
  const std::string id(key_id);
  const std::string ctx = "remove_peer_record sqlite";
  return in_transaction(*conn_, ctx, [&](Connection& conn) -> DirResult<void> {
    auto sel = conn.prepare_cached(
        "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at FROM "
        "federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL");
    if (!sel) return unexpected(FederationError::backend(ctx, sel.error().message));
    if (auto b = (*sel)->bind_all(id); !b) return unexpected(FederationError::backend(ctx, b.error().message));
    auto row = (*sel)->step();
    if (!row) return unexpected(FederationError::backend(ctx, row.error().message));
    if (!*row) {
      (*sel)->reset();
      return unexpected(FederationError::peer_not_found(id));
    }
    // A hard removal only needs to know that the peer is live: a stored
    // value the decoder refuses must not keep the operator from deleting it.
    std::optional<Result<PeerMetadataRow, PeerDecodeError>> peer;
    if (!hard) peer = row_to_peer(**sel, false);
    (*sel)->reset();
    if (hard) {
      auto cnt = conn.prepare_cached(
          "SELECT COUNT(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR "
          "scrub_key_id = ?1");
      if (!cnt) return unexpected(FederationError::backend(ctx, cnt.error().message));
      if (auto b = (*cnt)->bind_all(id); !b) return unexpected(FederationError::backend(ctx, b.error().message));
      auto c = (*cnt)->step();
      if (!c) return unexpected(FederationError::backend(ctx, c.error().message));
      const std::int64_t count = (*cnt)->column_int64(0);
      (*cnt)->reset();
      if (count > 0)
        return unexpected(
            FederationError::hard_remove_with_active_attestations(id, static_cast<std::uint64_t>(count)));
      auto d = conn.execute("DELETE FROM federation_keys WHERE key_id = ?1", id);
      if (!d) return unexpected(FederationError::backend(ctx, d.error().message));
      return {};
    }
    // Every failure of the removal, the decoder's included, carries the
    // removal's own context.
    if (!*peer) return unexpected(FederationError::backend(ctx, peer->error().message));
    PeerMetadataRow& removed = **peer;
    removed.removed_at = now;
    removed.updated_at = now;
    const std::string hash = removed.compute_persist_row_hash();
    auto u = conn.execute(
        "UPDATE federation_peer_metadata SET removed_at = ?2, updated_at = ?2, persist_row_hash = ?3 WHERE key_id = ?1",
        id, format_column_time(now), hash);
    if (!u) return unexpected(FederationError::backend(ctx, u.error().message));
    return {};
  });
}

// The four single-field updates share one routine: read the live row,
// change one field, stamp and re-hash, write that column back.
DirResult<void> SqliteDirectory::update_peer_field(std::string_view key_id, int field,
                                                   const std::optional<std::string>& text, const json::Value* policy,
                                                   federation::TrustClass trust) {
  const UtcTime now = utc_now();
  const std::string id(key_id);
  const auto which = static_cast<PeerField>(field);
  const std::string ctx = which == PeerField::Alias   ? "update_peer_alias sqlite"
                          : which == PeerField::Trust ? "update_peer_trust sqlite"
                          : which == PeerField::Notes ? "update_peer_notes sqlite"
                                                      : "update_peer_policy sqlite";
  return in_transaction(*conn_, ctx, [&](Connection& conn) -> DirResult<void> {
    auto sel = conn.prepare_cached(
        "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at FROM "
        "federation_peer_metadata WHERE key_id = ?1");
    if (!sel) return unexpected(FederationError::backend(ctx, sel.error().message));
    if (auto b = (*sel)->bind_all(id); !b) return unexpected(FederationError::backend(ctx, b.error().message));
    auto row = (*sel)->step();
    if (!row) return unexpected(FederationError::backend(ctx, row.error().message));
    if (!*row || !(*sel)->is_null(7)) {
      (*sel)->reset();
      return unexpected(FederationError::peer_not_found(id));
    }
    auto peer = row_to_peer(**sel, false);
    (*sel)->reset();
    if (!peer) return unexpected(peer_decode_failure(ctx, peer.error()));
    const char* column = "alias";
    std::optional<std::string> value;
    switch (which) {
      case PeerField::Alias:
        peer->alias = text;
        value = text;
        break;
      case PeerField::Notes:
        column = "notes";
        peer->notes = text;
        value = text;
        break;
      case PeerField::Trust:
        column = "trust";
        peer->trust = trust;
        value = std::string(federation::to_string(trust));
        break;
      case PeerField::Policy:
        column = "policy_blob";
        peer->policy_blob = *policy;
        // Stored JSON text keeps one form: compact, every object's members
        // in ascending key order.
        value = json::to_compact_sorted_string(*policy);
        break;
    }
    peer->updated_at = now;
    const std::string hash = peer->compute_persist_row_hash();
    auto u = conn.execute("UPDATE federation_peer_metadata SET " + std::string(column) +
                              " = ?2, updated_at = ?3, persist_row_hash = ?4 WHERE key_id = ?1",
                          id, value, format_column_time(now), hash);
    if (!u) return unexpected(FederationError::backend(ctx, u.error().message));
    return {};
  });
}

DirResult<void> SqliteDirectory::update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias) {
  std::optional<std::string> v;
  if (alias) v = std::string(*alias);
  return update_peer_field(key_id, static_cast<int>(PeerField::Alias), v, nullptr, {});
}

DirResult<void> SqliteDirectory::update_peer_trust(std::string_view key_id, federation::TrustClass trust) {
  return update_peer_field(key_id, static_cast<int>(PeerField::Trust), std::nullopt, nullptr, trust);
}

DirResult<void> SqliteDirectory::update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes) {
  std::optional<std::string> v;
  if (notes) v = std::string(*notes);
  return update_peer_field(key_id, static_cast<int>(PeerField::Notes), v, nullptr, {});
}

DirResult<void> SqliteDirectory::update_peer_policy(std::string_view key_id, const json::Value& policy) {
  return update_peer_field(key_id, static_cast<int>(PeerField::Policy), std::nullopt, &policy, {});
}

DirResult<std::optional<PeerMetadataRow>> SqliteDirectory::peer_metadata_for(std::string_view key_id) {
  const std::string ctx = "peer_metadata_for query";
  auto conn = conn_->lock();
  auto sel = conn->prepare_cached(
      "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
      "persist_row_hash FROM federation_peer_metadata WHERE key_id = ?1");
  if (!sel) return unexpected(FederationError::backend(ctx, sel.error().message));
  if (auto b = (*sel)->bind_all(std::string(key_id)); !b) return unexpected(FederationError::backend(ctx, b.error().message));
  auto row = (*sel)->step();
  if (!row) return unexpected(FederationError::backend(ctx, row.error().message));
  if (!*row || !(*sel)->is_null(6)) {
    (*sel)->reset();
    return std::optional<PeerMetadataRow>();
  }
  if (auto updated = parse_column_time((*sel)->column_text(8)); !updated) {
    (*sel)->reset();
    return unexpected(FederationError::backend("updated_at parse", updated.error().message));
  }
  auto peer = row_to_peer(**sel, true);
  (*sel)->reset();
  if (!peer) return unexpected(peer_decode_failure(ctx, peer.error()));
  return std::optional<PeerMetadataRow>(std::move(*peer));
}

}  // namespace orvim::persist::store::sqlite::directory
