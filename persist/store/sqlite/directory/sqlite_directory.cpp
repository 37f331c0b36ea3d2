// The SQLite federation directory; see sqlite_directory.hpp.
#include "persist/store/sqlite/directory/sqlite_directory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "base/codec.hpp"
#include "base/random.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/store/sqlite/checkpointer.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/fountain.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::Attestation;
using federation::FederationError;
using federation::KeyRecord;
using federation::Revocation;

namespace {

// Only the message text survives here. A caller that treats a foreign-key failure differently has
// to ask `is_foreign_key()` on the SqliteError before wrapping it, as the revocation and
// attestation inserts do.
FederationError be(std::string_view context, const SqliteError& e) { return FederationError::backend(context, e.message); }

// Yields 64 lower-case hex digits. verify_signature compares this text directly with the hash a
// record declares, so the letter case of the result matters.
std::string sha256_hex(std::string_view bytes) {
  auto d = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hex_encode(d);
}

// Lays 16 bytes out as a version 4 UUID: 32 hex digits cut into groups of 8, 4, 4, 4 and 12,
// joined by hyphens. The result becomes the attestation_id of a local attestation.
std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  (void)os_random_fill(b);
  // The high four bits become the version number 4 and the low four stay as drawn: 0xab becomes
  // 0x4b, so the third group starts with "4".
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the variant mark of the UUID standard: 0xff becomes 0xbf
  // and 0x03 becomes 0x83. The fourth group therefore starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The JSON writer does the quoting, so an item may hold quotes or backslashes. An empty list gives
// "[]" and not an empty text; put_public_key avoids that form for roles by storing NULL instead.
std::string json_string_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.push_back(json::Value::string(s));
  return json::to_compact_string(json::Value::array(std::move(a)));
}

// The placeholders follow the column list, and put_public_key passes its arguments in that same
// order, so a new column needs a change in both places. The conflict clause covers key_id alone: a
// row refused for that reason reports zero changed rows and no error, while a foreign-key failure
// still comes back as an error.
constexpr std::string_view kKeyInsertUnlessPresent =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, "
    "attestation_evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT (key_id) DO NOTHING";

// There is no conflict clause, unlike the key insert, so a constraint violation reaches
// put_revocation as an error and is never taken for a silent no-op.
constexpr std::string_view kRevocationInsert =
    "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
    "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// `tier` and `promoted_at` are not named, so the row takes the table's defaults for them. The
// local variant below sets both itself; the first 18 columns and their order are the same in the
// two statements.
constexpr std::string_view kAttestationInsert =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18)";

// The tier is a literal in the statement and not a parameter, so no caller can write another tier
// through it. `promoted_at` stays NULL until promote_attestation fills it.
constexpr std::string_view kLocalAttestationInsert =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, 'local', NULL)";

// Widens the small rule number to the 64-bit integer used for binding; an absent rule stays absent
// and is stored as NULL. Without the widening, an 8-bit value could be mistaken for a character
// type.
std::optional<std::int64_t> opt_rule(const std::optional<std::uint8_t>& r) {
  if (!r) return std::nullopt;
  return static_cast<std::int64_t>(*r);
}

}  // namespace

std::shared_ptr<SqliteDirectory> SqliteDirectory::create(std::shared_ptr<GuardedConnection> conn) {
  return std::make_shared<SqliteDirectory>(std::move(conn));
}

// Starts with the default hardware policy and a resolver that stands for "no schema". Together
// with the null check in set_schema_resolver this keeps `resolver_` from ever being null, so
// admission can pass it on without a test.
SqliteDirectory::SqliteDirectory(std::shared_ptr<GuardedConnection> conn)
    : conn_(std::move(conn)),
      policy_(federation::HardwareAttestationPolicy::default_policy()),
      resolver_(std::make_shared<federation::NoSchemaResolver>()) {}

// Passing null goes back to the NoSchemaResolver and does not leave the directory without one. An
// admission already running holds its own shared pointer to the earlier resolver, so it finishes
// with that one and the change applies from the next admission.
void SqliteDirectory::set_schema_resolver(std::shared_ptr<federation::SchemaResolver> resolver) {
  std::unique_lock lock(policy_mutex_);
  resolver_ = resolver ? std::move(resolver) : std::make_shared<federation::NoSchemaResolver>();
}

// The exclusive lock pairs with the shared lock in put_public_key, which copies the policy out
// before using it. A key being checked during the change is judged wholly by the old policy or
// wholly by the new one.
void SqliteDirectory::set_hardware_attestation_policy(federation::HardwareAttestationPolicy policy) {
  std::unique_lock lock(policy_mutex_);
  policy_ = std::move(policy);
}

// An empty optional turns the gate off: put_revocation then goes on without asking it, and
// admit_attestation passes the empty value along.
void SqliteDirectory::set_admission_gate(std::optional<federation::AdmissionGate> gate) {
  std::unique_lock lock(policy_mutex_);
  gate_ = std::move(gate);
}

// Returns a copy so that the caller evaluates the gate after the lock is released. A long trust
// evaluation thus does not hold up the setters, which need the lock exclusively.
std::optional<federation::AdmissionGate> SqliteDirectory::current_admission_gate() {
  std::shared_lock lock(policy_mutex_);
  return gate_;
}

// ---------------------------------------------------------------------------
// Verification of records from outside

DirResult<void> SqliteDirectory::verify_signed_content(std::string_view what, const json::Value& envelope,
                                                       std::string_view original_content_hash,
                                                       std::string_view signature_classical,
                                                       const std::optional<std::string>& signature_pqc,
                                                       const KeyRecord& signer, bool keep_keys) {
  // The signature is checked before the signer's standing, so a bad signature is the error
  // reported even when the signer is expired or revoked as well.
  if (auto ok = verify_signature(what, envelope, original_content_hash, signature_classical, signature_pqc, signer,
                                 keep_keys);
      !ok)
    return ok;
  // Judged at the present time and not at a time the record claims for itself, so a key that can
  // no longer sign cannot get a record in by dating it back.
  return check_signer_usable(what, signer, utc_now());
}

// Works from the envelope outwards: canonical bytes, their SHA-256, equality with the declared
// hash, then the signature over the decoded digest. The hash comparison ties the signature to the
// envelope; without it a valid signature over some other digest would pass for this content.
// Whether the signer may sign at all is not judged here but in check_signer_usable.
DirResult<void> SqliteDirectory::verify_signature(std::string_view what, const json::Value& envelope,
                                                  std::string_view original_content_hash,
                                                  std::string_view signature_classical,
                                                  const std::optional<std::string>& signature_pqc,
                                                  const KeyRecord& signer, bool keep_keys) {
  // JCS fixes member order and spacing, so the hash does not depend on how the sender wrote the
  // JSON: {"b":1, "a":2} and {"a":2,"b":1} both become {"a":2,"b":1} before hashing.
  auto canonical = crypto::to_jcs_bytes(envelope);
  if (!canonical) {
    return unexpected(FederationError::signature_invalid(std::string(what) + " envelope canonicalize: jcs (rfc 8785): " +
                                                         canonical.error().message()));
  }
  const std::string digest = sha256_hex(*canonical);
  // This is a plain text comparison against lower-case hex, so a correct digest written in upper
  // case counts as a mismatch. Both values go into the error, which lets a sender see how its
  // canonical form differs.
  if (digest != original_content_hash) {
    return unexpected(FederationError::signature_invalid(std::string(what) + " original_content_hash mismatch: envelope canonicalizes to " +
                                                         digest + ", row declares " + std::string(original_content_hash)));
  }
  // The signature covers the raw digest bytes and not their hex text. The text equals our own
  // digest by now, so this gives 32 bytes.
  auto bytes = hex_decode(original_content_hash);
  if (!bytes) return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + bytes.error().message));
  // A row without its post-quantum signature is hybrid-pending and passes on
  // its Ed25519 half; a present post-quantum signature must verify.
  std::optional<std::string_view> sig_pqc, key_pqc;
  // The signer's ML-DSA key is handed over only together with a signature. When the record has a
  // signature but the signer has no such key, the verifier receives the signature alone and
  // decides on it.
  if (signature_pqc) {
    sig_pqc = *signature_pqc;
    if (signer.pubkey_ml_dsa_65_base64) key_pqc = *signer.pubkey_ml_dsa_65_base64;
  }
  // `keep_keys` decides whether the verifier keeps the decoded keys for later checks (Keep) or
  // uses them for this call (Once). Keep pays for signers that are likely to sign again, Once for
  // a key seen for the first time.
  auto ok = verify::verify_hybrid(*bytes, signature_classical, sig_pqc, signer.pubkey_ed25519_base64, key_pqc,
                                  verify::HybridPolicy::ed25519_fallback(), std::nullopt,
                                  keep_keys ? verify::KeyUse::Keep : verify::KeyUse::Once);
  // The error names the signer and carries the verifier's message and its code, so a caller can
  // tell which record, which key and which kind of failure it was from the text alone.
  if (!ok) {
    return unexpected(FederationError::signature_invalid(std::string(what) + " signed by " + signer.key_id + ": " +
                                                         ok.error().message + " (" + std::string(ok.error().code()) + ")"));
  }
  return {};
}

