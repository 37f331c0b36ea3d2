/*
 * Stores and reads federation key records in one Postgres table and decides whether a signed
 * record may enter it. A registration is checked for form, verified against its signer's key, then
 * inserted, with row hashes settling what happens when the key id is already taken. The signature
 * check stands apart from the class and takes the directory as an argument, so it can be used for
 * other kinds of signed rows too. A key may be stored before its post-quantum half exists: such
 * rows are listed as pending, and a later attach call fills them in and takes them off that list.
 */
#include "persist/store/postgres/directory.hpp"

#include "base/codec.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::store::postgres {

namespace {

using federation::FederationError;
using federation::KeyRecord;

template <class T>
using DirResult = federation::DirResult<T>;

using detail::be;
using detail::checkout;
using detail::now_micros;
using detail::query_list;
using detail::to_micros;

// Returns the digest as hex text, 64 characters for SHA-256, so it can be compared directly with
// the hash text a row declares.
std::string sha256_hex(std::string_view bytes) {
  return hex_encode(crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

}  // namespace

std::shared_ptr<PostgresDirectory> PostgresDirectory::create(std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PostgresDirectory>(std::move(backend));
}

// ---------------------------------------------------------------------------
// Keys

namespace {

}  // namespace

// Runs from local work to directory work: first the envelope must hash to the declared value, then
// the signature over that value must verify, then the signer must be usable now. The first failure
// ends the check. `what` only labels the error texts, and `keep_keys` chooses whether the verifier
// retains the signer's decoded keys.
DirResult<void> detail::verify_signed_content(federation::FederationDirectory& dir, std::string_view what,
                                              const json::Value& envelope, std::string_view original_content_hash,
                                              std::string_view signature_classical,
                                              const std::optional<std::string>& signature_pqc,
                                              const KeyRecord& signer, bool keep_keys) {
  // Hashing the canonical form makes the result independent of member order and whitespace:
  // {"b":1, "a":2} and {"a":2,"b":1} both give {"a":2,"b":1}.
  auto canonical = crypto::to_jcs_bytes(envelope);
  if (!canonical) {
    return unexpected(FederationError::signature_invalid(std::string(what) +
                                                         " envelope canonicalize: jcs (rfc 8785): " +
                                                         canonical.error().message()));
  }
  const std::string digest = sha256_hex(*canonical);
  // This comparison ties the envelope to the signature. The signature is checked over the declared
  // hash alone, so without this step a valid signature could accompany a different envelope. The
  // texts must match exactly, including the case of the hex letters.
  if (digest != original_content_hash) {
    return unexpected(FederationError::signature_invalid(std::string(what) +
                                                         " original_content_hash mismatch: envelope canonicalizes to " +
                                                         digest + ", row declares " + std::string(original_content_hash)));
  }
  // The signed message is the 32 raw digest bytes, not their 64 hex characters, so the text is
  // decoded before verification.
  auto bytes = hex_decode(original_content_hash);
  if (!bytes) {
    return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + bytes.error().message));
  }
  // A row without its post-quantum signature is hybrid-pending and passes on
  // its Ed25519 half; a present post-quantum signature must verify.
  std::optional<std::string_view> sig_pqc, key_pqc;
  // The post-quantum key is handed over only together with a signature. If the signature is
  // present but the signer has no such key, `key_pqc` stays empty and the verifier gets a
  // signature without a key. The views point into the arguments, which outlive the call below.
  if (signature_pqc) {
    sig_pqc = *signature_pqc;
    if (signer.pubkey_ml_dsa_65_base64) key_pqc = *signer.pubkey_ml_dsa_65_base64;
  }
  auto ok = verify::verify_hybrid(*bytes, signature_classical, sig_pqc, signer.pubkey_ed25519_base64, key_pqc,
                                  verify::HybridPolicy::ed25519_fallback(), std::nullopt,
                                  keep_keys ? verify::KeyUse::Keep : verify::KeyUse::Once);
  if (!ok) {
    return unexpected(FederationError::signature_invalid(std::string(what) + " signed by " + signer.key_id + ": " +
                                                         ok.error().message + " (" + std::string(ok.error().code()) +
                                                         ")"));
  }
  // The result has two layers: an error when the question could not be answered, and otherwise an
  // optional reason that is empty for a usable key. The test uses the current time, not the time
  // of signing.
  auto unusable = federation::key_unusable_at(dir, signer, utc_now());
  if (!unusable) return unexpected(unusable.error());
  if (*unusable) {
    return unexpected(FederationError::signature_invalid(std::string(what) + " signer cannot sign: " +
                                                         (*unusable)->detail));
  }
  return {};
}

