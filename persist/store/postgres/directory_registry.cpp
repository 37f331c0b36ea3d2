// Trust grants, hard-case events, wholeness witnesses and the deny list on
// Postgres.
//
// Trust grants live in the trust columns of the trusted key's row, so a key
// carries at most one grant and a new grant replaces the old one whole. A
// grant is live while it has no expiry or its expiry lies after now;
// revoking ends a live grant at the server's time, the clock its expiry is
// judged by. Who revoked is asked for but not kept: nothing reads it.
#include <limits>

#include "persist/federation/admission.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::now_micros;
using detail::query_list;
using detail::to_micros;
using federation::FederationError;

template <class T>
using DirResult = federation::DirResult<T>;

// The text stops at WHERE, so a caller has to append a condition before it is valid SQL. The point
// lookup and the filtered list both build on it, which keeps the column list the same for the one
// decoder they share; a column added for that decoder belongs here.
constexpr const char* kTrustSelect =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at FROM "
    "rododazaz.federation_keys WHERE ";

// Runs on the connection it is handed and opens no transaction of its own, so the insert belongs
// to whatever the caller has open there. A repeated event_id is dropped without error and the
// first event stays as stored, even when the second one differs. The caller brings emitted_at to
// stored precision beforehand.
DirResult<void> insert_hard_case(PgConnection& c, const federation::HardCaseEvent& event) {
  auto n = c.exec(
      "INSERT INTO rododazaz.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING",
      {PgParam::text(event.event_id), PgParam::text(event.kind), PgParam::opt_text(event.target_key_id),
       PgParam::opt_text(event.subject_key_id), PgParam::json(event.detail), PgParam::time(event.emitted_at)});
  if (!n) return unexpected(be("record_hard_case", n.error()));
  return {};
}

// The shared length gate of the deny-list calls that take a hash. It runs before a session is
// checked out, so a hash of the wrong size, an empty one included, is reported as an invalid
// argument and not as a rule that happens to match no row.
DirResult<void> check_identity_hash(ByteSpan h) {
  if (h.size() != federation::kBlackholeIdentityHashLen) {
    return unexpected(FederationError::invalid_argument("identity_hash must be " +
                                                        std::to_string(federation::kBlackholeIdentityHashLen) +
                                                        " bytes, got " + std::to_string(h.size())));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity occurrences and their revocations

DirResult<void> PostgresDirectory::put_identity_occurrence(const federation::IdentityOccurrence& in) {
  // Argument checks come before the checkout, so a refused occurrence costs no session and writes
  // nothing.
  if (auto ok = federation::check_device_class(in.device_class); !ok) return ok;
  // The encryption keys are optional as a pair: both are checked and stored, or both columns are
  // NULL. The lengths passed are the public key sizes of the two algorithms, 32 bytes for X25519
  // and 1184 bytes for ML-KEM-768.
  if (in.encryption_pubkeys) {
    if (auto ok = federation::check_encryption_pubkey("x25519_base64", in.encryption_pubkeys->x25519_base64, 32); !ok) {
      return ok;
    }
    if (auto ok = federation::check_encryption_pubkey("ml_kem_768_base64", in.encryption_pubkeys->ml_kem_768_base64,
                                                      1184);
        !ok) {
      return ok;
    }
  }
  // The input is const, so a copy is adjusted. The order matters: the times are first reduced to
  // the microseconds a Postgres timestamp can hold, and the row hash is computed after that.
  // Hashing first would cover digits that the database drops, and a hash recomputed from the row
  // read back would then differ from the stored one.
  federation::IdentityOccurrence o = in;
  to_micros(o.asserted_at);
  to_micros(o.valid_until);
  o.persist_row_hash = o.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // A binding is written once: the primary key refuses a second one for the
  // same (identity, occurrence) pair, identical or not, as a backend error.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
      "hardware_attestation, asserted_at, valid_until, persist_row_hash, pubkey_x25519_base64, "
      "pubkey_ml_kem_768_base64) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      {PgParam::text(o.identity_key_id), PgParam::text(o.occurrence_key_id), PgParam::text(o.device_class),
       PgParam::opt_text(o.hardware_attestation), PgParam::time(o.asserted_at), PgParam::opt_time(o.valid_until),
       PgParam::text(o.persist_row_hash),
       o.encryption_pubkeys ? PgParam::text(o.encryption_pubkeys->x25519_base64) : PgParam::null(),
       o.encryption_pubkeys ? PgParam::text(o.encryption_pubkeys->ml_kem_768_base64) : PgParam::null()});
  if (!n) return unexpected(detail::record_insert_error("identity_occurrence", n.error()));
  return {};
}