// Turns the answer of key_unusable_at into a pass or an error. That function is handed this
// directory and may read through it, so this method is called with no connection lock held; keep
// that so when adding callers.
DirResult<void> SqliteDirectory::check_signer_usable(std::string_view what, const KeyRecord& signer, UtcTime at) {
  auto unusable = federation::key_unusable_at(*this, signer, at);
  // There are two layers to tell apart. An error here means the question could not be answered and
  // is passed on unchanged; a filled optional, tested next, means it was answered and the key is
  // unusable, with the reason in `detail`.
  if (!unusable) return unexpected(unusable.error());
  if (*unusable) {
    return unexpected(FederationError::signature_invalid(std::string(what) + " signer cannot sign: " + (*unusable)->detail));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Keys

DirResult<void> SqliteDirectory::put_public_key(const federation::SignedKeyRecord& signed_record) {
  // Read in place: the record is not copied (its key and signature texts
  // are ~10 KB); the row hash it will be stored with is made here, once the
  // signature holds.
  const KeyRecord& record = signed_record.record;
  // The checks from here to the algorithm test return directly, so a record failing one of them is
  // refused even when its key id is already stored. Failures inside `verified` further down take
  // the other path, through decide_existing_key.
  if (auto ok = federation::validate_pubkey_ed25519_base64(record); !ok) return ok;
  // Only an accord-holder key needs the hardware evidence; the accord
  // dimensions are likewise open to that identity type alone, so a role list
  // that merely names the role gains nothing by skipping the check.
  if (record.identity_type == "accord_holder") {
    // The policy is copied under the shared lock and applied after it is released, so checking
    // evidence never blocks set_hardware_attestation_policy.
    federation::HardwareAttestationPolicy policy;
    {
      std::shared_lock lock(policy_mutex_);
      policy = policy_;
    }
    if (auto ok = policy.check_evidence(record.key_id, record.attestation_evidence, utc_now()); !ok) return ok;
  }
  // Decoded this early because the same bytes are bound as the BLOB of the insert, and a text that
  // is not hex can be refused before the costly signature check. Readers get it back as hex
  // through the row decoder.
  auto digest = hex_decode(record.original_content_hash);
  if (!digest) return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + digest.error().message));
  if (record.algorithm != "hybrid") {
    return unexpected(FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + record.algorithm + "')"));
  }

  // The signer: the key itself for a self-registration, else the registered
  // key it names.
  // (A self-registration is checked against the record itself, not a copy
  // of its ~10 KB of key and signature texts.)
  std::optional<KeyRecord> registered_signer;
  // Points either at the caller's record or into `registered_signer`, which is declared outside
  // the lambda so that the pointer stays valid after the lookup fills it.
  const KeyRecord* signer = &record;
  // Run at once, with the outcome kept in `verified` and not returned from the method. A failure
  // here must still reach decide_existing_key, which answers a repeated registration from its
  // stored row.
  auto verified = [&]() -> DirResult<void> {
    if (record.scrub_key_id != record.key_id) {
      // lookup_public_key takes the connection lock for itself, which is why put_public_key takes
      // its own lock only after all checks are done.
      auto found = lookup_public_key(record.scrub_key_id);
      if (!found) return unexpected(found.error());
      // A signer the directory does not hold fails as the insert itself
      // would, on the foreign key of `scrub_key_id`.
      if (!*found) return unexpected(federation::unregistered_key_signer(record));
      registered_signer = std::move(*found);
      signer = &*registered_signer;
    }
    // A key registering itself is seen for the first time: its keys are
    // decoded for this check only, not kept for checks that may never come.
    const bool self_signed = signer == &record;
    // The signer's keys are kept only when a registered key signs for another one. `self_signed`
    // compares addresses, so it holds exactly when the lookup above was not made.
    if (auto ok = verify_signature("registration", record.registration_envelope, record.original_content_hash,
                                   record.scrub_signature_classical, record.scrub_signature_pqc, *signer,
                                   /*keep_keys=*/!self_signed);
        !ok)
      return ok;
    // The signer must be usable now. A key signing itself is judged on its
    // validity window alone: a revocation names a stored key (a foreign key
    // of its table), and a stored key id is decided by its stored row.
    const UtcTime now = utc_now();
    // The window includes its start and excludes its end. With valid_from 10:00 and valid_until
    // 11:00, a put at 10:00 is inside and one at 11:00 is outside; without valid_until the window
    // never closes.
    const bool in_window = !(now < record.valid_from) && !(record.valid_until && !(now < *record.valid_until));
    // A self-signed key outside its window also goes through check_signer_usable, so it gets that
    // method's error text. Inside the window it passes without a further read.
    if (!self_signed || !in_window) return check_signer_usable("registration", *signer, now);
    return {};
  }();

  // After the checks: the texts the hash reads are in cache by now (the
  // signature check decoded them), which measured ~5 us a put less than
  // hashing them first.
  const std::string row_hash = record.compute_persist_row_hash();
  // The row hash is needed even for a record that failed, since decide_existing_key compares it
  // with the stored one. When no row has this key id, `verified` comes back unchanged and the
  // caller sees the original failure.
  if (!verified) {
    // Nothing unverified is stored, but a key id already stored is decided by
    // its row as for any record: the same content again is a no-op, other
    // content a conflict.
    auto conn = conn_->lock();
    return decide_existing_key(conn, record.key_id, row_hash, verified);
  }
  const std::string envelope = json::to_compact_string(record.registration_envelope);
  std::optional<std::string> evidence;
  if (record.attestation_evidence) evidence = json::to_compact_string(*record.attestation_evidence);
  std::optional<std::string> roles;
  // An empty role list is stored as NULL and not as "[]", so `roles` stays unset unless there is
  // something to store.
  if (!record.roles.empty()) roles = json_string_array(record.roles);
  // One statement in the common case (a new key): the insert gives way to a
  // stored row with the same key id, which is then compared (the same
  // content is a no-op, other content a conflict). Asking first would cost
  // a second statement and read transaction on every put.
  auto conn = conn_->lock();
  // Times go in as text, the digest as a BLOB and the JSON columns as compact text, the forms
  // row_to_key_record reads back. The argument order must match ?1 to ?18 of the statement.
  auto n = conn->execute(kKeyInsertUnlessPresent, record.key_id, record.pubkey_ed25519_base64,
                         record.pubkey_ml_dsa_65_base64, record.algorithm, record.identity_type, record.identity_ref,
                         format_column_time(record.valid_from), opt_time_text(record.valid_until), envelope,
                         ByteSpan(*digest), record.scrub_signature_classical, record.scrub_signature_pqc,
                         record.scrub_key_id, format_column_time(record.scrub_timestamp),
                         opt_time_text(record.pqc_completed_at), row_hash, roles, evidence);
  // One changed row means the key was new. Zero rows, or an error, leaves the answer to the stored
  // row, under the same hold of the lock so that no other user of this connection comes in
  // between.
  if (n && *n > 0) return {};
  return decide_existing_key(conn, record.key_id, row_hash,
                             n ? DirResult<void>{} : DirResult<void>(unexpected(be("insert federation_keys", n.error()))));
}

// A write that stored nothing: a stored row with this key id decides (the
// same content is a no-op, other content a conflict) before the write's own
// outcome, `absent`, which stands only when no such row exists (a trigger
// refusing the insert runs before the key id is compared).
DirResult<void> SqliteDirectory::decide_existing_key(LockedConnection& conn, std::string_view key_id,
                                                     std::string_view row_hash, DirResult<void> absent) {
  // The caller passes its lock in, and this method does not take one. Content is compared through
  // persist_row_hash alone, so the large key and signature columns are never read.
  auto stmt = conn->prepare_cached("SELECT persist_row_hash FROM federation_keys WHERE key_id = ?1");
  if (!stmt) return unexpected(be("conflict check", stmt.error()));
  if (auto b = (*stmt)->bind_all(key_id); !b) return unexpected(be("conflict check", b.error()));
  auto row = (*stmt)->step();
  if (!row) return unexpected(be("conflict check", row.error()));
  if (*row) {
    // For example, a client that repeats a registration after a lost reply finds its own hash here
    // and gets success, while the same key id with a changed identity_ref would hash differently
    // and be refused as a conflict.
    if ((*stmt)->column_text(0) == row_hash) return {};
    return unexpected(
        FederationError::conflict("key_id " + std::string(key_id) + " already exists with different content"));
  }
  // No row has this key id, so the write's own outcome stands: the verification failure or insert
  // error the caller passed, or success if it passed that.
  return absent;
}

