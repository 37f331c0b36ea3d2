// Signed attestations on Postgres: the admission of a federation-tier
// attestation and the promotion of a local row. Both run the one admission
// shared with the SQLite directory (attestation_admission.hpp); this file
// supplies its two statements and writes the admitted row.
//
// A structural composer ("recants", "withdraws", "supersedes") is stored once
// per issuer and target. The check and the insert of such a record run in one
// transaction that first takes a transaction-scoped advisory lock on
// (type, issuer, target), so two concurrent puts of the same composer under
// different ids cannot both pass the check: the second waits for the first
// to commit, then finds its row and stores nothing.
#include "base/codec.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::to_micros;
using federation::Attestation;
using federation::FederationError;

template <class T>
using DirResult = federation::DirResult<T>;

// An empty vector gives an empty JSON array, not JSON null, and order and duplicates are kept. The
// insert below turns an absent subject list into an empty vector first, so both cases are bound as
// `[]`.
json::Value string_array(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.as_array().push_back(json::Value::string(s));
  return a;
}

// Bundles what the shared admission needs from this back end: the current gate, the current schema
// resolver and two lookups. The lambdas hold `backend` by reference, so the result must not
// outlive it. Each lookup checks out its own client, so it runs outside any transaction its caller
// has open.
federation::AttestationAdmissionServices admission_services(PostgresBackend& backend) {
  federation::AttestationAdmissionServices s;
  s.gate = backend.current_admission_gate();
  s.resolver = backend.current_schema_resolver();
  // Three outcomes stay apart: an error when the lookup fails, an empty optional when the key has
  // no row, and the identity type otherwise. An unknown key is therefore for the admission to
  // judge, not a failure here.
  s.attester_identity_type = [&backend](std::string_view key_id) -> DirResult<std::optional<std::string>> {
    auto client = checkout(backend);
    if (!client) return unexpected(std::move(client.error()));
    auto row = (*client)->query_opt("SELECT identity_type FROM rododazaz.federation_keys WHERE key_id = $1",
                                    {PgParam::text(key_id)});
    if (!row) return unexpected(be("lookup attesting identity_type", row.error()));
    if (!*row) return std::optional<std::string>();
    auto t = (*row)->row(0).text("identity_type");
    if (!t) return unexpected(FederationError::backend(t.error()));
    return std::optional<std::string>(std::move(*t));
  };
  // `->>` renders a JSON number as text too, so a reference stored as 5 would equal the text "5".
  // The `jsonb_typeof` condition lets only real strings count as a reference. The tier is not part
  // of the match, so a local row with the same three values counts as stored.
  s.composer_stored = [&backend](std::string_view type, std::string_view issuer,
                                 std::string_view ref) -> DirResult<bool> {
    auto client = checkout(backend);
    if (!client) return unexpected(std::move(client.error()));
    auto row = (*client)->query_opt(
        "SELECT 1 AS one FROM rododazaz.federation_attestations WHERE attestation_type = $1 AND attesting_key_id = $2 "
        "AND attestation_envelope->>'references_attestation_id' = $3 AND "
        "jsonb_typeof(attestation_envelope->'references_attestation_id') = 'string' LIMIT 1",
        {PgParam::text(type), PgParam::text(issuer), PgParam::text(ref)});
    if (!row) return unexpected(be("dedup lookup structural composer", row.error()));
    return row->has_value();
  };
  return s;
}

// Times as the store keeps them (microseconds), before any hash is taken.
void to_store_precision(Attestation& a) {
  to_micros(a.asserted_at);
  to_micros(a.expires_at);
  to_micros(a.scrub_timestamp);
  to_micros(a.pqc_completed_at);
  to_micros(a.promoted_at);
}