// Records the revocation as a row of its own and leaves the occurrence row untouched, so the
// listing and lookup of occurrences below still return a revoked binding. A caller that needs the
// current state has to read the revocations as well and weigh effective_at itself.
DirResult<void> PostgresDirectory::put_identity_occurrence_revocation(
    const federation::IdentityOccurrenceRevocation& in) {
  federation::IdentityOccurrenceRevocation r = in;
  // Both times are reduced before the hash is taken, for the same reason as in
  // put_identity_occurrence: the hash has to cover the values the row will hold.
  to_micros(r.revoked_at);
  to_micros(r.effective_at);
  r.persist_row_hash = r.compute_persist_row_hash();
  // The witnesses go into one JSON column in the order given. An empty set is written as an empty
  // array, not as NULL.
  json::Value witnesses = json::Value::array();
  for (const auto& w : r.witness_set) witnesses.as_array().push_back(json::Value::string(w));
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
      "revoked_at, effective_at, reason, witness_set, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {PgParam::text(r.identity_key_id), PgParam::text(r.occurrence_key_id), PgParam::time(r.revoked_at),
       PgParam::time(r.effective_at), PgParam::opt_text(r.reason), PgParam::json(witnesses),
       PgParam::text(r.persist_row_hash)});
  // The statement has no ON CONFLICT clause, so a key collision comes back as an error here and is
  // not absorbed.
  if (!n) return unexpected(detail::pg_insert_error("identity_occurrence_revocation", n.error()));
  return {};
}

// Returns the stored revocations whatever their effective_at, including those that take effect in
// the future. An identity with none gives an empty list, which is not an error.
DirResult<std::vector<federation::IdentityOccurrenceRevocation>>
PostgresDirectory::list_identity_occurrence_revocations_for(std::string_view identity_key_id) {
  return query_list<federation::IdentityOccurrenceRevocation>(
      *backend_, "list_identity_occurrence_revocations_for",
      "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash "
      "FROM rododazaz.federation_identity_occurrence_revocations WHERE identity_key_id = $1 ORDER BY "
      "occurrence_key_id ASC",
      {PgParam::text(identity_key_id)}, pg_row_to_identity_occurrence_revocation);
}

// Neither valid_until nor the revocation table is consulted, so expired and revoked occurrences
// are listed too. The column list is the shared constant because the decoder is also used by
// lookup_identity_for_occurrence; the two queries have to select the same columns.
DirResult<std::vector<federation::IdentityOccurrence>> PostgresDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) {
  return query_list<federation::IdentityOccurrence>(
      *backend_, "list_identity_occurrences_for",
      std::string("SELECT ") + kPgOccurrenceColumns +
          " FROM rododazaz.federation_identity_occurrences WHERE identity_key_id = $1 ORDER BY occurrence_key_id ASC",
      {PgParam::text(identity_key_id)}, pg_row_to_identity_occurrence);
}