namespace {

// Entries kept per map before the cache starts over.
constexpr std::size_t kReadCacheMax = 1024;

// What changes when anything in the database does: `data_version` moves
// with every commit of another connection (another process, or this
// process's other connections), and the connection's own count of changed
// rows moves with each of its own writes (a write rolled back still moves
// it, which only costs a read). None when the pragma fails.
std::optional<std::pair<std::int64_t, std::int64_t>> db_stamp(Connection& conn) {
  // Rows changed by this connection do not move data_version, and commits of others do not move
  // the change counter. Both halves are needed: a stamp of (7, 120) becomes (7, 121) after an
  // insert made here and (8, 120) after a commit elsewhere.
  auto stmt = conn.prepare_cached("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  const std::int64_t version = (*stmt)->column_int64(0);
  return std::pair{version, static_cast<std::int64_t>(sqlite3_total_changes64(conn.handle()))};
}

// Keeps a copy of what was read, including "nothing found" (a null key or an empty list), so
// repeated questions about an unknown id cost no query either. At 1024 entries the whole map is
// emptied before the insert, which bounds memory without tracking use; records already handed out
// survive because they are shared pointers or copies.
template <class Map, class Value>
void keep_read(Map& map, std::string_view key, const Value& value) {
  if (map.size() >= kReadCacheMax) map.clear();
  map.insert_or_assign(std::string(key), value);
}

}  // namespace

// Gives the cache once it is known to match the database, or null when that cannot be told, in
// which case callers read from the tables and store nothing. The pointer is good only while the
// caller holds the connection lock, since that lock is what guards `read_cache_`.
SqliteDirectory::ReadCache* SqliteDirectory::fresh_read_cache(LockedConnection& conn) {
  // The stamp costs a read transaction and two file-lock calls. In WAL mode
  // a look at the log index's header tells first whether anything was
  // committed since the stamp was read; this connection's own writes not
  // yet committed are told by its count of changed rows. A database cannot
  // leave WAL mode while this connection has it open.
  if (!read_cache_.wal) {
    // Asked until it is answered once; a failed query leaves the value unset and is tried again
    // next time. An answer of "not WAL" is kept too, and from then on each call goes by the stamp.
    auto wal = journal_mode_is_wal(conn->handle());
    if (wal) read_cache_.wal = *wal;
  }
  std::optional<Connection::WalCommitMark> mark;
  if (read_cache_.wal.value_or(false)) mark = conn->wal_commit_mark();
  // All three must hold to skip the stamp: the log mark is present and unmoved, a stamp was taken
  // before, and this connection has changed no rows since. The last test catches writes made
  // inside a transaction still open here, which the log mark does not show.
  if (mark && mark == read_cache_.mark && read_cache_.stamp &&
      read_cache_.stamp->second == static_cast<std::int64_t>(sqlite3_total_changes64(conn->handle()))) {
    return &read_cache_;
  }
  // On failure the maps are left as they are but not used. The next call that gets a stamp
  // compares it with the old one and clears them if anything moved.
  const auto stamp = db_stamp(*conn);
  if (!stamp) return nullptr;
  // A move of either counter empties both maps, whatever table was written, because the stamp does
  // not say what changed. The first call ends up here as well, since an unset stamp differs from a
  // real one.
  if (read_cache_.stamp != stamp) {
    read_cache_.keys.clear();
    read_cache_.revocations.clear();
    read_cache_.stamp = stamp;
  }
  // Taken before the stamp: a commit between the two makes the next look
  // differ and read the stamp again, never the other way round.
  read_cache_.mark = mark;
  return &read_cache_;
}

DirResult<std::shared_ptr<const KeyRecord>> SqliteDirectory::read_key(LockedConnection& conn, ReadCache* cache,
                                                                      std::string_view key_id) {
  // A hit may hold a null pointer, which means the key was looked for and is not stored. It is
  // returned like any other answer, so callers must test the pointer and not only the result.
  if (cache) {
    if (auto it = cache->keys.find(key_id); it != cache->keys.end()) return it->second;
  }
  auto rows = collect_rows<KeyRecord>(conn, "lookup federation_keys",
                                   std::string("SELECT ") + kKeyColumns + " FROM federation_keys WHERE key_id = ?1",
                                   row_to_key_record, key_id);
  // A failed read or a damaged row returns before the cache is touched, so an error is never
  // remembered and the next lookup tries again.
  if (!rows) return unexpected(rows.error());
  std::shared_ptr<const KeyRecord> found;
  // Held as const and shared, so the cache and several readers can use one record without copying
  // its key and signature texts.
  if (!rows->empty()) found = std::make_shared<const KeyRecord>(std::move(rows->front()));
  if (cache) keep_read(cache->keys, key_id, found);
  return found;
}

// Returns a copy of the cached record, which the caller may change freely;
// attach_key_pqc_signature does so. Callers that only read can avoid the copy through
// lookup_key_and_revocations.
DirResult<std::optional<KeyRecord>> SqliteDirectory::lookup_public_key(std::string_view key_id) {
  auto conn = conn_->lock();
  auto key = read_key(conn, fresh_read_cache(conn), key_id);
  if (!key) return unexpected(key.error());
  if (!*key) return std::optional<KeyRecord>();
  return std::optional<KeyRecord>(**key);
}

// Both under one hold of the connection's lock and one check that nothing
// changed: each check is a read transaction of its own, two file-lock calls.
DirResult<federation::FederationDirectory::KeyAndRevocations> SqliteDirectory::lookup_key_and_revocations(
    std::string_view key_id) {
  auto conn = conn_->lock();
  ReadCache* cache = fresh_read_cache(conn);
  auto key = read_key(conn, cache, key_id);
  if (!key) return unexpected(key.error());
  KeyAndRevocations out{std::move(*key), {}};
  // For an unknown key the method stops here with a null key and an empty list, without asking for
  // revocations.
  if (!out.key) return out;
  auto revs = read_revocations(conn, cache, key_id);
  if (!revs) return unexpected(revs.error());
  out.revocations = std::move(*revs);
  return out;
}

// There is no ORDER BY, so the order of several keys with one identity_ref is not defined. This
// listing goes to the table directly and does not use the read cache.
DirResult<std::vector<KeyRecord>> SqliteDirectory::lookup_keys_for_identity(std::string_view identity_ref) {
  return collect_rows<KeyRecord>(*conn_, "lookup_keys_for_identity",
                              std::string("SELECT ") + kKeyColumns + " FROM federation_keys WHERE identity_ref = ?1",
                              row_to_key_record, identity_ref);
}

DirResult<std::vector<KeyRecord>> SqliteDirectory::list_keys_by_identity_type(std::string_view identity_type) {
  return collect_rows<KeyRecord>(
      *conn_, "list_keys_by_identity_type",
      std::string("SELECT ") + kKeyColumns + " FROM federation_keys WHERE identity_type = ?1 ORDER BY key_id",
      row_to_key_record, identity_type);
}

// Completes a pending row in three steps: read the record, fill in the missing parts and rehash
// it, then update it on condition that it is still pending. The lock is not held across the steps,
// so the condition in the UPDATE is what keeps two completions from both succeeding.
DirResult<void> SqliteDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                          std::string_view pubkey_ml_dsa_65_base64,
                                                          std::string_view scrub_signature_pqc) {
  auto found = lookup_public_key(key_id);
  if (!found) return unexpected(found.error());
  if (!*found) {
    return unexpected(FederationError::invalid_argument("federation_keys row " + std::string(key_id) + " does not exist"));
  }
  KeyRecord rec = std::move(**found);
  // All three parts must be there for a row to count as complete at this point. The later UPDATE
  // looks at pqc_completed_at alone.
  if (rec.pubkey_ml_dsa_65_base64 && rec.scrub_signature_pqc && rec.pqc_completed_at) {
    return unexpected(FederationError::conflict("federation_keys row " + std::string(key_id) + " is already PQC-complete"));
  }
  rec.pubkey_ml_dsa_65_base64 = std::string(pubkey_ml_dsa_65_base64);
  rec.scrub_signature_pqc = std::string(scrub_signature_pqc);
  rec.pqc_completed_at = utc_now();
  // Emptied first so that the new hash cannot depend on the old one. The hash must come after the
  // three assignments above, because the stored hash has to describe the completed row.
  rec.persist_row_hash.clear();
  rec.persist_row_hash = rec.compute_persist_row_hash();
  auto conn = conn_->lock();
  // Zero changed rows means the row was no longer pending when the update ran, which is reported
  // as a conflict and not as success, so the caller knows its signature was not the one stored.
  auto n = conn->execute(
      "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = ?3, "
      "persist_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL",
      *rec.pubkey_ml_dsa_65_base64, *rec.scrub_signature_pqc, format_column_time(*rec.pqc_completed_at),
      rec.persist_row_hash, key_id);
  if (!n) return unexpected(be("attach_key_pqc_signature", n.error()));
  if (*n == 0) return unexpected(FederationError::conflict("federation_keys row was concurrently completed"));
  return {};
}

// Shared by the three listings of rows still waiting for their post-quantum signature. The
// statement passed in must select id, envelope and classical signature in that order and take the
// limit as ?1. SQLite treats a negative limit as no limit, and zero gives an empty list.
DirResult<std::vector<federation::HybridPendingRow>> SqliteDirectory::pending_query(std::string_view context,
                                                                                    const char* sql,
                                                                                    std::string_view envelope_context,
                                                                                    std::int64_t limit) {
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached(sql);
  if (!stmt) return unexpected(be(context, stmt.error()));
  if (auto b = (*stmt)->bind_all(limit); !b) return unexpected(be(context, b.error()));
  std::vector<std::array<std::string, 3>> rows;
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(be(context, more.error()));
    if (!*more) break;
    // The id, the envelope and the classical signature by position, each
    // UTF-8 TEXT; a damaged row fails the listing rather than handing the
    // sweep an empty or broken text.
    const ColumnReader cols(**stmt);
    // The texts are moved into owned strings at once, because the next step() replaces the row
    // they were read from.
    std::array<std::string, 3> texts;
    for (int i = 0; i < 3; ++i) {
      auto t = cols.text_pos(i);
      if (!t) {
        (*stmt)->reset();
        return unexpected(FederationError::backend(context, t.error()));
      }
      texts[static_cast<std::size_t>(i)] = std::move(*t);
    }
    rows.push_back(std::move(texts));
  }
  // The envelopes are parsed once every row has been read, so a damaged row
  // fails the listing as such, wherever it stands.
  std::vector<federation::HybridPendingRow> out;
  out.reserve(rows.size());
  for (auto& texts : rows) {
    // An envelope that is not JSON fails the whole listing under `envelope_context`, which tells
    // it apart from a read failure reported under `context`.
    auto env = json::parse(texts[1]);
    if (!env) return unexpected(FederationError::backend(envelope_context, env.error().text()));
    out.push_back({std::move(texts[0]), std::move(*env), std::move(texts[2])});
  }
  return out;
}

// The earliest valid_from comes first, so with a small limit the keys waiting longest by that
// measure are handed out before newer ones.
DirResult<std::vector<federation::HybridPendingRow>> SqliteDirectory::list_hybrid_pending_keys(std::int64_t limit) {
  return pending_query("list_hybrid_pending_keys",
                       "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys WHERE "
                       "pqc_completed_at IS NULL ORDER BY valid_from ASC LIMIT ?1",
                       "registration_envelope decode", limit);
}

