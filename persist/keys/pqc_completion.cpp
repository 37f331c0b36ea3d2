// Post-quantum completion of federation rows; see pqc_completion.hpp.
#include "persist/keys/pqc_completion.hpp"

#include <limits>
#include <unordered_set>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::keys {

using fed::FederationError;

namespace {

// The events belong to the Python method layer's module, which drives them.
constexpr std::string_view kTarget = "orvim_persist";

struct TableNames {
  const char* table;     // "federation_keys"
  const char* id_field;  // "key_id"
  const char* attach;    // "attach_key_pqc_signature"
};

TableNames names(PqcTable t) {
  switch (t) {
    case PqcTable::Keys: return {"federation_keys", "key_id", "attach_key_pqc_signature"};
    case PqcTable::Attestations: return {"federation_attestations", "attestation_id", "attach_attestation_pqc_signature"};
    case PqcTable::Revocations: return {"federation_revocations", "revocation_id", "attach_revocation_pqc_signature"};
  }
  return {"", "", ""};
}

FederationError missing_row(PqcTable t, std::string_view id) {
  return FederationError::invalid_argument(std::string(names(t).table) + " row " + std::string(id) + " does not exist");
}

FederationError already_complete(PqcTable t, std::string_view id) {
  return FederationError::conflict(std::string(names(t).table) + " row " + std::string(id) + " is already PQC-complete");
}

// The parts of a pending row that the check needs, whatever its table.
struct RowView {
  json::Value envelope;
  std::string classical;
  std::string scrub_key_id;
  bool complete = false;
};

// verify_half: the supplied ML-DSA-65 half, with the row's classical half,
// must verify as a complete hybrid signature under the signer's keys.
fed::DirResult<void> verify_half(PqcTable table, std::string_view id, const RowView& row,
                                 std::string_view signer_ed25519_b64, std::string_view signer_ml_dsa_b64,
                                 std::string_view signature_pqc) {
  auto m = scrub_message(table, row.envelope);
  if (!m) return unexpected(FederationError::signature_invalid(std::string(names(table).table) + " row " +
                                                               std::string(id) + ": " + m.error()));
  auto ok = verify::verify_hybrid(*m, row.classical, signature_pqc, signer_ed25519_b64, signer_ml_dsa_b64,
                                  verify::HybridPolicy::strict());
  if (!ok) {
    return unexpected(FederationError::signature_invalid(
        "post-quantum half for " + std::string(names(table).table) + " row " + std::string(id) +
        " does not verify against signer " + row.scrub_key_id + ": " + ok.error().message + " (" +
        std::string(ok.error().code()) + ")"));
  }
  return {};
}

// The ML-DSA-65 key of a signer row, refused when it has none: a half cannot
// be checked, and would never verify, against a classical-only signer.
fed::DirResult<fed::KeyRecord> signer_with_pq_key(fed::FederationDirectory& dir, PqcTable table, std::string_view id,
                                                  const std::string& signer_id) {
  auto signer = dir.lookup_public_key(signer_id);
  if (!signer) return unexpected(signer.error());
  if (!*signer) {
    return unexpected(FederationError::signature_invalid(std::string(names(table).table) + " row " + std::string(id) +
                                                         " names signer " + signer_id + ", which is not registered"));
  }
  if (!(*signer)->pubkey_ml_dsa_65_base64) {
    return unexpected(FederationError::signature_invalid(std::string(names(table).table) + " row " + std::string(id) +
                                                         ": signer " + signer_id +
                                                         " has no ML-DSA-65 key on record yet"));
  }
  return std::move(**signer);
}

fed::DirResult<std::optional<RowView>> read_row(fed::FederationDirectory& dir, PqcTable table, std::string_view id) {
  switch (table) {
    case PqcTable::Keys: {
      auto k = dir.lookup_public_key(id);
      if (!k) return unexpected(k.error());
      if (!*k) return std::optional<RowView>();
      return std::optional<RowView>(RowView{(*k)->registration_envelope, (*k)->scrub_signature_classical,
                                            (*k)->scrub_key_id, (*k)->pqc_completed_at.has_value()});
    }
    case PqcTable::Attestations: {
      auto a = dir.get_attestation(id);
      if (!a) return unexpected(a.error());
      if (!*a) return std::optional<RowView>();
      if ((*a)->tier != "federation") {
        return unexpected(FederationError::invalid_argument("federation_attestations row " + std::string(id) +
                                                            " is a local-tier row"));
      }
      return std::optional<RowView>(RowView{(*a)->attestation_envelope, (*a)->scrub_signature_classical,
                                            (*a)->scrub_key_id, (*a)->pqc_completed_at.has_value()});
    }
    case PqcTable::Revocations: {
      auto r = dir.get_revocation(id);
      if (!r) return unexpected(r.error());
      if (!*r) return std::optional<RowView>();
      return std::optional<RowView>(RowView{(*r)->revocation_envelope, (*r)->scrub_signature_classical,
                                            (*r)->scrub_key_id, (*r)->pqc_completed_at.has_value()});
    }
  }
  return std::optional<RowView>();
}

// attach_checked: the shared body of the three checked attaches. For a key
// row, `pubkey` is the ML-DSA-65 key being attached to it.
fed::DirResult<void> attach_checked(fed::FederationDirectory& dir, PqcTable table, std::string_view id,
                                    std::optional<std::string_view> pubkey, std::string_view signature_pqc) {
  auto row = read_row(dir, table, id);
  if (!row) return unexpected(row.error());
  if (!*row) return unexpected(missing_row(table, id));
  if ((*row)->complete) return unexpected(already_complete(table, id));

  if (table == PqcTable::Keys && (*row)->scrub_key_id == id) {
    // A self-signed key row: the half is checked against the key being
    // attached, with the row's own Ed25519 key.
    auto k = dir.lookup_public_key(id);
    if (!k) return unexpected(k.error());
    if (!*k) return unexpected(missing_row(table, id));
    if (auto ok = verify_half(table, id, **row, (*k)->pubkey_ed25519_base64, pubkey.value_or(""), signature_pqc); !ok)
      return ok;
  } else {
    auto signer = signer_with_pq_key(dir, table, id, (*row)->scrub_key_id);
    if (!signer) return unexpected(signer.error());
    if (auto ok = verify_half(table, id, **row, signer->pubkey_ed25519_base64, *signer->pubkey_ml_dsa_65_base64,
                              signature_pqc);
        !ok)
      return ok;
  }
  switch (table) {
    case PqcTable::Keys: return dir.attach_key_pqc_signature(id, pubkey.value_or(""), signature_pqc);
    case PqcTable::Attestations: return dir.attach_attestation_pqc_signature(id, signature_pqc);
    case PqcTable::Revocations: return dir.attach_revocation_pqc_signature(id, signature_pqc);
  }
  return {};
}

}  // namespace