// COLLATE "C" compares the identity ids byte by byte, so the tie-break does not shift with the
// database's locale. For example, if ids B and a assert the same occurrence at the same instant, B
// answers, because its byte 0x42 sorts before 0x61. As in the list above, expiry and revocation
// play no part in the choice.
DirResult<std::optional<federation::IdentityOccurrence>> PostgresDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) {
  // Several identities may name one occurrence key; the earliest-asserted
  // binding answers (then the lowest identity key id), as on SQLite, so the
  // answer never depends on the server's row order.
  auto rows = query_list<federation::IdentityOccurrence>(
      *backend_, "lookup_identity_for_occurrence",
      std::string("SELECT ") + kPgOccurrenceColumns +
          " FROM rododazaz.federation_identity_occurrences WHERE occurrence_key_id = $1 ORDER BY asserted_at ASC, "
          "identity_key_id COLLATE \"C\" ASC LIMIT 1",
      {PgParam::text(occurrence_key_id)}, pg_row_to_identity_occurrence);
  if (!rows) return unexpected(std::move(rows.error()));
  // An occurrence key that no identity names is an ordinary empty answer; the error path is kept
  // for failed reads.
  if (rows->empty()) return std::optional<federation::IdentityOccurrence>();
  return std::optional<federation::IdentityOccurrence>(std::move(rows->front()));
}

// ---------------------------------------------------------------------------
// Trust grants

DirResult<void> PostgresDirectory::grant_trust(const federation::TrustGrant& grant) {
  if (auto v = federation::validate_trust_grant(grant); !v) return v;
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The expiry is copied because the grant is const. An absent expiry is written as NULL, which
  // clears the expiry of an earlier grant, so granting again without one turns a lapsed or revoked
  // grant into an open-ended one.
  std::optional<UtcTime> expires = grant.expires_at;
  to_micros(expires);
  auto n = (*client)->exec(
      "UPDATE rododazaz.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4, "
      "trusted_by = $5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1",
      {PgParam::text(grant.key), PgParam::text(federation::to_string(grant.trust_type)),
       PgParam::text(federation::to_string(grant.trust_relationship)),
       grant.trust_domains ? PgParam::text_array(*grant.trust_domains) : PgParam::null(),
       PgParam::text(grant.trusted_by), PgParam::opt_time(expires)});
  if (!n) {
    // The table's own rules (no self-trust, registry grants name domains)
    // refuse by SQLSTATE, whatever the server's wording.
    if (n.error().is_check_violation()) {
      return unexpected(FederationError::invalid_argument("trust column CHECK violated: " + n.error().message));
    }
    return unexpected(be("grant_trust UPDATE", n.error()));
  }
  // An UPDATE that matches no row succeeds in SQL, so the affected count is the one sign that the
  // key was never registered. Without this check a grant to an unknown key would report success
  // and store nothing.
  if (n->affected() == 0) {
    return unexpected(FederationError::invalid_argument("federation_keys row " + grant.key +
                                                        " does not exist — call put_public_key first"));
  }
  return {};
}

// Succeeds whether or not something was revoked: an unknown key, a key without a grant and a grant
// already ended all match no row, and the affected count is not looked at. Repeating the call is
// therefore harmless, and the condition on expires_at keeps the first end time from being moved
// later by a second revocation.
DirResult<void> PostgresDirectory::revoke_trust(std::string_view key, std::string_view revoked_by) {
  if (key.empty()) return unexpected(FederationError::invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) return unexpected(FederationError::invalid_argument("revoked_by must be non-empty"));
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The grant columns stay filled and just the expiry changes, so lookup_trust can still show who
  // granted the trust. Since a grant is live while expires_at > NOW(), one that is set to the
  // present instant is already over.
  auto n = (*client)->exec(
      "UPDATE rododazaz.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by IS NOT NULL AND "
      "(expires_at IS NULL OR expires_at > NOW())",
      {PgParam::text(key)});
  if (!n) return unexpected(be("revoke_trust", n.error()));
  return {};
}

// Returns the grant even when it has expired or been revoked; a present row means that a grant was
// once made, not that it holds now. The caller has to compare expires_at with the time before
// relying on it. A missing key and a key without a grant give the same empty answer.
DirResult<std::optional<federation::TrustRow>> PostgresDirectory::lookup_trust(std::string_view key) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto row = (*client)->query_opt(std::string(kTrustSelect) + "key_id = $1 AND trusted_by IS NOT NULL",
                                  {PgParam::text(key)});
  if (!row) return unexpected(be("lookup_trust", row.error()));
  if (!*row) return std::optional<federation::TrustRow>();
  auto t = pg_row_to_trust_row((*row)->row(0));
  if (!t) return unexpected(std::move(t.error()));
  return std::optional<federation::TrustRow>(std::move(*t));
}

