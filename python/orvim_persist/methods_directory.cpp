// Engine methods that write the engine's own key to the federation
// directory, and the cold-path post-quantum completion (`pqc_sweep`).
//
// Completion signs only this engine's own rows. A hybrid-pending row's
// ML-DSA-65 half must come from the holder of the row's classical signer
// (`scrub_key_id`); attaching this engine's ML-DSA key and signature to
// another party's key, attestation or revocation would claim a post-quantum
// endorsement that party never made. Rows of other signers are counted as
// scanned and left pending for their own signer to complete.
//
// Signed message of a completion: the persistence canonical bytes of the
// row's envelope followed by the decoded 64-byte classical signature.
#include "python/orvim_persist/engine_methods.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/verify/canonical.hpp"
#include "python/orvim_persist/pqc_sweep.hpp"

namespace orvim::py::persist_mod {

namespace eng = orvim::persist::engine;
namespace fed = orvim::persist::federation;

Result<std::pair<std::string, std::string>, std::string> cold_path_pqc_sign(const eng::LocalPqcSigner& signer,
                                                                            const json::Value& envelope,
                                                                            std::string_view classical_b64) {
  std::string message;
  message.reserve(256);
  persist::write_canonical_json_value(message, envelope);
  auto sig = base64_decode(classical_b64);
  if (!sig) return unexpected("classical_sig base64 decode: " + sig.error().message);
  message.append(reinterpret_cast<const char*>(sig->data()), sig->size());
  auto pq = signer.sign(as_bytes(message));
  if (!pq) return unexpected("sign: " + pq.error());
  return std::make_pair(base64_encode(signer.public_key()), base64_encode(*pq));
}

namespace {

// The classical signer of a pending row, or nullopt when it cannot be read.
std::optional<std::string> signer_of_key(fed::FederationDirectory& dir, const fed::HybridPendingRow& row) {
  auto k = dir.lookup_public_key(row.id);
  if (!k || !*k) return std::nullopt;
  return (*k)->scrub_key_id;
}
std::optional<std::string> signer_of_attestation(fed::FederationDirectory& dir, const fed::HybridPendingRow& row) {
  auto a = dir.get_attestation(row.id);
  if (!a || !*a) return std::nullopt;
  return (*a)->scrub_key_id;
}
std::optional<std::string> signer_of_revocation(fed::FederationDirectory& dir, const fed::HybridPendingRow& row) {
  const json::Value* revoked = row.envelope.is_object() ? row.envelope.find("revoked_key_id") : nullptr;
  if (revoked == nullptr || !revoked->is_string()) return std::nullopt;
  auto list = dir.revocations_for(revoked->as_string());
  if (!list) return std::nullopt;
  for (const auto& r : *list)
    if (r.revocation_id == row.id) return r.scrub_key_id;
  return std::nullopt;
}

template <class ListFn, class SignerFn, class AttachFn>
TableSweepCounts sweep_table(const char* list_failed, const char* attach_failed, const char* id_field,
                             const std::vector<std::string>& own_ids, const eng::LocalPqcSigner& signer,
                             ListFn list, SignerFn signer_of, AttachFn attach) {
  TableSweepCounts c;
  auto rows = list();
  if (!rows) {
    log::emit(log::Level::Warn, kLogTarget, list_failed, {log::field("error", rows.error().message)});
    return c;
  }
  c.scanned = rows->size();
  for (const auto& row : *rows) {
    const auto who = signer_of(row);
    const bool own = who && std::find(own_ids.begin(), own_ids.end(), *who) != own_ids.end();
    if (!own) {
      log::emit(log::Level::Debug, kLogTarget, "sweep: row signed by another key; left for its signer",
                {log::field(id_field, row.id)});
      continue;
    }
    auto signed_pair = cold_path_pqc_sign(signer, row.envelope, row.scrub_signature_classical);
    if (!signed_pair) {
      log::emit(log::Level::Warn, kLogTarget, "sweep: cold_path_pqc_sign failed",
                {log::field(id_field, row.id), log::field("error", signed_pair.error())});
      ++c.failed;
      continue;
    }
    auto r = attach(row, signed_pair->first, signed_pair->second);
    if (r) {
      ++c.signed_;
    } else if (r.error().kind == fed::FederationErrorKind::Conflict) {
      log::emit(log::Level::Debug, kLogTarget, "sweep: row hybrid-completed by another worker",
                {log::field(id_field, row.id)});
    } else {
      log::emit(log::Level::Warn, kLogTarget, attach_failed,
                {log::field(id_field, row.id), log::field("error", r.error().message)});
      ++c.failed;
    }
  }
  return c;
}

}  // namespace

std::vector<std::string> own_signer_ids(const eng::LocalSigner& local) {
  return {local.derived_key_id(), local.key_id()};
}

PqcSweepReport pqc_sweep(fed::FederationDirectory& dir, const eng::LocalSigner& local, std::int64_t batch_size) {
  PqcSweepReport rep;
  const auto& pqc = local.pqc();
  if (!pqc) return rep;
  const auto own = own_signer_ids(local);
  rep.keys = sweep_table(
      "sweep_keys: list_hybrid_pending_keys failed", "sweep: attach_key_pqc_signature failed", "key_id", own, *pqc,
      [&] { return dir.list_hybrid_pending_keys(batch_size); },
      [&](const fed::HybridPendingRow& r) { return signer_of_key(dir, r); },
      [&](const fed::HybridPendingRow& r, const std::string& pk, const std::string& sig) {
        return dir.attach_key_pqc_signature(r.id, pk, sig);
      });
  rep.attestations = sweep_table(
      "sweep_attestations: list failed", "sweep: attach_attestation_pqc_signature failed", "attestation_id", own,
      *pqc, [&] { return dir.list_hybrid_pending_attestations(batch_size); },
      [&](const fed::HybridPendingRow& r) { return signer_of_attestation(dir, r); },
      [&](const fed::HybridPendingRow& r, const std::string&, const std::string& sig) {
        return dir.attach_attestation_pqc_signature(r.id, sig);
      });
  rep.revocations = sweep_table(
      "sweep_revocations: list failed", "sweep: attach_revocation_pqc_signature failed", "revocation_id", own, *pqc,
      [&] { return dir.list_hybrid_pending_revocations(batch_size); },
      [&](const fed::HybridPendingRow& r) { return signer_of_revocation(dir, r); },
      [&](const fed::HybridPendingRow& r, const std::string&, const std::string& sig) {
        return dir.attach_revocation_pqc_signature(r.id, sig);
      });
  return rep;
}

namespace {

constexpr std::string_view kNoLocalPqcForSweep =
    "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)";

Ref counts_dict(const TableSweepCounts& c) {
  Ref d = new_dict();
  dict_set(d.get(), "scanned", new_int(c.scanned));
  dict_set(d.get(), "signed", new_int(c.signed_));
  dict_set(d.get(), "failed", new_int(c.failed));
  return d;
}

struct RunPqcSweep {
  static constexpr const char* name = "run_pqc_sweep";
  static constexpr const char* doc =
      "run_pqc_sweep($self, batch_size=1000)\n--\n\nComplete up to batch_size hybrid-pending rows per table that "
      "this engine's own local key signed, with its ML-DSA-65 half; returns the counts.";
  static constexpr Param params[] = {{"batch_size", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::int64_t batch = a[0] != nullptr ? to_i64(a[0], "batch_size") : 1000;
    check_open(s);
    const auto local = s.engine.local_signer();
    if (!local || !local->pqc()) throw_py({ExcClass::ValueError, std::string(kNoLocalPqcForSweep)});
    auto dir = directory_of(s);
    const PqcSweepReport rep = without_gil([&] { return pqc_sweep(*dir, *local, batch); });
    Ref d = new_dict();
    dict_set(d.get(), "scanned", new_int(rep.scanned()));
    dict_set(d.get(), "signed", new_int(rep.signed_()));
    dict_set(d.get(), "failed", new_int(rep.failed()));
    Ref by = new_dict();
    dict_set(by.get(), "federation_keys", counts_dict(rep.keys));
    dict_set(by.get(), "federation_attestations", counts_dict(rep.attestations));
    dict_set(by.get(), "federation_revocations", counts_dict(rep.revocations));
    dict_set(d.get(), "by_table", std::move(by));
    return d;
  }
};

// start_key_completion: after a successful key write, when this engine has a
// post-quantum half and the row's classical signer is this engine's own key,
// completes the row off the request path (detached on the runtime). Rows of
// other signers are left pending for their own signer.
void start_key_completion(EngineState& s, const std::shared_ptr<fed::FederationDirectory>& dir,
                          const fed::KeyRecord& k) {
  const auto local = s.engine.local_signer();
  if (!local || !local->pqc()) return;
  const auto own = own_signer_ids(*local);
  if (std::find(own.begin(), own.end(), k.scrub_key_id) == own.end()) return;
  s.engine.runtime()->spawn([dir, pqc = local->pqc(), id = k.key_id, envelope = k.registration_envelope,
                             classical = k.scrub_signature_classical] {
    auto signed_pair = cold_path_pqc_sign(*pqc, envelope, classical);
    if (!signed_pair) {
      log::emit(log::Level::Warn, kLogTarget, "cold-path PQC sign failed; row stays hybrid-pending",
                {log::field("key_id", id), log::field("error", signed_pair.error())});
      return;
    }
    auto r = dir->attach_key_pqc_signature(id, signed_pair->first, signed_pair->second);
    if (!r) {
      log::emit(log::Level::Warn, kLogTarget,
                "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending",
                {log::field("key_id", id), log::field("error", r.error().message)});
    }
  });
}

struct PutPublicKey {
  static constexpr const char* name = "put_public_key";
  static constexpr const char* doc =
      "put_public_key($self, signed_key_record_json)\n--\n\nStore a signed key record in the federation directory.";
  static constexpr Param params[] = {{"signed_key_record_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string text = to_text(a[0], "signed_key_record_json");
    check_open(s);
    auto rec = fed::SignedKeyRecord::deserialize_json_edge(text);
    if (!rec) throw_py({ExcClass::ValueError, "SignedKeyRecord JSON decode: " + rec.error().text()});
    auto dir = directory_of(s);
    auto r = without_gil([&] { return dir->put_public_key(*rec); });
    if (!r) throw_py(federation_error_to_pyerr(r.error()));
    start_key_completion(s, dir, rec->record);
    return none();
  }
};

struct LookupPublicKey {
  static constexpr const char* name = "lookup_public_key";
  static constexpr const char* doc =
      "lookup_public_key($self, key_id)\n--\n\nThe directory's key record for key_id as JSON text, or None.";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key_id = to_text(a[0], "key_id");
    check_open(s);
    auto dir = directory_of(s);
    auto r = without_gil([&] { return dir->lookup_public_key(key_id); });
    if (!r) throw_py(federation_error_to_pyerr(r.error()));
    if (!*r) return none();
    return new_text((*r)->write_json());
  }
};

struct RegisterSelfFederationKey {
  static constexpr const char* name = "register_self_federation_key";
  static constexpr const char* doc =
      "register_self_federation_key($self, identity_type, identity_ref, valid_until=None, "
      "registration_envelope_json=None, roles=None)\n--\n\nRegister this engine's local key in the federation "
      "directory as a self-signed row (hybrid when the local signer has its ML-DSA-65 half); returns the key id.";
  static constexpr Param params[] = {{"identity_type", true},
                                     {"identity_ref", true},
                                     {"valid_until", false},
                                     {"registration_envelope_json", false},
                                     {"roles", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string identity_type = to_text(a[0], "identity_type");
    std::string identity_ref = to_text(a[1], "identity_ref");
    auto valid_until = to_opt_text(a[2], "valid_until");
    auto env_text = to_opt_text(a[3], "registration_envelope_json");
    std::vector<std::string> roles;
    if (a.present(4)) roles = to_text_list(a[4], "roles");
    check_open(s);
    std::optional<UtcTime> until;
    if (valid_until) {
      auto t = parse_rfc3339(*valid_until);
      if (!t)
        throw_py({ExcClass::ValueError,
                  "valid_until must be ISO-8601 (got " + debug_quoted(*valid_until) + "): " + t.error().message});
      until = *t;
    }
    json::Value envelope = json::Value::object();
    if (env_text) {
      auto e = json::parse(*env_text);
      if (!e) throw_py({ExcClass::ValueError, "registration_envelope JSON decode: " + e.error().text()});
      envelope = std::move(*e);
    }
    const auto local = s.engine.local_signer();
    if (!local) throw_py(local_signer_error_to_pyerr(eng::LocalSignerError::no_local_signer()));
    auto dir = directory_of(s);
    auto r = without_gil([&]() -> Result<std::string, PyErrValue> {
      fed::KeyRecord k;
      k.key_id = local->derived_key_id();
      k.pubkey_ed25519_base64 = base64_encode(local->public_key());
      k.algorithm = "hybrid";
      k.identity_type = identity_type;
      k.identity_ref = identity_ref;
      k.valid_from = utc_now();
      k.valid_until = until;
      k.roles = roles;
      // The directory's key-write rule: the content hash is the SHA-256 of
      // the RFC 8785 envelope and the scrub signature covers those 32 hash
      // bytes, so a peer re-checks a row from the envelope alone.
      auto jcs = crypto::to_jcs_bytes(envelope);
      if (!jcs) return unexpected(PyErrValue{ExcClass::ValueError, "registration_envelope: " + jcs.error().message()});
      k.registration_envelope = envelope;
      const auto digest_arr = crypto::sha256(as_bytes(*jcs));
      k.original_content_hash = hex_encode(digest_arr);
      const std::string canonical(reinterpret_cast<const char*>(digest_arr.data()), digest_arr.size());
      Result<eng::HybridSignature, eng::LocalSignerError> hybrid = eng::HybridSignature{};
      if (local->pqc()) {
        hybrid = local->sign_hybrid(as_bytes(canonical));
      } else if (auto ed = local->sign_ed25519(as_bytes(canonical))) {
        hybrid->ed25519 = std::move(*ed);
      } else {
        hybrid = unexpected(ed.error());
      }
      if (!hybrid) return unexpected(local_signer_error_to_pyerr(hybrid.error()));
      k.scrub_signature_classical = base64_encode(hybrid->ed25519);
      if (local->pqc()) {
        k.scrub_signature_pqc = base64_encode(hybrid->ml_dsa_65);
        k.pubkey_ml_dsa_65_base64 = base64_encode(local->pqc()->public_key());
      }
      k.scrub_key_id = k.key_id;
      k.scrub_timestamp = utc_now();
      k.persist_row_hash = k.compute_persist_row_hash();
      auto put = dir->put_public_key(fed::SignedKeyRecord{k});
      if (!put) return unexpected(federation_error_to_pyerr(put.error()));
      return k.key_id;
    });
    if (!r) throw_py(r.error());
    return new_text(*r);
  }
};

}  // namespace

void add_directory_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<PutPublicKey>());
  t.push_back(method<LookupPublicKey>());
  t.push_back(method<RegisterSelfFederationKey>());
  t.push_back(method<RunPqcSweep>());
}

}  // namespace orvim::py::persist_mod