// Runs on the caller's connection, so it joins the transaction opened there, or stands as a single
// statement when there is none. `digest` must be the decoded bytes of `a.original_content_hash`.
// `tier` and `promoted_at` are not in the column list and take the table's defaults.
DirResult<void> insert_admitted(PgConnection& c, const Attestation& a, ByteSpan digest) {
  // Widened to 64 bits because it is bound through `PgParam::i64`; the statement casts it back to
  // smallint. No rule is stored as NULL, which differs from a rule numbered 0.
  std::optional<std::int64_t> rule;
  if (a.withdraws_admission_rule) rule = *a.withdraws_admission_rule;
  auto n = c.exec(
      "INSERT INTO rododazaz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope) VALUES ($1::uuid, $2, $3, $4, "
      "$5::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17::smallint, $18)",
      {PgParam::text(a.attestation_id), PgParam::text(a.attesting_key_id), PgParam::text(a.attested_key_id),
       PgParam::text(a.attestation_type), a.weight ? PgParam::f64(*a.weight) : PgParam::null(),
       PgParam::time(a.asserted_at), PgParam::opt_time(a.expires_at), PgParam::json(a.attestation_envelope),
       PgParam::bytes(digest), PgParam::text(a.scrub_signature_classical), PgParam::opt_text(a.scrub_signature_pqc),
       PgParam::text(a.scrub_key_id), PgParam::time(a.scrub_timestamp), PgParam::opt_time(a.pqc_completed_at),
       PgParam::text(a.persist_row_hash),
       PgParam::json(string_array(a.subject_key_ids.value_or(std::vector<std::string>{}))),
       rule ? PgParam::i64(*rule) : PgParam::null(), PgParam::text(a.cohort_scope)});
  // The statement has no ON CONFLICT clause, so a constraint that refuses the row arrives here as
  // an error instead of being passed over.
  if (!n) return unexpected(detail::record_insert_error("attestation", n.error()));
  return {};
}

}  // namespace

// Works on a copy, since the times are cut before admission and the insert writes that same copy.
// Success means either that the row was stored or that it was recognised as a repeat; the caller
// is not told which.
DirResult<void> PostgresDirectory::put_attestation(const Attestation& input) {
  Attestation a = input;
  to_store_precision(a);
  const auto services = admission_services(*backend_);
  // Runs before this method checks out a client, so no connection is held here while the admission
  // makes its own lookups.
  auto admitted = federation::admit_federation_attestation(*this, a, services);
  if (!admitted) return unexpected(std::move(admitted.error()));
  // Admitted with a false value means there is nothing to store, and a repeated put ends as a
  // success.
  if (!*admitted) return {};
  // The record carries the hash as hex and the column takes bytes: "0aff" is bound as the two
  // bytes 0x0a and 0xff.
  auto digest = hex_decode(a.original_content_hash);
  if (!digest) {
    return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + digest.error().message));
  }
  // Checked here because the `$1::uuid` cast would otherwise fail inside the database and be
  // reported as an insert error, not as a bad argument.
  if (!detail::is_uuid_text(a.attestation_id)) {
    return unexpected(FederationError::invalid_argument("attestation_id is not a valid UUID: " + a.attestation_id));
  }

  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  const auto ref = federation::envelope_references_attestation_id(a.attestation_envelope);
  // Only a composer that names a target needs the check under a lock. Everything else is one
  // insert, with no explicit transaction.
  if (!ref || !federation::is_structural_composer(a.attestation_type)) return insert_admitted(**client, a, *digest);

  // The transaction must be open before the lock is taken: outside one, a transaction-scoped lock
  // ends with its own statement and would guard nothing.
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("insert attestation", tx.error()));
  // The newlines keep the parts apart, so type "a" with issuer "bc" does not give the same text as
  // "ab" with "c". The text is hashed to a 64-bit lock key; two triples that happened to share a
  // key would only wait for each other, as the lookup still compares the real values.
  auto lock = (*client)->exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                              {PgParam::text(a.attestation_type + '\n' + a.attesting_key_id + '\n' + std::string(*ref))});
  if (!lock) return unexpected(be("insert attestation", lock.error()));
  // Under the lock: a composer committed meanwhile wins, this one is a repeat.
  auto stored = services.composer_stored(a.attestation_type, a.attesting_key_id, *ref);
  // The lookup used a second client while this one holds the lock, so it sees committed rows only.
  // That is enough, because a rival put keeps the lock until its own transaction has ended.
  if (!stored) return unexpected(std::move(stored.error()));
  // Leaves without a commit; the transaction has written nothing at this point.
  if (*stored) return {};
  if (auto ok = insert_admitted(**client, a, *digest); !ok) return ok;
  // The commit publishes the row and releases the lock together, so the next waiter finds the row.
  if (auto c = tx->commit(); !c) return unexpected(be("insert attestation", c.error()));
  return {};
}