DirResult<std::vector<federation::TrustRow>> PostgresDirectory::list_trusted_keys(
    const federation::TrustFilter& filter) {
  // This first condition is fixed, so each filter below can begin with AND. It also leaves out
  // keys that never received a grant, whose rows live in the same table.
  std::string where = "trusted_by IS NOT NULL";
  std::vector<PgParam> params;
  // Adds the value first and then names it by the new size, so placeholder numbers and parameter
  // positions stay in step whichever filters are set. With trust_type absent, and
  // trust_relationship and domain present, the relationship becomes $1 and the domain $2. Filter
  // values reach the server as parameters and are not spliced into the SQL.
  auto next = [&](PgParam p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  if (!filter.include_expired) where += " AND (expires_at IS NULL OR expires_at > NOW())";
  if (filter.trust_type) where += " AND trust_type = " + next(PgParam::text(*filter.trust_type));
  if (filter.trust_relationship) where += " AND trust_relationship = " + next(PgParam::text(*filter.trust_relationship));
  // A grant stored without domains has NULL here, and a comparison with ANY(NULL) is NULL rather
  // than true. Such a grant is therefore left out when a domain is asked for; absence is not read
  // as covering each domain.
  if (filter.domain) where += " AND " + next(PgParam::text(*filter.domain)) + " = ANY(trust_domains)";
  // The key id breaks ties between grants made at the same instant, so the order is repeatable.
  return query_list<federation::TrustRow>(*backend_, "list_trusted_keys",
                                          std::string(kTrustSelect) + where + " ORDER BY trusted_at DESC, key_id DESC",
                                          params, pg_row_to_trust_row);
}

// ---------------------------------------------------------------------------
// Hard-case events

DirResult<void> PostgresDirectory::record_hard_case(const federation::HardCaseEvent& event) {
  // The copy lets emitted_at be reduced to stored precision without touching the caller's event.
  // The single insert needs no explicit transaction.
  federation::HardCaseEvent e = event;
  to_micros(e.emitted_at);
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  return insert_hard_case(**client, e);
}

// Both filters are optional and combine with AND; with neither, the whole table is returned,
// newest first. The lower bound is inclusive, so a caller that polls from the last emitted_at it
// saw gets that event again and has to drop it by event_id.
DirResult<std::vector<federation::HardCaseEvent>> PostgresDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, std::optional<UtcTime> since) {
  std::string sql = "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM "
                    "rododazaz.hard_case_events";
  std::vector<PgParam> params;
  std::vector<std::string> conds;
  // The size is read after the push, so it is the 1-based number of the value just added. With
  // since alone, the time is $1 and the text ends in WHERE emitted_at >= $1; with both, kind is $1
  // and the time $2.
  if (kind) {
    params.push_back(PgParam::text(*kind));
    conds.push_back("kind = $" + std::to_string(params.size()));
  }
  if (since) {
    params.push_back(PgParam::time(*since));
    conds.push_back("emitted_at >= $" + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  sql += " ORDER BY emitted_at DESC, event_id DESC";
  return query_list<federation::HardCaseEvent>(*backend_, "list_hard_case_events", sql, params,
                                               pg_row_to_hard_case_event);
}

// ---------------------------------------------------------------------------
// Wholeness witnesses

namespace {
// Counted per peer_id, not over the table. A larger value lets existing peers grow to the new
// limit; a smaller one takes effect for a peer at its next successful put, when the prune runs.
constexpr std::int64_t kWitnessesKeptPerPeer = 8;
// The limit is held as unsigned so that the comparison with the unsigned inputs stays unsigned. It
// is the largest value a Postgres bigint column can take.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}  // namespace

// Checks the signature, then the ranges, and then inserts and prunes in one transaction, so a
// failed prune also takes back the insert. The stored peer id, root, signatures and claim list
// come from the verifier's result, while the epoch and the observation time come from the input.
DirResult<void> PostgresDirectory::put_wholeness_witness(const federation::WholenessWitnessInput& witness) {
  auto admitted = federation::verify_wholeness_witness_signature(witness);
  if (!admitted) return unexpected(FederationError::witness_admit(std::move(admitted.error())));
  // Must come before the casts below. A value of 2^63 would turn into the lowest negative bigint,
  // which the readers further down reject as out of range, so the row would be written and then be
  // unreadable.
  if (witness.epoch_id > kI64Max) return unexpected(FederationError::backend("witness epoch_id exceeds i64"));
  if (witness.observed_at_unix_ms > kI64Max) {
    return unexpected(FederationError::backend("witness observed_at_unix_ms exceeds i64"));
  }
  json::Value namespaces = json::Value::array();
  for (const auto& n : admitted->claim_namespaces) namespaces.as_array().push_back(json::Value::string(n));
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin witness tx", tx.error()));
  // A witness with the same peer, epoch and instant leaves the stored row as it is, even if its
  // root differs, and the call still goes on to prune and reports success.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, "
      "merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id) VALUES ($1, $2, $3, "
      "$4, $5, $6, $7, $8, $9, $10) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING",
      {PgParam::text(admitted->peer_id), PgParam::i64(static_cast<std::int64_t>(witness.epoch_id)),
       PgParam::i64(static_cast<std::int64_t>(witness.observed_at_unix_ms)), PgParam::json(namespaces),
       PgParam::text(admitted->merkle_root), PgParam::i64(admitted->leaf_count),
       PgParam::i64(admitted->witness_version), PgParam::text(admitted->signature),
       PgParam::text(admitted->signature_ml_dsa_65), PgParam::text(admitted->pqc_key_id)});
  if (!n) return unexpected(be("insert wholeness_witness_corpus", n.error()));
  // Keep the peer's newest witnesses; a pair of (epoch, instant) names a row.
  auto pruned = (*client)->exec(
      "DELETE FROM rododazaz.wholeness_witness_corpus WHERE peer_id = $1 AND (epoch_id, observed_at_unix_ms) IN "
      "(SELECT epoch_id, observed_at_unix_ms FROM (SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER (ORDER "
      "BY observed_at_unix_ms DESC, epoch_id DESC) AS rn FROM rododazaz.wholeness_witness_corpus WHERE peer_id = "
      "$1) ranked WHERE rn > $2)",
      {PgParam::text(admitted->peer_id), PgParam::i64(kWitnessesKeptPerPeer)});
  // The prune sees the row just inserted, as both statements share the transaction. If the peer
  // already holds 8 and the new witness is the latest, the oldest gets rank 9 and goes. If the new
  // witness is itself older than those 8, it is the one removed, and the call still succeeds.
  // Success therefore does not prove that the witness was kept.
  if (!pruned) return unexpected(be("prune wholeness_witness_corpus", pruned.error()));
  if (auto c = tx->commit(); !c) return unexpected(be("commit witness tx", c.error()));
  return {};
}

// Uses the same order as the prune's ranking, so the list runs from the rows kept longest to the
// next one to go.
DirResult<std::vector<federation::StoredWholenessWitness>> PostgresDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  return query_list<federation::StoredWholenessWitness>(
      *backend_, "list_wholeness_witnesses_for_peer",
      "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, witness_version, "
      "signature, signature_ml_dsa_65, pqc_key_id FROM rododazaz.wholeness_witness_corpus WHERE peer_id = $1 ORDER "
      "BY observed_at_unix_ms DESC, epoch_id DESC",
      {PgParam::text(peer_id)}, [](const PgRow& row) -> DirResult<federation::StoredWholenessWitness> {
        federation::StoredWholenessWitness w;
        // Gives the reader's and the range checks' plain messages the one error type this decoder
        // returns. It has to build the same type on each path, since the lambda's return type is
        // spelled out.
        auto fail = [](const std::string& e) { return unexpected(FederationError::backend(e)); };
        auto peer = row.text("peer_id");
        if (!peer) return fail(peer.error());
        auto epoch = row.i64("epoch_id");
        if (!epoch) return fail(epoch.error());
        auto observed = row.i64("observed_at_unix_ms");
        if (!observed) return fail(observed.error());
        auto ns = row.json("claim_namespaces");
        if (!ns) return fail(ns.error());
        auto root = row.text("merkle_root");
        if (!root) return fail(root.error());
        auto leaves = row.i64("leaf_count");
        if (!leaves) return fail(leaves.error());
        auto version = row.i32("witness_version");
        if (!version) return fail(version.error());
        auto sig = row.text("signature");
        if (!sig) return fail(sig.error());
        auto sig_pq = row.text("signature_ml_dsa_65");
        if (!sig_pq) return fail(sig_pq.error());
        auto key = row.text("pqc_key_id");
        if (!key) return fail(key.error());
        // The element type is checked as well as the array, because a JSON column accepts mixed
        // content: ["a", 1] is refused at the second element. The names already pushed do no harm,
        // as w is dropped with the error.
        if (!ns->is_array()) return fail("deserialize claim_namespaces: expected a JSON array of strings");
        for (const auto& v : ns->as_array()) {
          if (!v.is_string()) return fail("deserialize claim_namespaces: expected a JSON array of strings");
          w.claim_namespaces.push_back(v.as_string());
        }
        // The range checks stand before the assignments because narrowing would hide a bad value:
        // an epoch of -1 would read as 18446744073709551615, and a version of 65536 would become 0
        // in sixteen bits.
        if (*epoch < 0) return fail("witness epoch_id out of u64 range");
        if (*leaves < 0 || *leaves > std::numeric_limits<std::uint32_t>::max()) {
          return fail("witness leaf_count out of u32 range");
        }
        if (*observed < 0) return fail("witness observed_at out of u64 range");
        if (*version < 0 || *version > std::numeric_limits<std::uint16_t>::max()) {
          return fail("witness_version out of u16 range");
        }
        w.peer_id = std::move(*peer);
        w.epoch_id = *epoch;
        w.observed_at_unix_ms = *observed;
        w.merkle_root = std::move(*root);
        w.leaf_count = *leaves;
        w.witness_version = static_cast<std::uint16_t>(*version);
        w.signature = std::move(*sig);
        w.signature_ml_dsa_65 = std::move(*sig_pq);
        w.pqc_key_id = std::move(*key);
        return w;
      });
}

DirResult<std::optional<std::int64_t>> PostgresDirectory::last_witness_epoch_for_peer(std::string_view peer_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // A database failure is an error, not "no epoch": a caller that took it
  // for a first contact would accept any epoch as fresh.
  auto r = (*client)->exec("SELECT MAX(epoch_id) AS max_epoch FROM rododazaz.wholeness_witness_corpus WHERE peer_id = $1",
                           {PgParam::text(peer_id)});
  if (!r) return unexpected(be("last_witness_epoch_for_peer", r.error()));
  // An aggregate without GROUP BY yields one row even over no matches, so row 0 exists here. For a
  // peer without witnesses MAX is NULL, which becomes the empty optional.
  auto epoch = r->row(0).opt_i64("max_epoch");
  if (!epoch) return unexpected(FederationError::backend(epoch.error()));
  if (*epoch && **epoch < 0) return unexpected(FederationError::backend("witness epoch_id out of u64 range"));
  return *epoch;
}

// ---------------------------------------------------------------------------
// Deny list

DirResult<std::vector<federation::BlackholeRecord>> PostgresDirectory::blackhole_list() {
  return query_list<federation::BlackholeRecord>(
      *backend_, "blackhole_list",
      "SELECT identity_hash, until, reason, added_at, hits, persist_row_hash FROM rododazaz.blackhole_rules ORDER BY "
      "added_at ASC",
      {}, pg_row_to_blackhole_record);
}

// Creates the rule or rewrites its until and reason, keeping added_at and hits. Both are replaced
// whole: passing no until makes a timed rule permanent, and passing no reason erases the old one.
DirResult<void> PostgresDirectory::blackhole_upsert(ByteSpan identity_hash, std::optional<UtcTime> until,
                                                    std::optional<std::string_view> reason) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  federation::BlackholeRecord rec;
  rec.identity_hash.assign(identity_hash.begin(), identity_hash.end());
  rec.until = until;
  to_micros(rec.until);
  if (reason) rec.reason = std::string(*reason);
  rec.added_at = now_micros();
  // This hash is right for a first insert, where added_at is the present. If a rule is already
  // there, it is computed again below, once the stored added_at has taken its place.
  rec.persist_row_hash = rec.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("blackhole_upsert begin tx", tx.error()));
  // An existing rule keeps its added_at (and its hits); its hash covers the
  // stored added_at. Two first upserts racing both find no row: the second
  // insert then fails on the primary key and is reported, rule unchanged.
  auto existing = (*client)->query_opt("SELECT added_at FROM rododazaz.blackhole_rules WHERE identity_hash = $1",
                                       {PgParam::bytes(identity_hash)});
  if (!existing) return unexpected(be("blackhole_upsert existence", existing.error()));
  if (*existing) {
    auto added = (*existing)->row(0).time("added_at");
    if (!added) return unexpected(FederationError::backend(added.error()));
    rec.added_at = *added;
    rec.persist_row_hash = rec.compute_persist_row_hash();
    auto updated = (*client)->exec(
        "UPDATE rododazaz.blackhole_rules SET until = $2, reason = $3, persist_row_hash = $4 WHERE identity_hash = $1",
        {PgParam::bytes(identity_hash), PgParam::opt_time(rec.until), PgParam::opt_text(rec.reason),
         PgParam::text(rec.persist_row_hash)});
    if (!updated) return unexpected(be("blackhole_upsert update", updated.error()));
  } else {
    auto inserted = (*client)->exec(
        "INSERT INTO rododazaz.blackhole_rules (identity_hash, until, reason, added_at, hits, persist_row_hash) VALUES "
        "($1, $2, $3, $4, 0, $5)",
        {PgParam::bytes(identity_hash), PgParam::opt_time(rec.until), PgParam::opt_text(rec.reason),
         PgParam::time(rec.added_at), PgParam::text(rec.persist_row_hash)});
    if (!inserted) return unexpected(be("blackhole_upsert insert", inserted.error()));
  }
  // Returning before this point leaves the transaction uncommitted, so the rule stays as it was.
  if (auto c = tx->commit(); !c) return unexpected(be("blackhole_upsert commit", c.error()));
  return {};
}

