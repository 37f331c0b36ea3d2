// Taking the engine's hand-off capsules and building the signing identity
// (see handoff.hpp).
#include "python/orvim_edge/handoff.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "orvim-crypto/key_id.hpp"
#include "orvim-keyring/signer.hpp"
#include "persist/engine/emit.hpp"
#include "python/orvim_edge/edge_module.hpp"
#include "python/orvim_edge/run_async.hpp"
#include "python/orvim_persist/capsules.hpp"

namespace orvim::py::edge_mod {
namespace {

namespace pm = persist_mod;
// Log target shared by the log lines of this file, so they can be filtered as one group.
constexpr std::string_view kTarget = "orvim_edge::python";

// Only looks the attribute up; whether it can be called is found out by the caller's own call. The
// failed lookup leaves a Python exception pending, which has to be cleared before further
// interpreter calls are made.
bool has_method(PyObject* engine, const char* method) {
  Ref attr = Ref::steal(PyObject_GetAttrString(engine, method));
  if (!attr) {
    PyErr_Clear();  // AttributeError or anything else: not offered
    return false;
  }
  return true;
}

// The message names two releases: the one that brought the missing method and the floor to upgrade
// to. An engine lacking `runtime_handle_capsule` reads "since orvim-persist 2.8.0" yet is told to
// install 3.13.0, because 2.8.0 would still lack `executor_capsule`.
[[noreturn]] void too_old(const char* method, const char* min_version, const char* why) {
  throw_py({ExcClass::RuntimeError,
            fmt::format("orvim_persist is too old: the engine has no {}() method, offered since orvim-persist {} ({}); "
                        "upgrade orvim-persist to 3.13.0 or later, the floor this edge module supports",
                        method, min_version, why)});
}

// Steps 2 to 4 of taking a needed handle: the capsule's payload pointer.
// `keep` holds the capsule while the payload is read.
void* needed_payload(PyObject* engine, const char* method, const char* cap_name, Ref& keep) {
  Ref fn = Ref::steal(PyObject_GetAttrString(engine, method));
  // When the lookup fails, `fn` is empty and the call is skipped with the AttributeError still
  // pending, so a missing method and a raising one share the error path below.
  Ref result = fn ? Ref::steal(PyObject_CallNoArgs(fn.get())) : Ref();
  if (!result) {
    const std::string err = take_exception_text();
    throw_py({ExcClass::TypeError,
              fmt::format("engine doesn't expose {} method (persist 2.7.0+ cohabitation surface required): {}", method,
                          err)});
  }
  if (!PyCapsule_CheckExact(result.get())) {
    throw_py({ExcClass::TypeError,
              fmt::format("engine.{}() did not return a PyCapsule (got {}); persist 2.7.0+ cohabitation contract "
                          "violated",
                          method, type_name(result.get()))});
  }
  // A null name alone is no error, since a capsule may be nameless; only a pending exception marks
  // a failed read. A nameless capsule goes on and is refused by the name comparison in the next
  // step.
  if (PyCapsule_GetName(result.get()) == nullptr && PyErr_Occurred()) {
    throw_py({ExcClass::TypeError, fmt::format("engine.{}(): capsule name: {}", method, take_exception_text())});
  }
  // PyCapsule_GetPointer compares the capsule's name with `cap_name` and fails on a difference.
  // This is the one type check before the callers cast the bare pointer, so each call must pair
  // the name with the matching payload type.
  void* p = PyCapsule_GetPointer(result.get(), cap_name);
  if (p == nullptr) {
    const std::string err = PyErr_Occurred() ? take_exception_text() : std::string("null pointer");
    throw_py({ExcClass::TypeError, fmt::format("engine.{}(): pointer_checked: {}", method, err)});
  }
  // Handed over only after every check has passed; on the throwing paths `result` drops the
  // capsule itself.
  keep = std::move(result);
  return p;
}

// NotExposed means the engine has no such attribute, Unavailable that the method raised its agreed
// ValueError, Present that a payload was read. Any other outcome is thrown as a TypeError, so an
// optional handle may be absent but not malformed.
enum class Optional : std::uint8_t { NotExposed, Unavailable, Present };

// Taking an optional handle: its outcome, and the payload when present.
Optional optional_payload(PyObject* engine, const char* method, const char* cap_name, const char* unavailable,
                          const char* version, Ref& keep, void*& out) {
  if (!has_method(engine, method)) return Optional::NotExposed;
  Ref fn = Ref::steal(PyObject_GetAttrString(engine, method));
  Ref result = fn ? Ref::steal(PyObject_CallNoArgs(fn.get())) : Ref();
  if (!result) {
    // Asked before the text is taken, because PyErr_ExceptionMatches needs the exception still
    // pending.
    const bool value_error = PyErr_ExceptionMatches(PyExc_ValueError) != 0;
    const std::string text = take_exception_text();
    // Both the class and the whole text must match. ValueError("trust_scoring_unavailable") gives
    // Unavailable, while the same text in a RuntimeError, or a ValueError with other words, is
    // thrown as "raised".
    if (value_error && text == unavailable) return Optional::Unavailable;
    throw_py({ExcClass::TypeError, fmt::format("engine.{}() raised: {}", method, text)});
  }
  if (!PyCapsule_CheckExact(result.get())) {
    throw_py({ExcClass::TypeError,
              fmt::format("engine.{}() did not return a PyCapsule (got {}); persist {} cohabitation contract violated",
                          method, type_name(result.get()), version)});
  }
  if (PyCapsule_GetName(result.get()) == nullptr && PyErr_Occurred()) {
    throw_py({ExcClass::TypeError, fmt::format("{}: capsule name: {}", method, take_exception_text())});
  }
  out = PyCapsule_GetPointer(result.get(), cap_name);
  if (out == nullptr) {
    const std::string err = PyErr_Occurred() ? take_exception_text() : std::string("null pointer");
    throw_py({ExcClass::TypeError, fmt::format("{}: pointer_checked: {}", method, err)});
  }
  // The caller's `keep` must outlive its use of `out`, as the capsule may own the payload.
  keep = std::move(result);
  return Optional::Present;
}

// The local signer's post-quantum half through the keyring's interface, so
// it stands beside the keyring signer in the edge's identity.
class LocalPqcAdapter final : public keyring::PqcSigner {
 public:
  explicit LocalPqcAdapter(std::shared_ptr<const persist::engine::LocalPqcSigner> s) : s_(std::move(s)) {}
  crypto::PqcAlgorithm algorithm() const override { return crypto::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  Result<Bytes, keyring::KeyringError> public_key() const override { return s_->public_key(); }
  // The wrapped signer's error text is kept, under the keyring kind SigningFailed, so callers
  // handle one error type whichever signer they hold.
  Result<Bytes, keyring::KeyringError> sign(ByteSpan message) const override {
    auto sig = s_->sign(message);
    if (!sig) return unexpected(keyring::KeyringError::make(keyring::KeyringErrorKind::SigningFailed, sig.error()));
    return std::move(*sig);
  }
  // Always an error, so callers must be ready for an identity whose post-quantum half cannot be
  // attested.
  Result<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return unexpected(keyring::KeyringError::make(keyring::KeyringErrorKind::NotSupported,
                                                  "attestation (not supported by the local post-quantum adapter)"));
  }
  std::string_view key_alias() const override { return s_->key_id(); }
  // A fixed answer; the wrapped signer is not asked where its key is held.
  keyring::StorageDescriptor storage_descriptor() const override {
    return keyring::StorageDescriptor{keyring::InMemoryStorage{}};
  }

