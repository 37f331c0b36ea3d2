// Attestations on Postgres, apart from the admission of signed attestations
// and the promotion of local rows (directory_admission.cpp): local-tier
// writes, reads, and the post-quantum completion of federation rows.
//
// Local-tier rows are unsigned self-attestations that only their producer
// sees; federation-visible lists select the federation tier. `weight` is a
// NUMERIC column: it is bound as the shortest decimal text that reads back as
// the same double, so storing and reading a weight never changes it.
#include <array>

#include "base/codec.hpp"
#include "base/random.hpp"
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
using federation::Attestation;
using federation::FederationError;

template <class T>
using DirResult = federation::DirResult<T>;

// Builds a version 4 UUID in lower-case text: 16 bytes, with six bits overwritten to mark version
// and variant, which leaves 122 bits for the random value.
std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  (void)os_random_fill(b);
  // The high half of byte 6 becomes the version digit 4: 0xab turns into 0x0b, then 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10: 0xff turns into 0x3f, then 0xbf. The first digit
  // of the fourth group is thus 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(b);
  // The 32 hex digits are cut at 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12, giving 36
  // characters with the hyphens.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// An empty vector yields `[]`, which is also what the local insert binds when the input has no
// subject list.
json::Value string_array(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.as_array().push_back(json::Value::string(s));
  return a;
}

// `where` is pasted into the statement as it stands, so it must be fixed SQL text, with values
// passed as `$n` parameters. It comes last, so it may also carry an ORDER BY. The column list is
// shared because `pg_row_to_attestation` decodes the rows selected here.
std::string select_where(std::string_view where) {
  return std::string("SELECT ") + kPgAttestationColumns + " FROM rododazaz.federation_attestations WHERE " +
         std::string(where);
}

// The row with the UUID `attestation_id`, read on `c`, or none.
DirResult<std::optional<Attestation>> read_attestation(PgConnection& c, std::string_view context,
                                                       std::string_view attestation_id) {
  // The cast fails on text that is not a UUID, so callers check the id with `is_uuid_text` first.
  // `context` only labels the error.
  auto rows = c.exec(select_where("attestation_id = $1::uuid"), {PgParam::text(attestation_id)});
  if (!rows) return unexpected(be(context, rows.error()));
  // A row that cannot be decoded is an error and is never reported as a missing one.
  auto decoded = detail::decode_all<Attestation>(*rows, pg_row_to_attestation);
  if (!decoded) return unexpected(std::move(decoded.error()));
  if (decoded->empty()) return std::optional<Attestation>();
  return std::optional<Attestation>(std::move(decoded->front()));
}