// ---------------------------------------------------------------------------
// Revocations

DirResult<void> SqliteDirectory::put_revocation(const federation::SignedRevocation& signed_revocation) {
  // Copied because the row hash is filled in below. The order of checks runs from cheap to costly:
  // trust gate, region, rollback, digest, and the signature at the end.
  Revocation rev = signed_revocation.revocation;
  if (!rev.revoking_key_id.empty()) {
    // Works on a copy of the gate, so a gate replaced meanwhile does not affect this call. With no
    // gate set, the revocation goes straight on to the next check.
    if (auto g = current_admission_gate()) {
      if (auto ok = federation::trust_gate_admit(*g, rev.revoking_key_id); !ok) return ok;
    }
  }
  if (auto ok = federation::check_observed_region(rev.observed_region); !ok) return ok;

  // The signer speaks as the revoker, and the revoker must hold authority
  // over the key. Judged last, once the revocation is otherwise fit to store.
  auto check_signer = [&]() {
    return federation::check_revocation_signer(*this, rev, [&](const KeyRecord& signer) {
      return verify_signed_content("revocation", rev.revocation_envelope, rev.original_content_hash,
                                   rev.scrub_signature_classical, rev.scrub_signature_pqc, signer);
    });
  };

  {
    // The block ends the hold on the connection before check_signer runs, since that check reads
    // keys through this directory and takes the lock for itself.
    auto conn = conn_->lock();
    // Fetches the newest signing time among the revocations of this key. A key with no revocation
    // yet gives no row, and the rollback test is skipped.
    auto stmt = conn->prepare_cached(
        "SELECT scrub_timestamp FROM federation_revocations WHERE revoked_key_id = ?1 ORDER BY scrub_timestamp DESC "
        "LIMIT 1");
    if (!stmt) return unexpected(be("anti-rollback lookup", stmt.error()));
    if (auto b = (*stmt)->bind_all(rev.revoked_key_id); !b) return unexpected(be("anti-rollback lookup", b.error()));
    auto row = (*stmt)->step();
    if (!row) return unexpected(be("anti-rollback lookup", row.error()));
    if (*row) {
      // A stored time that no longer parses stands for now: the new
      // revocation must then be signed later than the moment of this check,
      // so a damaged row neither blocks its key for good nor lets an old
      // statement back in.
      auto parsed = parse_column_time((*stmt)->column_text(0));
      const UtcTime existing = parsed ? *parsed : utc_now();
      // The new time must be strictly later. With a stored 12:00:05, a revocation signed at
      // 12:00:05 is refused and one signed at 12:00:06 passes, so an earlier statement cannot be
      // replayed over a newer one.
      if (!(rev.scrub_timestamp > existing)) {
        return unexpected(FederationError::revocation_rollback(rev.revoked_key_id, existing, rev.scrub_timestamp));
      }
    }
  }
  rev.persist_row_hash = rev.compute_persist_row_hash();
  auto digest = hex_decode(rev.original_content_hash);
  if (!digest) return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + digest.error().message));
  if (auto ok = check_signer(); !ok) return ok;
  const std::string envelope = json::to_compact_string(rev.revocation_envelope);
  auto conn = conn_->lock();
  auto n = conn->execute(kRevocationInsert, rev.revocation_id, rev.revoked_key_id, rev.revoking_key_id, rev.reason,
                         format_column_time(rev.revoked_at), format_column_time(rev.effective_at), envelope,
                         ByteSpan(*digest), rev.scrub_signature_classical, rev.scrub_signature_pqc, rev.scrub_key_id,
                         format_column_time(rev.scrub_timestamp), opt_time_text(rev.pqc_completed_at),
                         rev.observed_region, rev.persist_row_hash);
  if (!n) {
    // A foreign-key failure means the revocation names a key the directory does not hold. That is
    // the caller's input, so it is reported as an invalid argument; other failures are the
    // database's.
    if (n.error().is_foreign_key())
      return unexpected(FederationError::invalid_argument("FK constraint violated on revocation insert: " + n.error().message));
    return unexpected(be("insert revocation", n.error()));
  }
  return {};
}

// The most recent effective_at comes first, and cached lists keep that order. As with read_key,
// the caller holds the lock and passes the cache from fresh_read_cache, or null to go to the
// table.
DirResult<std::vector<Revocation>> SqliteDirectory::read_revocations(LockedConnection& conn, ReadCache* cache,
                                                                     std::string_view revoked_key_id) {
  if (cache) {
    if (auto it = cache->revocations.find(revoked_key_id); it != cache->revocations.end())
      return it->second;
  }
  auto rows = collect_rows<Revocation>(conn, "revocations_for",
                                       std::string("SELECT ") + kRevocationColumns +
                                           " FROM federation_revocations WHERE revoked_key_id = ?1 ORDER BY effective_at DESC",
                                       row_to_revocation, revoked_key_id);
  // An empty list is kept too, so the common case of a key without revocations is answered from
  // memory. Errors are not kept.
  if (rows && cache) keep_read(cache->revocations, revoked_key_id, *rows);
  return rows;
}

DirResult<std::vector<Revocation>> SqliteDirectory::revocations_for(std::string_view revoked_key_id) {
  auto conn = conn_->lock();
  return read_revocations(conn, fresh_read_cache(conn), revoked_key_id);
}

// Looks up by the revocation's own id and goes past the cache, which is keyed by the revoked key.
DirResult<std::optional<Revocation>> SqliteDirectory::get_revocation(std::string_view revocation_id) {
  auto rows = collect_rows<Revocation>(
      *conn_, "get_revocation",
      std::string("SELECT ") + kRevocationColumns + " FROM federation_revocations WHERE revocation_id = ?1",
      row_to_revocation, revocation_id);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<Revocation>();
  return std::optional<Revocation>(std::move(rows->front()));
}

// The same read, fill, rehash and conditional update as for a key, except that the signer's public
// key is not part of a revocation row: a signature and a completion time are enough to make it
// complete.
DirResult<void> SqliteDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                                 std::string_view scrub_signature_pqc) {
  auto found = collect_rows<Revocation>(
      *conn_, "attach lookup",
      std::string("SELECT ") + kRevocationColumns + " FROM federation_revocations WHERE revocation_id = ?1",
      row_to_revocation, revocation_id);
  if (!found) return unexpected(found.error());
  if (found->empty()) {
    return unexpected(FederationError::invalid_argument("federation_revocations row " + std::string(revocation_id) +
                                                        " does not exist"));
  }
  Revocation rev = std::move(found->front());
  if (rev.scrub_signature_pqc && rev.pqc_completed_at) {
    return unexpected(FederationError::conflict("federation_revocations row " + std::string(revocation_id) +
                                                " is already PQC-complete"));
  }
  rev.scrub_signature_pqc = std::string(scrub_signature_pqc);
  rev.pqc_completed_at = utc_now();
  // The signature and completion time are set before this point so that the hash covers them.
  // Changing the record after it would leave the stored hash describing other content.
  rev.persist_row_hash.clear();
  rev.persist_row_hash = rev.compute_persist_row_hash();
  auto conn = conn_->lock();
  auto n = conn->execute(
      "UPDATE federation_revocations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, persist_row_hash = ?3 WHERE "
      "revocation_id = ?4 AND pqc_completed_at IS NULL",
      *rev.scrub_signature_pqc, format_column_time(*rev.pqc_completed_at), rev.persist_row_hash, revocation_id);
  if (!n) return unexpected(be("attach_revocation_pqc_signature", n.error()));
  if (*n == 0) return unexpected(FederationError::conflict("federation_revocations row was concurrently completed"));
  return {};
}

DirResult<std::vector<federation::HybridPendingRow>> SqliteDirectory::list_hybrid_pending_revocations(
    std::int64_t limit) {
  return pending_query("list_hybrid_pending_revocations",
                       "SELECT revocation_id, revocation_envelope, scrub_signature_classical FROM "
                       "federation_revocations WHERE pqc_completed_at IS NULL ORDER BY revoked_at ASC LIMIT ?1",
                       "revocation_envelope decode", limit);
}

// The identity of the binding lookup_identity_for_occurrence answers with (the
// earliest asserted), read without decoding the row.
DirResult<std::optional<std::string>> SqliteDirectory::identity_key_for_occurrence(std::string_view occurrence_key_id) {
  // The second sort column settles ties: two bindings asserted at the same time give the one with
  // the smaller identity_key_id, so repeated calls agree. An unbound occurrence gives an empty
  // optional and no error.
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached(
      "SELECT identity_key_id FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 "
      "ORDER BY asserted_at ASC, identity_key_id ASC LIMIT 1");
  if (!stmt) return unexpected(be("lookup_identity_for_occurrence", stmt.error()));
  if (auto b = (*stmt)->bind_all(occurrence_key_id); !b) return unexpected(be("lookup_identity_for_occurrence", b.error()));
  auto row = (*stmt)->step();
  if (!row) return unexpected(be("lookup_identity_for_occurrence", row.error()));
  if (!*row) return std::optional<std::string>();
  // The text is copied into a string because the column's bytes belong to the statement and do not
  // outlast it.
  return std::optional<std::string>(std::string((*stmt)->column_text(0)));
}


// ---------------------------------------------------------------------------
// Attestations