// Reads the row, builds its promoted form in memory, has that admitted, and only then updates the
// table. True means this call promoted the row, and false that there was nothing to do. A missing
// row or a lost race is an error.
DirResult<bool> PostgresDirectory::promote_attestation(std::string_view attestation_id,
                                                       std::string_view original_content_hash,
                                                       std::string_view scrub_signature_classical,
                                                       std::string_view scrub_key_id,
                                                       std::optional<std::string_view> scrub_signature_pqc,
                                                       UtcTime scrub_timestamp) {
  // `get_attestation` answers none for text that is not a UUID, so such an id ends in the "does
  // not exist" error below.
  auto found = get_attestation(attestation_id);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) {
    return unexpected(FederationError::invalid_argument("federation_attestations row " + std::string(attestation_id) +
                                                        " does not exist"));
  }
  // Comes before the arguments are checked, so repeating a finished promotion gives false even
  // with a malformed hash.
  if ((*found)->tier == "federation") return false;
  auto digest = hex_decode(original_content_hash);
  if (!digest) {
    return unexpected(FederationError::invalid_argument("original_content_hash hex: " + digest.error().message));
  }
  // Cut before `apply_promotion`, so the record, its hash and the two columns fed by `$5` all
  // carry the same time.
  to_micros(scrub_timestamp);
  Attestation a = std::move(**found);
  federation::apply_promotion(a, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_signature_pqc,
                              scrub_timestamp);
  // A promoted row says what a federation-tier write says, so it passes the
  // same admission (signer, dimension, scope, delegation and signature
  // rules) before it changes.
  auto admitted = federation::admit_federation_attestation(*this, a, admission_services(*backend_));
  if (!admitted) return unexpected(std::move(admitted.error()));
  if (!*admitted) return false;  // a repeated retraction: the first one stands
  // Set before the row hash is recomputed, so the hash is taken over the record in its promoted
  // form.
  a.promoted_at = scrub_timestamp;
  a.persist_row_hash = a.compute_persist_row_hash();

  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // Local rows are inserted with a NULL rule, so the update has to write the one the record holds
  // after admission.
  std::optional<std::int64_t> rule;
  if (a.withdraws_admission_rule) rule = *a.withdraws_admission_rule;
  // `tier = 'local'` in the WHERE clause makes the test and the change one atomic step: of two
  // concurrent promotions, one changes the row and the other matches none. Envelope, weight, keys
  // and asserted time are not rewritten.
  auto n = (*client)->exec(
      "UPDATE rododazaz.federation_attestations SET original_content_hash = $1, scrub_signature_classical = $2, "
      "scrub_signature_pqc = $3, scrub_key_id = $4, scrub_timestamp = $5, pqc_completed_at = $6, persist_row_hash = "
      "$7, tier = 'federation', promoted_at = $5, withdraws_admission_rule = $9::smallint WHERE attestation_id = "
      "$8::uuid AND tier = 'local'",
      {PgParam::bytes(*digest), PgParam::text(a.scrub_signature_classical), PgParam::opt_text(a.scrub_signature_pqc),
       PgParam::text(a.scrub_key_id), PgParam::time(scrub_timestamp), PgParam::opt_time(a.pqc_completed_at),
       PgParam::text(a.persist_row_hash), PgParam::text(attestation_id),
       rule ? PgParam::i64(*rule) : PgParam::null()});
  if (!n) return unexpected(be("promote_attestation", n.error()));
  // The row was local when read, so no match means it was promoted or removed since. That is a
  // conflict, unlike the plain false for a row already found promoted.
  if (n->affected() == 0) {
    return unexpected(FederationError::conflict("federation_attestations row " + std::string(attestation_id) +
                                                " was concurrently promoted"));
  }
  return true;
}

}  // namespace orvim::persist::store::postgres