// Removing a hash that has no rule succeeds, as the affected count is not examined.
DirResult<void> PostgresDirectory::blackhole_remove(ByteSpan identity_hash) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec("DELETE FROM rododazaz.blackhole_rules WHERE identity_hash = $1",
                           {PgParam::bytes(identity_hash)});
  if (!n) return unexpected(be("blackhole_remove", n.error()));
  return {};
}

// The server adds one to the value it holds, so two hits arriving together are both counted;
// reading the number here and writing it back could lose one. The row hash is left alone, in line
// with blackhole_upsert, which computes it without reading the stored count. A hash without a rule
// changes nothing and is no error.
DirResult<void> PostgresDirectory::blackhole_record_hit(ByteSpan identity_hash) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec("UPDATE rododazaz.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1",
                           {PgParam::bytes(identity_hash)});
  if (!n) return unexpected(be("blackhole_record_hit", n.error()));
  return {};
}

// Judges expiry by the caller's time, not by the server's clock as the trust queries do. The
// comparison is strict, so a rule whose until equals now survives this pass, and a rule without
// until is never pruned. The result is the number of rules deleted.
DirResult<std::uint64_t> PostgresDirectory::blackhole_prune_expired(UtcTime now) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec("DELETE FROM rododazaz.blackhole_rules WHERE until IS NOT NULL AND until < $1",
                           {PgParam::time(now)});
  if (!n) return unexpected(be("blackhole_prune_expired", n.error()));
  return n->affected();
}

}  // namespace orvim::persist::store::postgres