DirResult<void> SqliteDirectory::put_attestation(const Attestation& input) {
  // Admission takes its argument by mutable reference and may change it, so it works on a copy.
  // What is stored below is the copy as admission left it, including its row hash and withdrawal
  // rule.
  Attestation a = input;
  auto admitted = admit_attestation(a);
  if (!admitted) return unexpected(admitted.error());
  // A false answer is a repeated retraction: the first one stands, nothing is inserted, and the
  // caller still gets success.
  if (!*admitted) return {};
  // 15, 16.
  auto digest = hex_decode(a.original_content_hash);
  if (!digest) return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + digest.error().message));
  const std::string envelope = json::to_compact_string(a.attestation_envelope);
  // A missing list and an empty one are both stored as "[]", so the column does not tell them
  // apart.
  const std::string subjects = json_string_array(a.subject_key_ids.value_or(std::vector<std::string>{}));
  // 17. Insert.
  auto conn = conn_->lock();
  auto n = conn->execute(kAttestationInsert, a.attestation_id, a.attesting_key_id, a.attested_key_id,
                         a.attestation_type, a.weight, format_column_time(a.asserted_at), opt_time_text(a.expires_at),
                         envelope, ByteSpan(*digest), a.scrub_signature_classical, a.scrub_signature_pqc,
                         a.scrub_key_id, format_column_time(a.scrub_timestamp), opt_time_text(a.pqc_completed_at),
                         a.persist_row_hash, subjects, opt_rule(a.withdraws_admission_rule), a.cohort_scope);
  if (!n) {
    if (n.error().is_foreign_key())
      return unexpected(FederationError::invalid_argument("FK constraint violated on attestation insert: " + n.error().message));
    return unexpected(be("insert attestation", n.error()));
  }
  return {};
}

// Gathers what the admission rules need from this store and runs them. Two lookups are passed as
// functions that lock the connection for themselves, so callers must not hold it; put_attestation
// and promote_attestation both take their lock afterwards.
DirResult<bool> SqliteDirectory::admit_attestation(Attestation& a) {
  federation::AttestationAdmissionServices services;
  services.gate = current_admission_gate();
  {
    // Only the pointer is copied under the lock. The shared ownership keeps the resolver alive for
    // this admission even if another one is set meanwhile.
    std::shared_lock lock(policy_mutex_);
    services.resolver = resolver_;
  }
  // Answers with three distinct outcomes: an error when the lookup failed, an empty optional when
  // the key is not registered, and the identity type otherwise. The rules can then refuse an
  // unknown attester without mistaking a database fault for one.
  services.attester_identity_type = [this](std::string_view key_id) -> DirResult<std::optional<std::string>> {
    auto conn = conn_->lock();
    auto stmt = conn->prepare_cached("SELECT identity_type FROM federation_keys WHERE key_id = ?1");
    if (!stmt) return unexpected(be("lookup attesting identity_type", stmt.error()));
    if (auto b = (*stmt)->bind_all(key_id); !b) return unexpected(be("lookup attesting identity_type", b.error()));
    auto row = (*stmt)->step();
    if (!row) return unexpected(be("lookup attesting identity_type", row.error()));
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*stmt)->column_text(0)));
  };
  // Tells whether this issuer already stored an attestation of this type that refers to the same
  // attestation. The reference counts only when it is a JSON string; a number or an object under
  // that name never matches.
  services.composer_stored = [this](std::string_view type, std::string_view issuer,
                                    std::string_view ref) -> DirResult<bool> {
    auto conn = conn_->lock();
    // A stored envelope that is not JSON is passed over, not allowed to fail
    // the lookup: CASE evaluates json_valid before either JSON function.
    auto stmt = conn->prepare_cached(
        "SELECT 1 FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2 AND "
        "CASE WHEN json_valid(attestation_envelope) THEN "
        "json_type(attestation_envelope, '$.references_attestation_id') = 'text' AND "
        "json_extract(attestation_envelope, '$.references_attestation_id') = ?3 ELSE 0 END LIMIT 1");
    if (!stmt) return unexpected(be("dedup lookup structural composer", stmt.error()));
    if (auto b = (*stmt)->bind_all(type, issuer, ref); !b)
      return unexpected(be("dedup lookup structural composer", b.error()));
    auto row = (*stmt)->step();
    if (!row) return unexpected(be("dedup lookup structural composer", row.error()));
    return *row;
  };
  return federation::admit_federation_attestation(*this, a, services);
}

// Writes an attestation of the local tier in two phases: all checks first, each releasing the
// connection, then delete and insert in one transaction. It returns the id generated for the new
// row. With `replace` set, the new row takes the place of the attester's earlier local rows for
// the same dimension.
DirResult<std::string> SqliteDirectory::local_attestation_write(const federation::LocalAttestationInput& input,
                                                                bool replace) {
  const std::optional<std::string> dimension = federation::dimension_of(input.attestation_envelope);
  if (!input.attestation_envelope.is_object() || !dimension) {
    return unexpected(FederationError::invalid_argument("local attestation envelope must carry a \"dimension\" string"));
  }
  // The function returns the reason when the attestation may not live in the local tier, and
  // nothing when it may, so a filled optional is the failure here.
  if (auto why = federation::local_tier_ineligibility(input.attestation_type, *dimension, input.attesting_key_id,
                                                      input.subject_key_ids, input.cohort_scope))
    return unexpected(FederationError::invalid_argument(*why));
  if (auto ok = federation::check_cohort_scope(input.cohort_scope); !ok) return unexpected(ok.error());
  std::string identity_type;
  {
    // The attester must be registered, because its identity type decides which dimensions it may
    // score. The block frees the connection before the write phase takes it again.
    auto conn = conn_->lock();
    auto stmt = conn->prepare_cached("SELECT identity_type FROM federation_keys WHERE key_id = ?1");
    if (!stmt) return unexpected(be("lookup attesting identity_type", stmt.error()));
    if (auto b = (*stmt)->bind_all(input.attesting_key_id); !b) return unexpected(be("lookup attesting identity_type", b.error()));
    auto row = (*stmt)->step();
    if (!row) return unexpected(be("lookup attesting identity_type", row.error()));
    if (!*row) {
      return unexpected(FederationError::invalid_argument("attesting_key_id " + input.attesting_key_id +
                                                          " does not exist in federation_keys"));
    }
    identity_type = std::string((*stmt)->column_text(0));
  }
  if (auto ok = federation::admit_scores_dimension(federation::DimensionPolicy::built_in(), input.attestation_type,
                                                   std::string_view(*dimension), identity_type);
      !ok)
    return unexpected(ok.error());
  const std::string id = new_uuid_v4();
  Attestation a = Attestation::from_local_input(input, id, utc_now());
  a.persist_row_hash = a.compute_persist_row_hash();
  // A sorted copy is written, so envelopes that differ only in member order are stored as the same
  // text.
  json::Value sorted = a.attestation_envelope;
  json::sort_keys(sorted);
  const std::string envelope = json::to_compact_string(sorted);
  const std::string subjects = json_string_array(a.subject_key_ids.value_or(std::vector<std::string>{}));

  // Held from BEGIN to COMMIT. As the connection is shared, letting go in between would let
  // another thread's statements run inside this transaction.
  auto conn = conn_->lock();
  // Each failure after this point must leave through `fail`: it ends the open transaction, so the
  // shared connection is not handed to the next user with one still running. A rollback also
  // brings back the rows removed by the DELETE.
  auto fail = [&](const SqliteError& e) -> DirResult<std::string> {
    conn->rollback_if_in_transaction();
    if (e.is_foreign_key()) {
      return unexpected(FederationError::invalid_argument(
          "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
          "federation_keys): " +
          e.message));
    }
    return unexpected(be("insert local attestation", e));
  };
  if (auto b = conn->execute_batch("BEGIN DEFERRED"); !b) return fail(b.error());
  if (replace) {
    // Removes every local row of this attester with this dimension, whichever key it attests. Rows
    // already promoted have the other tier and stay, so replacing a local score never touches what
    // was published.
    auto d = conn->execute(
        "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'local' AND "
        "json_extract(attestation_envelope, '$.dimension') = ?2",
        a.attesting_key_id, *dimension);
    if (!d) return fail(d.error());
  }
  // An empty span is bound where a federation row has its content digest; promote_attestation sets
  // the real digest together with the signatures.
  auto n = conn->execute(kLocalAttestationInsert, a.attestation_id, a.attesting_key_id, a.attested_key_id,
                         a.attestation_type, a.weight, format_column_time(a.asserted_at), opt_time_text(a.expires_at),
                         envelope, ByteSpan(), a.scrub_signature_classical, a.scrub_signature_pqc, a.scrub_key_id,
                         format_column_time(a.scrub_timestamp), opt_time_text(a.pqc_completed_at), a.persist_row_hash,
                         subjects, opt_rule(a.withdraws_admission_rule), a.cohort_scope);
  if (!n) return fail(n.error());
  // A COMMIT can fail as well, for example while another connection is reading or writing, so it
  // goes through `fail` like the statements before it.
  if (auto c = conn->execute_batch("COMMIT"); !c) return fail(c.error());
  return id;
}

// Keeps one current local row per attester and dimension. Each call produces a new attestation_id,
// so an id returned earlier stops resolving once its row is replaced.
DirResult<std::string> SqliteDirectory::upsert_local_attestation(const federation::LocalAttestationInput& input) {
  return local_attestation_write(input, true);
}

// Adds a row next to existing ones for the same dimension, which suits a history of observations.
// A later upsert for that dimension removes them all.
DirResult<std::string> SqliteDirectory::insert_local_attestation(const federation::LocalAttestationInput& input) {
  return local_attestation_write(input, false);
}