// The common body of the two local writes; `replace` decides whether the producer's earlier local
// rows in the dimension go first. The checks all run before the transaction opens, so a refused
// input leaves the table untouched. Returns the id generated for the new row.
DirResult<std::string> local_write(PostgresDirectory& dir, const federation::LocalAttestationInput& input,
                                   bool replace) {
  // The dimension is required because the eligibility and dimension rules judge it and a replacing
  // write uses it to find the rows to delete.
  const std::optional<std::string> dimension = federation::dimension_of(input.attestation_envelope);
  if (!input.attestation_envelope.is_object() || !dimension) {
    return unexpected(FederationError::invalid_argument("local attestation envelope must carry a \"dimension\" string"));
  }
  // The sense is reversed from the checks around it: a value is the reason for refusal, and an
  // empty result lets the input through.
  if (auto why = federation::local_tier_ineligibility(input.attestation_type, *dimension, input.attesting_key_id,
                                                      input.subject_key_ids, input.cohort_scope)) {
    return unexpected(FederationError::invalid_argument(*why));
  }
  if (auto ok = federation::check_cohort_scope(input.cohort_scope); !ok) return unexpected(ok.error());
  auto client = checkout(*dir.backend());
  if (!client) return unexpected(std::move(client.error()));
  // Only the producer's identity type matters here: the dimension rules
  // depend on it.
  auto producer = (*client)->query_opt("SELECT identity_type FROM rododazaz.federation_keys WHERE key_id = $1",
                                       {PgParam::text(input.attesting_key_id)});
  if (!producer) return unexpected(be("lookup attesting identity_type", producer.error()));
  // Finding an unknown producer here gives an error that names the key. The other keys of the row
  // are left to the foreign keys, whose refusal `fail` translates.
  if (!*producer) {
    return unexpected(FederationError::invalid_argument("attesting_key_id " + input.attesting_key_id +
                                                        " does not exist in federation_keys"));
  }
  auto identity_type = (*producer)->row(0).text("identity_type");
  if (!identity_type) return unexpected(FederationError::backend(identity_type.error()));
  // The answer can depend on the producer's identity type, which is why the key lookup has to come
  // first.
  if (auto ok = federation::admit_scores_dimension(federation::DimensionPolicy::built_in(), input.attestation_type,
                                                   std::string_view(*dimension), *identity_type);
      !ok)
    return unexpected(ok.error());

  // Each call makes a new id. A replacing write therefore does not keep the old row's id, and an
  // id handed out earlier stops resolving once its row is replaced.
  const std::string id = new_uuid_v4();
  Attestation a = Attestation::from_local_input(input, id, now_micros());
  // The current time is already in microseconds, but the expiry comes from the caller. It is cut
  // before the row hash is computed, so the hash matches the value the column can hold.
  detail::to_micros(a.expires_at);
  a.persist_row_hash = a.compute_persist_row_hash();

  // Tells a refused foreign key, which the caller can correct by naming a registered key, from any
  // other database failure. Only the insert goes through it.
  auto fail = [](const PgError& e) -> DirResult<std::string> {
    if (detail::refused_reference(e)) {
      return unexpected(FederationError::invalid_argument(
          "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
          "federation_keys): " +
          e.message));
    }
    return unexpected(be("insert local attestation", e));
  };
  // Delete and insert share one transaction, so a refused insert does not cost the producer the
  // row it meant to replace.
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  if (replace) {
    // Matches on producer and dimension alone, whatever the attested key or type: a new row about
    // key B also replaces the producer's local row about key A in the same dimension. Federation
    // rows stay, and several local rows left by plain inserts are all removed.
    auto d = (*client)->exec(
        "DELETE FROM rododazaz.federation_attestations WHERE attesting_key_id = $1 AND tier = 'local' AND "
        "attestation_envelope->>'dimension' = $2",
        {PgParam::text(a.attesting_key_id), PgParam::text(*dimension)});
    if (!d) return unexpected(be("local upsert delete", d.error()));
  }
  // A local row has no signed content yet, so the content hash is bound as zero bytes, and the
  // withdrawal rule and promotion time are NULL. `promote_attestation` writes these columns later.
  // The tier is a literal here, so the input cannot choose it.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES ($1::uuid, "
      "$2, $3, $4, $5::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, NULL, $17, 'local', NULL)",
      {PgParam::text(a.attestation_id), PgParam::text(a.attesting_key_id), PgParam::text(a.attested_key_id),
       PgParam::text(a.attestation_type), a.weight ? PgParam::f64(*a.weight) : PgParam::null(),
       PgParam::time(a.asserted_at), PgParam::opt_time(a.expires_at), PgParam::json(a.attestation_envelope),
       PgParam::bytes(ByteSpan()), PgParam::text(a.scrub_signature_classical),
       PgParam::opt_text(a.scrub_signature_pqc), PgParam::text(a.scrub_key_id), PgParam::time(a.scrub_timestamp),
       PgParam::opt_time(a.pqc_completed_at), PgParam::text(a.persist_row_hash),
       PgParam::json(string_array(a.subject_key_ids.value_or(std::vector<std::string>{}))),
       PgParam::text(a.cohort_scope)});
  if (!n) return fail(n.error());
  // The id is returned only after the commit succeeded, so a caller holding an id knows its row
  // was stored.
  if (auto c = tx->commit(); !c) return unexpected(be("local attestation commit", c.error()));
  return id;
}

}  // namespace

// Leaves the new row as the producer's one local row in its dimension, as far as this transaction
// can see.
DirResult<std::string> PostgresDirectory::upsert_local_attestation(const federation::LocalAttestationInput& input) {
  return local_write(*this, input, true);
}

// Keeps earlier rows, so a producer can hold several local rows in one dimension until an upsert
// clears them.
DirResult<std::string> PostgresDirectory::insert_local_attestation(const federation::LocalAttestationInput& input) {
  return local_write(*this, input, false);
}

// Selects by the key the attestation is about, newest first. Expiry is not tested, so rows past
// their `expires_at` are returned as well.
DirResult<std::vector<Attestation>> PostgresDirectory::list_attestations_for(std::string_view attested_key_id) {
  return query_list<Attestation>(*backend_, "list_attestations_for",
                                 select_where("attested_key_id = $1 AND tier = 'federation' ORDER BY asserted_at DESC"),
                                 {PgParam::text(attested_key_id)}, pg_row_to_attestation);
}

// The mirror of `list_attestations_for`: the same tier and order, but selected by the key that
// made the attestation.
DirResult<std::vector<Attestation>> PostgresDirectory::list_attestations_by(std::string_view attesting_key_id) {
  return query_list<Attestation>(*backend_, "list_attestations_by",
                                 select_where("attesting_key_id = $1 AND tier = 'federation' ORDER BY asserted_at DESC"),
                                 {PgParam::text(attesting_key_id)}, pg_row_to_attestation);
}