DirResult<void> PostgresDirectory::put_public_key(const federation::SignedKeyRecord& signed_record) {
  // Works on a copy, because the times and the row hash are rewritten below while the caller's
  // record stays as it was.
  KeyRecord record = signed_record.record;
  if (auto ok = federation::validate_pubkey_ed25519_base64(record); !ok) return ok;
  // Only an accord-holder key needs the hardware evidence; the accord
  // dimensions are likewise open to that identity type alone, so a role list
  // that merely names the role gains nothing by skipping the check.
  if (record.identity_type == "accord_holder") {
    const auto policy = backend_->evidence_policy();
    if (auto ok = policy.check_evidence(record.key_id, record.attestation_evidence, utc_now()); !ok) return ok;
  }
  // For example, 12:00:00.123456789 becomes 12:00:00.123456. Submissions that differ only below
  // the microsecond therefore bring the same times into the row hash, and a retry is not taken for
  // other content. These four calls must stay ahead of the hash computation.
  to_micros(record.valid_from);
  to_micros(record.valid_until);
  to_micros(record.scrub_timestamp);
  to_micros(record.pqc_completed_at);
  // Replaces whatever row hash the caller supplied. Both conflict checks below compare this value
  // with the stored one.
  record.persist_row_hash = record.compute_persist_row_hash();

  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The decoded bytes go to the insert. A bad hash text or algorithm returns here directly, even
  // for a key id that is already stored, because the comparison with the stored row comes later.
  auto digest = hex_decode(record.original_content_hash);
  if (!digest) {
    return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + digest.error().message));
  }
  if (record.algorithm != "hybrid") {
    return unexpected(FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + record.algorithm + "')"));
  }

  // The signer: the key itself for a self-registration, else the registered
  // key it names (read on this call's own session).
  auto verified = [&]() -> DirResult<void> {
    // Holds the signer by value, so the record found by the lookup stays alive through the
    // verification.
    std::optional<KeyRecord> signer;
    if (record.scrub_key_id == record.key_id) {
      signer = record;
    } else {
      // This lookup checks out a session while `client` is still held, so it depends on the pool
      // giving the same session back to the caller.
      auto found = lookup_public_key(record.scrub_key_id);
      if (!found) return unexpected(found.error());
      // A signer the directory does not hold fails as the insert itself
      // would, on the foreign key of `scrub_key_id`.
      if (!*found) return unexpected(federation::unregistered_key_signer(record));
      signer = std::move(*found);
    }
    // A key registering itself is seen for the first time: its keys are
    // decoded for this check only, not kept for checks that may never come.
    return detail::verify_signed_content(*this, "registration", record.registration_envelope,
                                         record.original_content_hash, record.scrub_signature_classical,
                                         record.scrub_signature_pqc, *signer,
                                         /*keep_keys=*/record.scrub_key_id != record.key_id);
  }();
  // For example, a key was accepted and its signer has since become unusable: sending the same
  // registration again fails verification, finds an equal row hash and still succeeds. Failures to
  // find or read the signer come through here as well.
  if (!verified) {
    // Nothing unverified is stored, but a key id already stored is decided by
    // its row as for any record: the same content again is a no-op, other
    // content a conflict.
    auto existing = (*client)->query_opt("SELECT persist_row_hash FROM rododazaz.federation_keys WHERE key_id = $1",
                                         {PgParam::text(record.key_id)});
    if (!existing) return unexpected(be("conflict check", existing.error()));
    // No row holds this key id, so the original verification error is returned unchanged.
    if (!*existing) return verified;
    auto stored = (*existing)->row(0).text("persist_row_hash");
    if (!stored) return unexpected(FederationError::backend(stored.error()));
    if (*stored == record.persist_row_hash) return {};
    return unexpected(FederationError::conflict("key_id " + record.key_id + " already exists with different content"));
  }

  // One affected row means the key is new. Another count without an error is treated as a key id
  // already present, and the row hashes are compared.
  auto inserted = detail::insert_key_row(**client, record, *digest);
  if (!inserted) return unexpected(be("insert federation_keys", inserted.error()));
  if (inserted->affected() == 1) return {};
  // The key id exists: the same content again is a no-op, other content a
  // conflict. The primary key decided; this read only tells which.
  auto existing = (*client)->query_opt("SELECT persist_row_hash FROM rododazaz.federation_keys WHERE key_id = $1",
                                       {PgParam::text(record.key_id)});
  if (!existing) return unexpected(be("conflict check", existing.error()));
  if (!*existing) return {};
  auto stored = (*existing)->row(0).text("persist_row_hash");
  if (!stored) return unexpected(FederationError::backend(stored.error()));
  if (*stored == record.persist_row_hash) return {};
  return unexpected(FederationError::conflict("key_id " + record.key_id + " already exists with different content"));
}

