// Holder attestations of blobs and their withdrawal.
#include "persist/blob/holdings.hpp"

#include <unordered_set>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "persist/blob/holding_rule.hpp"
#include "persist/engine/emit.hpp"

namespace orvim::persist::blob {
namespace {

namespace sq = store::sqlite;

// Finds the holdings a key still has on a blob and signs the withdraws that cancel them.
// live_holdings_by narrows by attestation type and key in SQL, then uses evidence_names to confirm
// the full digest in the envelope. Each Holding it returns can go to emit_holding_withdraws, which
// stores its record through the directory; the caller must have released the connection lock by
// then, as the directory shares that connection.
bool evidence_names(const json::Value& envelope, std::string_view digest_hex) {
  const json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  for (const auto& r : refs->as_array())
    if (r.is_string() && r.as_string() == digest_hex) return true;
  return false;
}

}  // namespace

std::string holds_bytes_attestation_type(ByteSpan digest) {
  // Four bytes give eight hex digits: a digest starting ab cd ef 01 yields
  // "holds_bytes:sha256:abcdef01". The min keeps a shorter digest within bounds.
  return std::string(kHoldsBytesTypePrefix) + hex_encode(digest.first(std::min<std::size_t>(4, digest.size())));
}

Result<std::vector<Holding>, std::string> live_holdings_by(sq::Connection& conn, ByteSpan digest,
                                                           std::string_view key_id) {
  const std::string type = holds_bytes_attestation_type(digest);
  const std::string hex = hex_encode(digest);
  std::vector<Holding> live;
  std::unordered_set<std::string> seen;
  // Static because the text depends on constants alone; the values that vary are bound on each
  // call.
  static const std::string sql =
      "SELECT h.attestation_id, h.attestation_envelope FROM federation_attestations AS h WHERE h.attestation_type = "
      "?1 AND h.attesting_key_id = ?2 AND " +
      not_withdrawn_condition(SqlDialect::Sqlite, "h", "?3");
  auto st = conn.prepare_cached(sql);
  if (!st) return unexpected(sq::with_context("holdings read", st.error()));
  if (auto b = (*st)->bind_all(type, key_id, kWithdrawsType); !b) {
    return unexpected(sq::with_context("holdings read", b.error()));
  }
  for (;;) {
    auto row = (*st)->step();
    if (!row) return unexpected(sq::with_context("holdings read", row.error()));
    if (!*row) break;
    auto env = json::parse((*st)->column_text(1));
    // Skipping keeps one unreadable envelope from failing the whole read.
    if (!env || !evidence_names(*env, hex)) continue;  // another blob sharing the 8-digit type, or unreadable
    std::string id((*st)->column_text(0));
    // The set keeps its own copy of the id, so moving the string into the result afterwards is
    // fine.
    if (!seen.insert(id).second) continue;
    live.push_back(Holding{std::move(id), type});
  }
  return live;
}

Result<std::string, BlobError> emit_holding_withdraws(federation::FederationDirectory& directory,
                                                      const Holding& holding, const engine::LocalSigner& signer,
                                                      UtcTime now) {
  const std::string signer_key_id = signer.derived_key_id();
  json::Value env = json::Value::object();
  env.set("kind", json::Value::string(std::string(kWithdrawsType)));
  env.set("references_attestation_id", json::Value::string(holding.attestation_id));
  env.set("references_attestation_type", json::Value::string(holding.attestation_type));
  // Canonical bytes are taken before env is moved into the input below. The same bytes are signed
  // and handed to the store, so the signature matches what is recorded.
  auto bytes = crypto::to_jcs_bytes(env);
  if (!bytes) return unexpected(BlobError::backend("withdraws canonicalize: jcs (rfc 8785): " + bytes.error().message()));
  auto sig = signer.sign_hybrid(as_bytes(*bytes));
  if (!sig) {
    return unexpected(BlobError::backend(
        "withdraws hybrid-sign: " + sig.error().message +
        " — cannot emit a conformant federation-tier withdraws without a hybrid (Ed25519 + ML-DSA-65) signer (CC "
        "5.3.2.4.3.1)"));
  }
  auto input = federation::EmitAttestationInput::new_federation(std::string(kWithdrawsType), std::move(env));
  auto id = engine::store_emitted_attestation(directory, signer_key_id, *bytes, *sig, input, now);
  if (!id) return unexpected(BlobError::backend("withdraws put_attestation: " + id.error().message));
  return std::move(*id);
}

}  // namespace orvim::persist::blob