DirResult<std::vector<Attestation>> PostgresDirectory::attestations_binding_content(std::string_view content_ref) {
  // A score binds content by naming its digest among the envelope's
  // `evidence_refs`: containment of the one-element array, so a digest that
  // only appears elsewhere in the envelope (or as part of a longer text)
  // binds nothing, and the reference is a bound value, never a pattern.
  json::Value refs = json::Value::array();
  // For a reference "abc" the parameter is `["abc"]`. It is contained in `["abc", "def"]` but not
  // in `["abcd"]`, nor in a bare string "abc". An envelope without `evidence_refs` yields NULL and
  // does not match.
  refs.as_array().push_back(json::Value::string(std::string(content_ref)));
  return query_list<Attestation>(*backend_, "attestations_binding_content",
                                 select_where("attestation_type = 'scores' AND tier = 'federation' AND "
                                              "attestation_envelope -> 'evidence_refs' @> $1::jsonb ORDER BY "
                                              "asserted_at DESC"),
                                 {PgParam::json(refs)}, pg_row_to_attestation);
}

// Has no tier condition, so local rows are found too; `promote_attestation` depends on that to
// load the row it promotes.
DirResult<std::optional<Attestation>> PostgresDirectory::get_attestation(std::string_view attestation_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // No row can carry an id that is not a UUID.
  if (!detail::is_uuid_text(attestation_id)) return std::optional<Attestation>();
  return read_attestation(**client, "get_attestation", attestation_id);
}

DirResult<std::vector<Attestation>> PostgresDirectory::list_consent_revocations(std::optional<UtcTime> since) {
  // The outer parentheses matter once the time condition is appended: AND binds tighter than OR,
  // so without them `since` would limit the dimension branch only. The LIKE pattern is a prefix
  // match, so "consent:state:revoked:x" counts as well.
  std::string where =
      "((attestation_type = 'withdraws' AND withdraws_admission_rule IN (2, 3, 4)) OR "
      "attestation_envelope->>'dimension' LIKE 'consent:state:revoked%')";
  std::vector<PgParam> params;
  // `$1` appears in the text only together with its parameter, so the two counts agree in both
  // cases. The bound is inclusive: a row asserted exactly at `since` is returned.
  if (since) {
    where += " AND asserted_at >= $1";
    params.push_back(PgParam::time(*since));
  }
  // The order is added last because the time condition may still extend the WHERE clause before
  // it.
  return query_list<Attestation>(*backend_, "list_consent_revocations", select_where(where + " ORDER BY asserted_at DESC"),
                                 params, pg_row_to_attestation);
}

// Checks the id, that the row exists and that it is of the federation tier, then hands the loaded
// record to `complete_pqc`. The read and the completion use the same client, but no transaction is
// opened here around them.
DirResult<void> PostgresDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                                    std::string_view scrub_signature_pqc) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // Unlike the plain read, completing names a row that must exist: an id
  // that cannot be one is the caller's error, not "no such row".
  if (!detail::is_uuid_text(attestation_id)) {
    return unexpected(FederationError::invalid_argument("attestation_id uuid: " + std::string(attestation_id)));
  }
  auto found = read_attestation(**client, "attach lookup", attestation_id);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) {
    return unexpected(FederationError::invalid_argument("federation_attestations row " + std::string(attestation_id) +
                                                        " does not exist"));
  }
  Attestation a = std::move(**found);
  // A local-tier row carries no classical signature to complete; it is
  // signed as a whole when it is promoted.
  if (a.tier != "federation") {
    return unexpected(FederationError::invalid_argument("federation_attestations row " + std::string(attestation_id) +
                                                        " is a local-tier row"));
  }
  return detail::complete_pqc(**client, "attach_attestation_pqc_signature", "federation_attestations",
                              "attestation_id", attestation_id, scrub_signature_pqc, std::move(a));
}

// Oldest first, so a caller working in batches of `limit` reaches the longest-waiting rows first.
// A row leaves the list once `pqc_completed_at` is set. The id is cast to text because the column
// is a UUID, and the alias keeps the column name passed below.
DirResult<std::vector<federation::HybridPendingRow>> PostgresDirectory::list_hybrid_pending_attestations(
    std::int64_t limit) {
  return detail::pending_rows(*backend_, "list_hybrid_pending_attestations",
                              "SELECT attestation_id::text AS attestation_id, attestation_envelope, "
                              "scrub_signature_classical FROM rododazaz.federation_attestations WHERE pqc_completed_at "
                              "IS NULL AND tier = 'federation' ORDER BY asserted_at ASC LIMIT $1",
                              "attestation_id", "attestation_envelope", limit);
}

}  // namespace orvim::persist::store::postgres