 private:
  // Shared ownership keeps the signer alive for as long as the edge's identity uses this adapter,
  // after the capsule it came from is gone.
  std::shared_ptr<const persist::engine::LocalPqcSigner> s_;
};

}  // namespace

SharedSpawner make_shared_spawner(std::shared_ptr<persist::engine::Runtime> runtime) {
  auto* rec = new persist::engine::AsyncExecutor(persist::engine::make_async_executor(std::move(runtime)));
  // The order matters: `drop` is reached through the record's own fields, so the record is deleted
  // last. This runs once, when the last copy of the spawner goes.
  return SharedSpawner(rec, [](const persist::engine::AsyncExecutor* e) {
    e->vtable->drop(e->data);
    delete e;
  });
}

// Call with the interpreter held. The first handle that fails throws, and what was gathered so far
// is released with `h`, so a caller never sees a partly filled HandOff.
HandOff take_needed_handles(PyObject* engine) {
  // The runtime handle and the task spawner came after the other handles, so
  // an object lacking one of them (whatever else it lacks) is taken for an
  // older persistence module and told which release brought it. The other
  // handles are just called: a missing one fails as a call that raised.
  HandOff h;
  if (!has_method(engine, "runtime_handle_capsule")) {
    too_old("runtime_handle_capsule", "2.8.0", "needed to share the engine's runtime across the two modules");
  }
  {
    // Each handle gets its own block: the field is copied out while `keep` holds the capsule,
    // which is then released at the closing brace.
    Ref keep;
    auto* p = static_cast<pm::RuntimeHandlePayload*>(
        needed_payload(engine, "runtime_handle_capsule", pm::kRuntimeHandleCapsuleName, keep));
    h.runtime = p->runtime;
  }
  if (!has_method(engine, "executor_capsule")) {
    too_old("executor_capsule", "3.13.0", "needed for the version-checked task spawner");
  }
  {
    Ref keep;
    const auto* executor = static_cast<const persist::engine::AsyncExecutor*>(
        needed_payload(engine, "executor_capsule", pm::kExecutorCapsuleName, keep));
    // A record without a table counts as version 0, so it is reported through the mismatch message
    // rather than dereferenced. The test is for equality: a newer table is refused just like an
    // older one.
    const std::uint64_t version = executor->vtable != nullptr ? executor->vtable->abi_version : 0;
    if (version != persist::engine::kAsyncExecutorAbiVersion) {
      throw_py({ExcClass::RuntimeError,
                fmt::format("persist executor_capsule ABI version mismatch — capsule v{}, edge expects v{}; upgrade "
                            "orvim-persist or pin edge to a compatible floor",
                            version, persist::engine::kAsyncExecutorAbiVersion)});
    }
  }
  // The capsule's record lives only as long as its capsule object, and
  // releasing that needs the interpreter; the edge keeps a record of its own
  // over the same runtime instead, which any thread may release.
  h.spawner = make_shared_spawner(h.runtime);
  {
    Ref keep;
    auto* p = static_cast<pm::DirectoryPayload*>(
        needed_payload(engine, "federation_directory_capsule", pm::kFederationDirectoryCapsuleName, keep));
    h.directory = p->directory;
  }
  {
    Ref keep;
    auto* p = static_cast<pm::BackendPayload*>(
        needed_payload(engine, "outbound_queue_capsule", pm::kOutboundQueueCapsuleName, keep));
    // The kind travels with both backend handles; no choice between them is made here.
    h.backend_kind = p->kind;
    h.sqlite = p->sqlite;
    h.postgres = p->postgres;
  }
  {
    Ref keep;
    auto* p = static_cast<pm::KeyringSignerHandle*>(
        needed_payload(engine, "keyring_signer_capsule", pm::kKeyringSignerCapsuleName, keep));
    // The payload's `key_id` serves here as the alias, one of the two inputs of
    // derive_federation_key_id, and not as the federation key id itself.
    h.keyring_alias = p->key_id;
    h.keyring_signer = p->hardware;
    h.pqc = p->pqc;
  }
  {
    Ref keep;
    void* p = nullptr;
    switch (optional_payload(engine, "trust_scoring_capsule", pm::kTrustScoringCapsuleName,
                             "trust_scoring_unavailable", "3.5.1", keep, p)) {
      case Optional::NotExposed:
        ORVIM_LOG(Warn, kTarget,
                  "engine does not expose trust_scoring_capsule; no trust gate installed, the inbound trust "
                  "short-circuit stays off (permissive, as with trust threshold 0.0)");
        break;
      case Optional::Unavailable:
        ORVIM_LOG(Info, kTarget,
                  "trust scoring unavailable on this engine; no trust gate installed, the inbound trust "
                  "short-circuit stays off (permissive, as with trust threshold 0.0)");
        break;
      case Optional::Present: {
        h.gate = static_cast<pm::TrustScoringPayload*>(p)->gate;
        // Afterwards `h.gate` is either empty or has a scorer, so testing the pointer is enough
        // for users of the HandOff.
        if (h.gate && h.gate->scoring) {
          ORVIM_LOG(Info, kTarget, "trust gate installed; inbound envelopes from senders scoring below its threshold "
                    "are refused before verification", log::field("threshold", fmt::format("{}", h.gate->threshold)));
        } else {
          h.gate.reset();  // a gate without a scorer could refuse nobody
          ORVIM_LOG(Warn, kTarget,
                    "trust_scoring_capsule holds no scorer; no trust gate installed, the inbound trust short-circuit "
                    "stays off");
        }
        break;
      }
    }
  }
  return h;
}

void take_local_signer(PyObject* engine) {
  Ref keep;
  void* p = nullptr;
  switch (optional_payload(engine, "local_signer_capsule", pm::kLocalSignerCapsuleName, "local_signer_unavailable",
                           "3.1.1", keep, p)) {
    // Both outcomes give the same warning and let start-up go on; a method that raises anything
    // else still throws from optional_payload.
    case Optional::NotExposed:
    case Optional::Unavailable:
      ORVIM_LOG(Warn, kTarget,
                "no local signer on this engine; the keyring signer is used for the Reticulum transport identity "
                "instead (this fails at the transport's start when the keyring holds a non-Ed25519 hardware key)");
      break;
    case Optional::Present:
      break;
  }
}

std::string derive_federation_key_id(const HandOff& h) {
  auto signer = h.keyring_signer;
  auto spawner = h.spawner;
  // The interpreter is released during the wait, so other Python threads can run meanwhile. The
  // outcome comes back as a value and is turned into a Python error only once the interpreter is
  // held again.
  auto pub = without_gil([&] {
    return run_async<Result<Bytes, keyring::KeyringError>>(*spawner, [signer] { return signer->public_key(); });
  });
  if (!pub) {
    throw_py({ExcClass::RuntimeError,
              "init_edge_runtime: federation pubkey read for derive_key_id failed: " + pub.error().message()});
  }
  // Only the length is tested. An uncompressed P-256 point, for example, has 65 bytes and is
  // refused here, before an id could be derived from it.
  if (pub->size() != 32) {
    throw_py({ExcClass::RuntimeError,
              fmt::format("init_edge_runtime: federation pubkey is {} bytes, not Ed25519's 32 — hardware-HSM-only "
                          "keyring is unsupported for the cohabitation init surface; use a software Ed25519 "
                          "local_key_path on the Engine",
                          pub->size())});
  }
  // The id depends on both alias and public key, so changing either one changes the input it is
  // derived from.
  std::string key_id = crypto::derive_key_id(h.keyring_alias, *pub);
  ORVIM_LOG(Debug, kTarget, "init_edge_runtime: federation key_id derived (alias → derived)",
            log::field("keystore_alias", h.keyring_alias), log::field("derived_key_id", key_id));
  return key_id;
}

std::shared_ptr<const edge::EdgeIdentity> build_signing_identity(const HandOff& h, const std::string& key_id) {
  auto signing = std::make_shared<edge::EdgeIdentity>();
  signing->key_id = key_id;
  // Made afresh on every call, so two identities built from the same HandOff share `key_id` but
  // differ here.
  signing->secondary_key_id = persist::engine::new_uuid_v4();
  signing->signer = h.keyring_signer;
  // Without a post-quantum signer the field stays empty and the identity carries the keyring
  // signer alone.
  if (h.pqc) signing->pqc_signer = std::make_shared<LocalPqcAdapter>(h.pqc);
  return signing;
}

}  // namespace orvim::py::edge_mod