Result<Bytes, std::string> scrub_message(PqcTable table, const json::Value& envelope) {
  auto jcs = crypto::to_jcs_bytes(envelope);
  if (!jcs) return unexpected("jcs (rfc 8785): " + jcs.error().message());
  if (table == PqcTable::Attestations) return Bytes(jcs->begin(), jcs->end());
  const auto digest = crypto::sha256(as_bytes(*jcs));
  return Bytes(digest.begin(), digest.end());
}

Result<std::pair<std::string, std::string>, std::string> cold_path_pqc_sign(const engine::LocalPqcSigner& signer,
                                                                            PqcTable table,
                                                                            const json::Value& envelope,
                                                                            std::string_view classical_b64) {
  auto message = scrub_message(table, envelope);
  if (!message) return unexpected("canonicalize: " + message.error());
  auto sig = base64_decode(classical_b64);
  if (!sig) return unexpected("classical_sig base64 decode: " + sig.error().message);
  message->insert(message->end(), sig->begin(), sig->end());
  auto pq = signer.sign(*message);
  if (!pq) return unexpected("sign: " + pq.error());
  return std::make_pair(base64_encode(signer.public_key()), base64_encode(*pq));
}

fed::DirResult<void> attach_key_pqc_checked(fed::FederationDirectory& dir, std::string_view key_id,
                                            std::string_view pubkey_ml_dsa_65_base64,
                                            std::string_view scrub_signature_pqc) {
  return attach_checked(dir, PqcTable::Keys, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
}

fed::DirResult<void> attach_attestation_pqc_checked(fed::FederationDirectory& dir, std::string_view attestation_id,
                                                    std::string_view scrub_signature_pqc) {
  return attach_checked(dir, PqcTable::Attestations, attestation_id, std::nullopt, scrub_signature_pqc);
}

fed::DirResult<void> attach_revocation_pqc_checked(fed::FederationDirectory& dir, std::string_view revocation_id,
                                                   std::string_view scrub_signature_pqc) {
  return attach_checked(dir, PqcTable::Revocations, revocation_id, std::nullopt, scrub_signature_pqc);
}

bool is_own_row(fed::FederationDirectory& dir, const engine::LocalSigner& local, PqcTable table, std::string_view id) {
  if (!local.pqc()) return false;
  const std::string own_ed = base64_encode(local.public_key());
  const std::string own_pq = base64_encode(local.pqc()->public_key());
  if (table == PqcTable::Keys) {
    // Only a self-signed row of this engine's own key: the ML-DSA-65 key the
    // completion attaches must be the row's own key.
    auto k = dir.lookup_public_key(id);
    if (!k || !*k) return false;
    return (*k)->scrub_key_id == (*k)->key_id && (*k)->pubkey_ed25519_base64 == own_ed;
  }
  auto row = read_row(dir, table, id);
  if (!row || !*row) return false;
  auto signer = dir.lookup_public_key((*row)->scrub_key_id);
  if (!signer || !*signer) return false;
  return (*signer)->pubkey_ed25519_base64 == own_ed && (*signer)->pubkey_ml_dsa_65_base64 == own_pq;
}

namespace {

fed::DirResult<void> attach_signed(fed::FederationDirectory& dir, PqcTable table, std::string_view id,
                                   const std::string& pubkey, const std::string& sig) {
  if (table == PqcTable::Keys) return attach_key_pqc_checked(dir, id, pubkey, sig);
  if (table == PqcTable::Attestations) return attach_attestation_pqc_checked(dir, id, sig);
  return attach_revocation_pqc_checked(dir, id, sig);
}

fed::DirResult<std::vector<fed::HybridPendingRow>> list_pending(fed::FederationDirectory& dir, PqcTable table,
                                                                std::int64_t limit) {
  switch (table) {
    case PqcTable::Keys: return dir.list_hybrid_pending_keys(limit);
    case PqcTable::Attestations: return dir.list_hybrid_pending_attestations(limit);
    case PqcTable::Revocations: break;
  }
  return dir.list_hybrid_pending_revocations(limit);
}

void sign_and_attach(fed::FederationDirectory& dir, const engine::LocalSigner& local, PqcTable table,
                     const fed::HybridPendingRow& row, TableSweepCounts& c) {
  const TableNames n = names(table);
  auto signed_pair = cold_path_pqc_sign(*local.pqc(), table, row.envelope, row.scrub_signature_classical);
  if (!signed_pair) {
    log::emit(log::Level::Warn, kTarget, "sweep: cold_path_pqc_sign failed",
              {log::field(n.id_field, row.id), log::field("error", signed_pair.error())});
    ++c.failed;
    return;
  }
  auto r = attach_signed(dir, table, row.id, signed_pair->first, signed_pair->second);
  if (r) {
    ++c.signed_;
  } else if (r.error().kind == fed::FederationErrorKind::Conflict) {
    log::emit(log::Level::Debug, kTarget, "sweep: row hybrid-completed by another worker",
              {log::field(n.id_field, row.id)});
  } else {
    const std::string msg = std::string("sweep: ") + n.attach + " failed";
    log::emit(log::Level::Warn, kTarget, msg, {log::field(n.id_field, row.id), log::field("error", r.error().message)});
    ++c.failed;
  }
}

// Rows signed by other keys stay pending until their own signer completes
// them, and they may be the oldest of the table. They are passed over without
// taking a place in the batch: the window grows past every row already seen,
// so the sweep reaches this engine's own rows behind any number of foreign
// ones, and `scanned` counts only rows it could sign (0 once none is left).
// A listing that fails (a damaged pending row fails it, and only a direct SQL
// write can store one) ends this table's pass with a warning that carries
// the cause; the table is swept again once the row is repaired.
TableSweepCounts sweep_table(fed::FederationDirectory& dir, const engine::LocalSigner& local, PqcTable table,
                             std::int64_t batch_size, const char* list_failed) {
  TableSweepCounts c;
  const TableNames n = names(table);
  std::unordered_set<std::string> seen;
  std::int64_t own = 0;
  while (own < batch_size) {
    const auto seen_count = static_cast<std::int64_t>(seen.size());
    const std::int64_t limit =
        seen_count > std::numeric_limits<std::int64_t>::max() - (batch_size - own) ? std::numeric_limits<std::int64_t>::max()
                                                                                 : batch_size - own + seen_count;
    auto rows = list_pending(dir, table, limit);
    if (!rows) {
      log::emit(log::Level::Warn, kTarget, list_failed, {log::field("error", rows.error().message)});
      return c;
    }
    bool fresh = false;
    for (const auto& row : *rows) {
      if (own >= batch_size) break;
      if (!seen.insert(row.id).second) continue;
      fresh = true;
      if (!is_own_row(dir, local, table, row.id)) {
        log::emit(log::Level::Debug, kTarget, "sweep: row signed by another key; left for its signer",
                  {log::field(n.id_field, row.id)});
        continue;
      }
      ++own;
      ++c.scanned;
      sign_and_attach(dir, local, table, row, c);
    }
    // A short list holds every pending row; no new row means nothing more to find.
    if (!fresh || static_cast<std::int64_t>(rows->size()) < limit) break;
  }
  return c;
}

}  // namespace

PqcSweepReport pqc_sweep(fed::FederationDirectory& dir, const engine::LocalSigner& local, std::int64_t batch_size) {
  PqcSweepReport rep;
  // A batch below one lists nothing. Passed on as a row limit it would mean
  // "no limit" to SQLite and an error to Postgres.
  if (!local.pqc() || batch_size < 1) return rep;
  rep.keys = sweep_table(dir, local, PqcTable::Keys, batch_size, "sweep_keys: list_hybrid_pending_keys failed");
  rep.attestations = sweep_table(dir, local, PqcTable::Attestations, batch_size, "sweep_attestations: list failed");
  rep.revocations = sweep_table(dir, local, PqcTable::Revocations, batch_size, "sweep_revocations: list failed");
  return rep;
}

engine::PqcSweepTask pqc_sweep_task() {
  return [](const engine::BackendDispatch&, const engine::DirectoryRef& dir,
            const std::shared_ptr<const engine::LocalSigner>& local) {
    if (!dir || !local) return;
    const PqcSweepReport rep = pqc_sweep(*dir, *local, 1000);
    log::emit(log::Level::Info, kTarget, "orvim-persist v0.3.2: cold-path PQC sweep on init complete",
              {log::field("scanned", rep.scanned()), log::field("signed", rep.signed_()),
               log::field("failed", rep.failed()), log::field("keys_signed", rep.keys.signed_),
               log::field("attestations_signed", rep.attestations.signed_),
               log::field("revocations_signed", rep.revocations.signed_)});
  };
}

void cold_path_pqc_fill(engine::Runtime& runtime, std::shared_ptr<fed::FederationDirectory> dir,
                        std::shared_ptr<const engine::LocalSigner> local, PqcTable table, std::string id,
                        json::Value envelope, std::string classical_b64) {
  if (!dir || !local || !local->pqc()) return;
  runtime.spawn([dir = std::move(dir), local = std::move(local), table, id = std::move(id),
                 envelope = std::move(envelope), classical = std::move(classical_b64)] {
    const TableNames n = names(table);
    // A row that arrived with both halves, or that another completer
    // finished first, needs nothing; nor does another signer's row.
    auto row = read_row(*dir, table, id);
    if (!row || !*row || (*row)->complete) return;
    if (!is_own_row(*dir, *local, table, id)) return;
    auto signed_pair = cold_path_pqc_sign(*local->pqc(), table, envelope, classical);
    if (!signed_pair) {
      log::emit(log::Level::Warn, kTarget, "cold-path PQC sign failed; row stays hybrid-pending",
                {log::field(n.id_field, id), log::field("error", signed_pair.error())});
      return;
    }
    auto r = attach_signed(*dir, table, id, signed_pair->first, signed_pair->second);
    if (!r) {
      const std::string msg = std::string("cold-path PQC ") + n.attach + " failed; row stays hybrid-pending";
      log::emit(log::Level::Warn, kTarget, msg, {log::field(n.id_field, id), log::field("error", r.error().message)});
    }
  });
}

}  // namespace orvim::persist::keys