// An unknown key is not an error: the result is then an empty optional. Callers must test both
// layers, first for a failed read and then for a missing row.
DirResult<std::optional<KeyRecord>> PostgresDirectory::lookup_public_key(std::string_view key_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // Prepared once per session: every signature check by a registered key
  // reads its row here.
  static const std::string sql =
      std::string("SELECT ") + kPgKeyColumns + " FROM rododazaz.federation_keys WHERE key_id = $1";
  auto row = (*client)->exec_cached(sql, {PgParam::text(key_id)});
  if (!row) return unexpected(be("lookup federation_keys", row.error()));
  if (row->rows() == 0) return std::optional<KeyRecord>();
  // The key id is the primary key, so a second row would mean a broken table; it is reported
  // rather than one row being picked.
  if (row->rows() > 1) {
    return unexpected(FederationError::backend("lookup federation_keys", "query returned more than one row"));
  }
  auto rec = pg_row_to_key_record(row->row(0));
  if (!rec) return unexpected(std::move(rec.error()));
  return std::optional<KeyRecord>(std::move(*rec));
}

// Several keys may share one identity reference. The statement sets no order, so callers must not
// rely on the sequence of the rows.
DirResult<std::vector<KeyRecord>> PostgresDirectory::lookup_keys_for_identity(std::string_view identity_ref) {
  return query_list<KeyRecord>(*backend_, "lookup_keys_for_identity",
                               std::string("SELECT ") + kPgKeyColumns +
                                   " FROM rododazaz.federation_keys WHERE identity_ref = $1",
                               {PgParam::text(identity_ref)}, pg_row_to_key_record);
}

// Sorted by key id, which is unique, so the order is the same for repeated calls on unchanged
// data.
DirResult<std::vector<KeyRecord>> PostgresDirectory::list_keys_by_identity_type(std::string_view identity_type) {
  return query_list<KeyRecord>(*backend_, "list_keys_by_identity_type",
                               std::string("SELECT ") + kPgKeyColumns +
                                   " FROM rododazaz.federation_keys WHERE identity_type = $1 ORDER BY key_id",
                               {PgParam::text(identity_type)}, pg_row_to_key_record);
}

// Completes a hybrid-pending key in two statements: a read that supplies the other fields for the
// new row hash, then an update that applies only while the row is still pending.
DirResult<void> PostgresDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                            std::string_view pubkey_ml_dsa_65_base64,
                                                            std::string_view scrub_signature_pqc) {
  auto found = lookup_public_key(key_id);
  if (!found) return unexpected(found.error());
  if (!*found) {
    return unexpected(FederationError::invalid_argument("federation_keys row " + std::string(key_id) + " does not exist"));
  }
  KeyRecord rec = std::move(**found);
  // A row counts as complete here when key, signature and completion time are all present.
  if (rec.pubkey_ml_dsa_65_base64 && rec.scrub_signature_pqc && rec.pqc_completed_at) {
    return unexpected(FederationError::conflict("federation_keys row " + std::string(key_id) + " is already PQC-complete"));
  }
  rec.pubkey_ml_dsa_65_base64 = std::string(pubkey_ml_dsa_65_base64);
  rec.scrub_signature_pqc = std::string(scrub_signature_pqc);
  rec.pqc_completed_at = now_micros();
  // The hash has to follow the three assignments above, so that it covers the values the update
  // writes.
  rec.persist_row_hash = rec.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The `IS NULL` condition settles races. If two callers both read the row as pending, the first
  // update sets the completion time and the second matches no row.
  auto n = (*client)->exec(
      "UPDATE rododazaz.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, "
      "pqc_completed_at = $3, persist_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL",
      {PgParam::text(pubkey_ml_dsa_65_base64), PgParam::text(scrub_signature_pqc), PgParam::time(*rec.pqc_completed_at),
       PgParam::text(rec.persist_row_hash), PgParam::text(key_id)});
  if (!n) return unexpected(be("attach_key_pqc_signature", n.error()));
  // Zero rows means the row stopped matching after the read above, so nothing was written and the
  // caller gets a conflict.
  if (n->affected() == 0) {
    return unexpected(
        FederationError::conflict("federation_keys row " + std::string(key_id) + " was concurrently completed"));
  }
  return {};
}

// Oldest `valid_from` first, so a small limit serves the longest-valid keys before newer ones. A
// row drops out once its completion time is set, and repeated calls then move on to the next ones.
DirResult<std::vector<federation::HybridPendingRow>> PostgresDirectory::list_hybrid_pending_keys(std::int64_t limit) {
  return detail::pending_rows(*backend_, "list_hybrid_pending_keys",
                              "SELECT key_id, registration_envelope, scrub_signature_classical FROM "
                              "rododazaz.federation_keys WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC LIMIT $1",
                              "key_id", "registration_envelope", limit);
}

}  // namespace orvim::persist::store::postgres