// The statement must have exactly one placeholder when `param` is given and none otherwise.
// Passing the empty optional on would bind a NULL that the statement has no place for.
DirResult<std::vector<Attestation>> SqliteDirectory::attestation_query(std::string_view context, const std::string& sql,
                                                                       std::optional<std::string> param) {
  if (param) return collect_rows<Attestation>(*conn_, context, sql, row_to_attestation, *param);
  return collect_rows<Attestation>(*conn_, context, sql, row_to_attestation);
}

// Local rows are left out, so a reader of this listing sees only what was written for or promoted
// to the federation tier. Newest assertions come first.
DirResult<std::vector<Attestation>> SqliteDirectory::list_attestations_for(std::string_view attested_key_id) {
  return attestation_query("list_attestations_for",
                           std::string("SELECT ") + kAttestationColumns +
                               " FROM federation_attestations WHERE attested_key_id = ?1 AND tier = 'federation' "
                               "ORDER BY asserted_at DESC",
                           std::string(attested_key_id));
}

// The counterpart seen from the signer: what this key has said about others, again without its
// local rows.
DirResult<std::vector<Attestation>> SqliteDirectory::list_attestations_by(std::string_view attesting_key_id) {
  return attestation_query("list_attestations_by",
                           std::string("SELECT ") + kAttestationColumns +
                               " FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'federation' "
                               "ORDER BY asserted_at DESC",
                           std::string(attesting_key_id));
}

DirResult<std::vector<Attestation>> SqliteDirectory::attestations_binding_content(std::string_view content_ref) {
  // A LIKE over the envelope's JSON text: the reference may stand anywhere
  // in it, with LIKE's own rules (ASCII case ignored; '%' and '_' in the
  // reference match as wildcards). The engine asks with a hex digest, which
  // holds neither.
  return attestation_query("attestations_binding_content",
                           std::string("SELECT ") + kAttestationColumns +
                               " FROM federation_attestations WHERE attestation_type = 'scores' AND tier = "
                               "'federation' AND attestation_envelope LIKE ?1 ORDER BY asserted_at DESC",
                           "%" + std::string(content_ref) + "%");
}

// Has no tier filter, unlike the listings above, and promote_attestation depends on that to find
// the local row it is about to promote.
DirResult<std::optional<Attestation>> SqliteDirectory::get_attestation(std::string_view attestation_id) {
  auto rows = attestation_query(
      "get_attestation",
      std::string("SELECT ") + kAttestationColumns + " FROM federation_attestations WHERE attestation_id = ?1",
      std::string(attestation_id));
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<Attestation>();
  return std::optional<Attestation>(std::move(rows->front()));
}

DirResult<std::vector<Attestation>> SqliteDirectory::list_consent_revocations(std::optional<UtcTime> since) {
  // Collects two forms of withdrawn consent: a `withdraws` attestation admitted under rule 2, 3 or
  // 4, and an attestation whose dimension starts with "consent:state:revoked". The outer
  // parentheses are needed because AND binds tighter than OR; without them the time limit added
  // below would apply to the second form alone.
  std::string sql = std::string("SELECT ") + kAttestationColumns +
                    " FROM federation_attestations WHERE ((attestation_type = 'withdraws' AND withdraws_admission_rule "
                    "IN (2, 3, 4)) OR json_extract(attestation_envelope, '$.dimension') LIKE 'consent:state:revoked%')";
  std::optional<std::string> param;
  // The limit includes its own moment: an attestation asserted exactly at `since` is listed. The
  // time is formatted as the column stores it, since SQLite compares the two as text.
  if (since) {
    sql += " AND asserted_at >= ?1";
    param = format_column_time(*since);
  }
  sql += " ORDER BY asserted_at DESC";
  return attestation_query("list_consent_revocations", sql, param);
}

// Moves one row from the local to the federation tier. True means this call promoted it, and false
// means there was nothing to do, because it was promoted before or repeats a stored retraction. A
// missing row is an invalid argument, and a row promoted by someone else during the call is a
// conflict.
DirResult<bool> SqliteDirectory::promote_attestation(std::string_view attestation_id,
                                                     std::string_view original_content_hash,
                                                     std::string_view scrub_signature_classical,
                                                     std::string_view scrub_key_id,
                                                     std::optional<std::string_view> scrub_signature_pqc,
                                                     UtcTime scrub_timestamp) {
  auto found = get_attestation(attestation_id);
  if (!found) return unexpected(found.error());
  if (!*found) {
    return unexpected(FederationError::invalid_argument("federation_attestations row " + std::string(attestation_id) +
                                                        " does not exist"));
  }
  // Asking again for a promoted row is harmless: the signatures passed in are not looked at and
  // the row stays as it is.
  if ((*found)->tier == "federation") return false;
  auto digest = hex_decode(original_content_hash);
  if (!digest) return unexpected(FederationError::invalid_argument("original_content_hash hex: " + digest.error().message));
  Attestation a = std::move(**found);
  // The new signature fields are put on the copy before admission, because admission has to judge
  // the record in the form it will have after promotion.
  federation::apply_promotion(a, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_signature_pqc,
                              scrub_timestamp);
  // A promoted row says what a federation-tier write says, so it passes the
  // same admission (signer, dimension, scope, delegation and signature rules).
  if (auto ok = admit_attestation(a); !ok) return unexpected(ok.error());
  else if (!*ok) return false;  // a repeated retraction: the first one stands
  // Both the promotion time and the rule found by admission are settled before the hash is made,
  // so it describes the row as the UPDATE leaves it.
  a.promoted_at = scrub_timestamp;
  a.persist_row_hash.clear();
  a.persist_row_hash = a.compute_persist_row_hash();
  auto conn = conn_->lock();
  // The numbers, not the position in the text, tie placeholders to arguments: ?5 fills both
  // scrub_timestamp and promoted_at, and ?9 is the last argument although it stands before ?8. The
  // tier test in the WHERE clause lets only one of two simultaneous promotions change the row.
  auto n = conn->execute(
      "UPDATE federation_attestations SET original_content_hash = ?1, scrub_signature_classical = ?2, "
      "scrub_signature_pqc = ?3, scrub_key_id = ?4, scrub_timestamp = ?5, pqc_completed_at = ?6, persist_row_hash = "
      "?7, tier = 'federation', promoted_at = ?5, withdraws_admission_rule = ?9 WHERE attestation_id = ?8 AND tier = "
      "'local'",
      ByteSpan(*digest), a.scrub_signature_classical, a.scrub_signature_pqc, a.scrub_key_id,
      format_column_time(scrub_timestamp), opt_time_text(a.pqc_completed_at), a.persist_row_hash, attestation_id,
      opt_rule(a.withdraws_admission_rule));
  if (!n) return unexpected(be("promote_attestation", n.error()));
  if (*n == 0) {
    return unexpected(FederationError::conflict("federation_attestations row " + std::string(attestation_id) +
                                                " was concurrently promoted"));
  }
  return true;
}

// Follows the same steps as the key and revocation versions, with a tier check added. The UPDATE
// writes only if pqc_completed_at is still NULL, so a completion that got there first is not
// overwritten.
DirResult<void> SqliteDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                                  std::string_view scrub_signature_pqc) {
  auto rows = attestation_query(
      "attach lookup",
      std::string("SELECT ") + kAttestationColumns + " FROM federation_attestations WHERE attestation_id = ?1",
      std::string(attestation_id));
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) {
    return unexpected(FederationError::invalid_argument("federation_attestations row " + std::string(attestation_id) +
                                                        " does not exist"));
  }
  Attestation a = std::move(rows->front());
  // A local-tier row carries no classical signature to complete; it is
  // signed as a whole when it is promoted.
  if (a.tier != "federation") {
    return unexpected(FederationError::invalid_argument("federation_attestations row " + std::string(attestation_id) +
                                                        " is a local-tier row"));
  }
  if (a.scrub_signature_pqc && a.pqc_completed_at) {
    return unexpected(FederationError::conflict("federation_attestations row " + std::string(attestation_id) +
                                                " is already PQC-complete"));
  }
  a.scrub_signature_pqc = std::string(scrub_signature_pqc);
  a.pqc_completed_at = utc_now();
  a.persist_row_hash.clear();
  a.persist_row_hash = a.compute_persist_row_hash();
  auto conn = conn_->lock();
  auto n = conn->execute(
      "UPDATE federation_attestations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, persist_row_hash = ?3 "
      "WHERE attestation_id = ?4 AND pqc_completed_at IS NULL",
      *a.scrub_signature_pqc, format_column_time(*a.pqc_completed_at), a.persist_row_hash, attestation_id);
  if (!n) return unexpected(be("attach_attestation_pqc_signature", n.error()));
  if (*n == 0) return unexpected(FederationError::conflict("federation_attestations row was concurrently completed"));
  return {};
}

// Local rows also have no completion time, so the tier condition is needed to keep them out;
// attach_attestation_pqc_signature would refuse them.
DirResult<std::vector<federation::HybridPendingRow>> SqliteDirectory::list_hybrid_pending_attestations(
    std::int64_t limit) {
  return pending_query("list_hybrid_pending_attestations",
                       "SELECT attestation_id, attestation_envelope, scrub_signature_classical FROM "
                       "federation_attestations WHERE pqc_completed_at IS NULL AND tier = 'federation' ORDER BY asserted_at ASC "
                       "LIMIT ?1",
                       "attestation_envelope decode", limit);
}

// ---------------------------------------------------------------------------
// Hard cases and wholeness witnesses

DirResult<void> SqliteDirectory::record_hard_case(const federation::HardCaseEvent& event) {
  const std::string detail = json::to_compact_string(event.detail);
  auto conn = conn_->lock();
  // Reporting the same event_id again succeeds and changes nothing, so a caller may repeat a
  // report without checking first. The first version of the event is the one that stays.
  auto n = conn->execute(
      "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING",
      event.event_id, event.kind, event.target_key_id, event.subject_key_id, detail,
      format_column_time(event.emitted_at));
  if (!n) return unexpected(be("record_hard_case", n.error()));
  return {};
}

DirResult<std::vector<federation::HardCaseEvent>> SqliteDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, std::optional<UtcTime> since) {
  std::string sql = "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events";
  std::vector<std::string> conds, params;
  // Each filter adds its value before its condition, so the list's size is the right placeholder
  // number. With both filters the text reads "kind = ?1 AND emitted_at >= ?2"; with `since` alone
  // it reads "emitted_at >= ?1". Values are bound and never written into the statement.
  if (kind) {
    params.emplace_back(*kind);
    conds.push_back("kind = ?" + std::to_string(params.size()));
  }
  if (since) {
    params.push_back(format_column_time(*since));
    conds.push_back("emitted_at >= ?" + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  // The event_id settles the order of events emitted at the same time, so repeated listings agree.
  sql += " ORDER BY emitted_at DESC, event_id DESC";
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached(sql);
  if (!stmt) return unexpected(be("list_hard_case_events", stmt.error()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = (*stmt)->bind_text(static_cast<int>(i + 1), params[i]); !b)
      return unexpected(be("list_hard_case_events", b.error()));
  }
  std::vector<federation::HardCaseEvent> out;
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(be("list_hard_case_events", more.error()));
    if (!*more) break;
    // Every column is required text but the two key ids; the detail is
    // read leniently (text that is not JSON reads as an empty object).
    auto decoded = [&]() -> Result<federation::HardCaseEvent, std::string> {
      Row r(**stmt);
      federation::HardCaseEvent e;
      // The detail and the time are fetched ahead of the other columns, so in a row with several
      // damaged columns theirs is the error reported.
      auto detail = r.text("detail");
      if (!detail) return unexpected(detail.error());
      auto at = r.time("emitted_at");
      if (!at) return unexpected(at.error());
      e.emitted_at = *at;
      // ROW_SET contains a `return`, which leaves only the surrounding lambda. The error thus
      // arrives in `decoded`, where it gets the method's context.
      ROW_SET(e.event_id, r.text("event_id"));
      ROW_SET(e.kind, r.text("kind"));
      ROW_SET(e.target_key_id, r.opt_text("target_key_id"));
      ROW_SET(e.subject_key_id, r.opt_text("subject_key_id"));
      auto value = json::parse(*detail);
      e.detail = value ? std::move(*value) : json::Value::object();
      return e;
    }();
    if (!decoded) return unexpected(FederationError::backend("list_hard_case_events", decoded.error()));
    federation::HardCaseEvent e = std::move(*decoded);
    out.push_back(std::move(e));
  }
  return out;
}

// Verifies a witness, stores it and trims the peer's history in one transaction, so readers never
// see the insert without the trimming. What is stored comes from `admitted`, the value the
// verification returned, and not from the raw input.
DirResult<void> SqliteDirectory::put_wholeness_witness(const federation::WholenessWitnessInput& witness) {
  auto admitted = federation::verify_wholeness_witness_signature(witness);
  if (!admitted) return unexpected(FederationError::witness_admit(std::move(admitted.error())));
  const std::string namespaces = json_string_array(admitted->claim_namespaces);
  const std::string admitted_at = format_column_time(utc_now());
  auto conn = conn_->lock();
  // Ends the open transaction before reporting, as in local_attestation_write, so the shared
  // connection is left ready for its next user.
  auto fail = [&](const SqliteError& e) -> DirResult<void> {
    conn->rollback_if_in_transaction();
    return unexpected(be("put_wholeness_witness", e));
  };
  if (auto b = conn->execute_batch("BEGIN DEFERRED"); !b) return fail(b.error());
  // A witness with the same peer, epoch and observation time as a stored one is passed over
  // without an error. The trimming below still runs and then normally finds nothing to do.
  auto n = conn->execute(
      "INSERT INTO wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, "
      "leaf_count, witness_version, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING",
      admitted->peer_id, admitted->epoch_id, admitted->observed_at_unix_ms, namespaces, admitted->merkle_root,
      admitted->leaf_count, static_cast<std::int64_t>(admitted->witness_version), admitted->signature,
      admitted->signature_ml_dsa_65, admitted->pqc_key_id, admitted_at);
  if (!n) return fail(n.error());
  // Ranks this peer's witnesses newest first and removes those past rank 8. With nine rows at nine
  // different times the oldest one goes; with eight or fewer nothing does. Other peers' rows are
  // outside both conditions.
  auto p = conn->execute(
      "DELETE FROM wholeness_witness_corpus WHERE peer_id = ?1 AND observed_at_unix_ms IN ( SELECT "
      "observed_at_unix_ms FROM ( SELECT observed_at_unix_ms, ROW_NUMBER() OVER ( ORDER BY observed_at_unix_ms DESC, "
      "epoch_id DESC) AS rn FROM wholeness_witness_corpus WHERE peer_id = ?1 ) WHERE rn > ?2 )",
      admitted->peer_id, std::int64_t{8});
  if (!p) return fail(p.error());
  if (auto c = conn->execute_batch("COMMIT"); !c) return fail(c.error());
  return {};
}

namespace {

// One stored witness. The namespace list is read first, then the integers,
// then the texts (the order decides which error a row with several damaged
// columns gives); every column must hold its own storage class.
Result<federation::StoredWholenessWitness, std::string> row_to_wholeness_witness(const Statement& st) {
  ColumnReader r(st);
  federation::StoredWholenessWitness w;
  auto ns_text = r.text("claim_namespaces");
  if (!ns_text) return unexpected(std::move(ns_text.error()));
  // The index is read for the error texts below. It can be dereferenced without a test because
  // r.text has just found this column by the same name.
  const int ns_at = *r.index("claim_namespaces");
  auto ns = json::parse(*ns_text);
  if (!ns) return unexpected(ColumnReader::conversion("Text", ns_at, ns.error().text()));
  // The three checks reject text that is not JSON, JSON that is not an array, and an array with an
  // item that is not a string. They fail the row, so a damaged list does not read as a shorter
  // one.
  if (!ns->is_array()) return unexpected(ColumnReader::conversion("Text", ns_at, "invalid type: expected a sequence"));
  for (const auto& v : ns->as_array()) {
    if (!v.is_string()) return unexpected(ColumnReader::conversion("Text", ns_at, "invalid type: expected a string"));
    w.claim_namespaces.push_back(v.as_string());
  }
  auto epoch = r.integer("epoch_id");
  if (!epoch) return unexpected(std::move(epoch.error()));
  auto observed = r.integer("observed_at_unix_ms");
  if (!observed) return unexpected(std::move(observed.error()));
  auto leaves = r.integer("leaf_count");
  if (!leaves) return unexpected(std::move(leaves.error()));
  auto version = r.integer("witness_version");
  if (!version) return unexpected(std::move(version.error()));
  w.epoch_id = *epoch;
  w.observed_at_unix_ms = *observed;
  w.leaf_count = *leaves;
  w.witness_version = static_cast<std::uint16_t>(*version);
  // Pairs each target field with its column name so that one loop reads them all. The order of the
  // pairs is the order in which damage is reported; each name must match the SELECT list of the
  // caller.
  for (auto [field, column] : {std::pair{&w.peer_id, "peer_id"}, std::pair{&w.merkle_root, "merkle_root"},
                               std::pair{&w.signature, "signature"},
                               std::pair{&w.signature_ml_dsa_65, "signature_ml_dsa_65"},
                               std::pair{&w.pqc_key_id, "pqc_key_id"}}) {
    auto t = r.text(column);
    if (!t) return unexpected(std::move(t.error()));
    *field = std::move(*t);
  }
  return w;
}

}  // namespace

DirResult<std::vector<federation::StoredWholenessWitness>> SqliteDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) {
  // Newest observation first, then the higher epoch, the same order the trimming in
  // put_wholeness_witness ranks by. One damaged row fails the listing, and an unknown peer gives
  // an empty list.
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached(
      "SELECT peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, witness_version, "
      "signature, signature_ml_dsa_65, pqc_key_id FROM wholeness_witness_corpus WHERE peer_id = ?1 ORDER BY "
      "observed_at_unix_ms DESC, epoch_id DESC");
  if (!stmt) return unexpected(be("list_wholeness_witnesses_for_peer", stmt.error()));
  if (auto b = (*stmt)->bind_all(peer_id); !b) return unexpected(be("list_wholeness_witnesses_for_peer", b.error()));
  std::vector<federation::StoredWholenessWitness> out;
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(be("list_wholeness_witnesses_for_peer", more.error()));
    if (!*more) break;
    auto w = row_to_wholeness_witness(**stmt);
    if (!w) {
      (*stmt)->reset();
      return unexpected(FederationError::backend("list_wholeness_witnesses_for_peer", w.error()));
    }
    out.push_back(std::move(*w));
  }
  (*stmt)->reset();
  return out;
}

DirResult<std::optional<std::int64_t>> SqliteDirectory::last_witness_epoch_for_peer(std::string_view peer_id) {
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached("SELECT MAX(epoch_id) FROM wholeness_witness_corpus WHERE peer_id = ?1");
  // A database failure is an error, not "no epoch": a caller that took it
  // for a first contact would accept any epoch as fresh.
  if (!stmt) return unexpected(be("last_witness_epoch_for_peer", stmt.error()));
  if (auto b = (*stmt)->bind_all(peer_id); !b) return unexpected(be("last_witness_epoch_for_peer", b.error()));
  auto row = (*stmt)->step();
  if (!row) return unexpected(be("last_witness_epoch_for_peer", row.error()));
  std::optional<std::int64_t> epoch;
  // MAX over no rows still yields one row, holding NULL. The null test is what tells "no witness
  // stored" from a stored epoch 0, since reading NULL as an integer would give 0 as well.
  if (*row && !(*stmt)->is_null(0)) epoch = (*stmt)->column_int64(0);
  (*stmt)->reset();
  return epoch;
}

// ---------------------------------------------------------------------------
// Fountain content: the fountain store's own bodies on this connection. Its
// backend error is carried whole inside the directory's; these three
// operations raise no other variant. The store's directory handle
// serves admission only, which none of them reaches, so it is left empty.

namespace {

// The store's tier codes are the enumeration's order.
static_assert(static_cast<int>(federation::FountainTier::Full) == 0 &&
              static_cast<int>(federation::FountainTier::T5) == 4);

// The store error's whole display ("backend: {operation}: {cause}") goes
// inside the directory's own backend error, so the directory reads
// "backend: backend: ..." like every other store failure it passes on (the
// pool checkout included) and a store error stays told apart from a
// directory statement's.
FederationError fountain_failure(const stream::FountainStoreError& e) { return FederationError::backend(e.message()); }

}  // namespace

DirResult<std::vector<federation::FountainHeldMeta>> SqliteDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) {
  // The store object is made for this one call and shares the directory's connection, so both work
  // under the same lock. The publisher id is copied into a string as the store's method takes it.
  auto r = SqliteFountainStore(conn_, nullptr).list_held_fountain_content(std::string(publisher_key_id));
  if (!r) return unexpected(fountain_failure(r.error()));
  return std::move(*r);
}

DirResult<std::uint64_t> SqliteDirectory::evict_fountain_content_to_tier(std::string_view content_id,
                                                                         std::string_view corpus_kind,
                                                                         federation::FountainTier tier) {
  // The cast passes the enumeration's own number as the store's tier code, which holds only as
  // long as the two agree; the static_assert above stops the build if the first or the last one
  // shifts. The returned count comes straight from the store.
  auto r = SqliteFountainStore(conn_, nullptr)
               .evict_to_tier(std::string(content_id), std::string(corpus_kind), static_cast<std::uint8_t>(tier));
  if (!r) return unexpected(fountain_failure(r.error()));
  return *r;
}

DirResult<std::uint64_t> SqliteDirectory::evict_fountain_content_hard_delete(std::string_view content_id,
                                                                             std::string_view corpus_kind) {
  // Takes the same content id and corpus kind as the eviction to a tier, but calls the store's
  // hard_delete and so has no tier to pass.
  auto r = SqliteFountainStore(conn_, nullptr).hard_delete(std::string(content_id), std::string(corpus_kind));
  if (!r) return unexpected(fountain_failure(r.error()));
  return *r;
}

// ---------------------------------------------------------------------------
// Deny-list

namespace {

// Called before the connection is locked, so a hash of the wrong length never reaches the table.
// The error text spells out 16 by hand and must be changed along with the constant.
DirResult<void> check_identity_hash(ByteSpan h) {
  if (h.size() != federation::kBlackholeIdentityHashLen) {
    return unexpected(FederationError::invalid_argument("identity_hash must be 16 bytes, got " + std::to_string(h.size())));
  }
  return {};
}

}  // namespace

DirResult<std::vector<federation::BlackholeRecord>> SqliteDirectory::blackhole_list() {
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached(
      "SELECT identity_hash, until, reason, added_at, hits, persist_row_hash FROM blackhole_rules ORDER BY added_at "
      "ASC");
  if (!stmt) return unexpected(be("blackhole_list sqlite", stmt.error()));
  std::vector<federation::BlackholeRecord> out;
  // Expired rules are listed too, as the query does not look at `until`; they stay in the table
  // until blackhole_prune_expired removes them. Columns are read by position, so the indexes below
  // must follow the SELECT list.
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(be("blackhole_list sqlite", more.error()));
    if (!*more) break;
    Statement& st = **stmt;
    federation::BlackholeRecord r;
    // The bytes are copied into the record because the span points into the statement's current
    // row, which the next step() replaces.
    auto blob = st.column_blob(0);
    r.identity_hash.assign(blob.begin(), blob.end());
    // A stored time that does not parse reads as the time of reading, as
    // in every directory row: one damaged rule must not hide the list.
    const auto time_or_now = [&st](int i) {
      auto t = parse_column_time(st.column_text(i));
      return t ? *t : utc_now();
    };
    // NULL means a rule without an end, so the field is left unset and must not go through
    // `time_or_now`, which would turn it into a rule ending now.
    if (!st.is_null(1)) r.until = time_or_now(1);
    // Texts go out as JSON to the host, which needs UTF-8: a damaged one
    // fails the list with the row's error rather than reaching the host as
    // bytes it cannot read.
    const ColumnReader col(st);
    auto reason = col.opt_text_pos(2);
    if (!reason) return unexpected(FederationError::backend("blackhole_list sqlite", reason.error()));
    r.reason = std::move(*reason);
    r.added_at = time_or_now(3);
    // A negative stored count is damage: listed as no hits, not wrapped.
    r.hits = static_cast<std::uint64_t>(std::max<std::int64_t>(st.column_int64(4), 0));
    auto row_hash = col.text_pos(5);
    if (!row_hash) return unexpected(FederationError::backend("blackhole_list sqlite", row_hash.error()));
    r.persist_row_hash = std::move(*row_hash);
    out.push_back(std::move(r));
  }
  return out;
}

// Adds a rule or renews the existing one for this hash. Renewing replaces `until` and `reason`,
// absent values included, and keeps the stored `added_at` and `hits`. Look-up and write share one
// transaction, so the choice between UPDATE and INSERT still holds when the write runs.
DirResult<void> SqliteDirectory::blackhole_upsert(ByteSpan identity_hash, std::optional<UtcTime> until,
                                                  std::optional<std::string_view> reason) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  const UtcTime now = utc_now();
  auto conn = conn_->lock();
  auto fail = [&](std::string cause) -> DirResult<void> {
    conn->rollback_if_in_transaction();
    return unexpected(FederationError::backend("blackhole_upsert sqlite", cause));
  };
  if (auto b = conn->execute_batch("BEGIN DEFERRED"); !b) return fail(b.error().message);
  federation::BlackholeRecord rec;
  rec.identity_hash.assign(identity_hash.begin(), identity_hash.end());
  rec.until = until;
  if (reason) rec.reason = std::string(*reason);
  bool exists = false;
  {
    // Read first because the row hash is made from the whole record and so needs the original
    // added_at. The inner block lets go of this statement before the write and the COMMIT.
    auto stmt = conn->prepare_cached("SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1");
    if (!stmt) return fail(stmt.error().message);
    if (auto b = (*stmt)->bind_all(identity_hash); !b) return fail(b.error().message);
    auto row = (*stmt)->step();
    if (!row) return fail(row.error().message);
    if (*row) {
      exists = true;
      // The stored added_at stays as it is; one that does not parse counts
      // as now for the row hash.
      auto added = parse_column_time((*stmt)->column_text(0));
      rec.added_at = added ? *added : now;
    } else {
      rec.added_at = now;
    }
  }
  rec.persist_row_hash = rec.compute_persist_row_hash();
  // The numbering differs between the two statements: ?4 is the row hash in the UPDATE but
  // added_at in the INSERT, where the hash is ?5. A new rule starts with zero hits.
  Result<std::int64_t, SqliteError> n =
      exists ? conn->execute("UPDATE blackhole_rules SET until = ?2, reason = ?3, persist_row_hash = ?4 WHERE "
                             "identity_hash = ?1",
                             identity_hash, opt_time_text(until), rec.reason, rec.persist_row_hash)
             : conn->execute("INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, "
                             "persist_row_hash) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                             identity_hash, opt_time_text(until), rec.reason, format_column_time(rec.added_at),
                             rec.persist_row_hash);
  if (!n) return fail(n.error().message);
  if (auto c = conn->execute_batch("COMMIT"); !c) return fail(c.error().message);
  return {};
}

// Removing a hash that has no rule succeeds, because the number of deleted rows is not looked at.
// Callers can therefore repeat a removal.
DirResult<void> SqliteDirectory::blackhole_remove(ByteSpan identity_hash) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  auto conn = conn_->lock();
  auto n = conn->execute("DELETE FROM blackhole_rules WHERE identity_hash = ?1", identity_hash);
  if (!n) return unexpected(be("blackhole_remove sqlite", n.error()));
  return {};
}

DirResult<void> SqliteDirectory::blackhole_record_hit(ByteSpan identity_hash) {
  if (auto ok = check_identity_hash(identity_hash); !ok) return ok;
  auto conn = conn_->lock();
  // The addition happens inside the statement, so no count has to be read first and hits from
  // several connections are not lost. A hash without a rule matches no row; the call succeeds and
  // creates nothing.
  auto n = conn->execute("UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1", identity_hash);
  if (!n) return unexpected(be("blackhole_record_hit sqlite", n.error()));
  return {};
}

// Removes rules whose end lies strictly before `now` and returns how many went. A rule ending at
// 12:00:00 survives a prune at exactly 12:00:00 and goes with the next later one. Rules without an
// end are never removed here.
DirResult<std::uint64_t> SqliteDirectory::blackhole_prune_expired(UtcTime now) {
  auto conn = conn_->lock();
  auto n = conn->execute("DELETE FROM blackhole_rules WHERE until IS NOT NULL AND until < ?1", format_column_time(now));
  if (!n) return unexpected(be("blackhole_prune_expired sqlite", n.error()));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace orvim::persist::store::sqlite::directory
