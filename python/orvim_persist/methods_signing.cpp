// Engine methods: hand-off capsules and the signing identities.
//
// Capsule payloads (one heap record per capsule, released by the capsule's
// destructor; names are static strings):
//
//   name                                   payload
//   orvim_persist::executor_capsule_v1     ExecutorCapsuleRecord { AsyncExecutor head (the capsule's pointer addresses
//                                          it); AsyncExecutor* executor (owned); char* name_copy (null) }
//   orvim_persist::runtime_handle          RuntimeHandlePayload { kind word (1 multi-thread), shared runtime }
//   orvim_persist::blob_storage            BackendPayload { kind word (1 SQLite, 0 Postgres), the shared back end of that kind }
//   orvim_persist::outbound_queue          BackendPayload
//   orvim_persist::federation_directory    DirectoryPayload { shared FederationDirectory }
//   orvim_persist::keyring_signer          KeyringSignerHandle { keyring signer, optional PQ signer, key id }
//   orvim_persist::local_signer            LocalSignerPayload { shared LocalSigner }
//   orvim_persist::trust_scoring           TrustScoringPayload { shared copy of the admission gate installed on
//                                          the back end at the call (scorer shared with it) }
//
// Capsules hold their own references, so they outlive close() and the
// handles that made them; the executor record's runtime reference is
// released through its table's drop.
#include "python/orvim_persist/engine_methods.hpp"

#include "base/codec.hpp"
#include "orvim-keyring/signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "python/orvim_persist/capsules.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace eng = orvim::persist::engine;

// capsule_refused: the LensQueryError "{member}: {host error text}" for a
// capsule the host could not create; takes (clears) the host's error.
PyErrValue capsule_refused(const char* member) {
  // PyErr_Fetch hands over three references and clears the pending error; the Refs release them on
  // return. Call this straight after the failing host call, while its error is still pending. The
  // result is returned, not thrown, so that callers can free their payload first.
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
  std::string text = "capsule creation failed";
  // The host may leave the value null. The default text then stands, as in "blob_storage_capsule:
  // capsule creation failed".
  if (value) {
    Ref s = Ref::steal(PyObject_Str(value.get()));
    Py_ssize_t n = 0;
    // The host gives the length, so text with a zero byte inside is copied whole. If either
    // conversion fails, p is null and the default text stays.
    const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (p != nullptr) text.assign(p, static_cast<std::size_t>(n));
    // A failed conversion above sets a new host error, which must not stay pending beside the
    // LensQueryError.
    PyErr_Clear();
  }
  return {ExcClass::LensQueryError, std::string(member) + ": " + text};
}

// Takes ownership of payload: on success the capsule holds it until dtor runs, on failure it is
// deleted here. T must be the type that dtor deletes, since the capsule keeps a bare void pointer.
// The host stores cap_name by address without copying it, so the text must outlive the capsule.
template <class T>
Ref make_capsule(const char* member, const char* cap_name, T* payload, PyCapsule_Destructor dtor) {
  PyObject* cap = PyCapsule_New(payload, cap_name, dtor);
  if (cap == nullptr) {
    // The host's error is taken before the delete, so that the payload's destructor does not run
    // with an exception pending.
    const PyErrValue refused = capsule_refused(member);
    delete payload;
    throw_py(refused);
  }
  return Ref::steal(cap);
}

// PyCapsule_GetPointer compares names and gives null on a mismatch; delete then does nothing and
// the payload is not freed. Name and T must therefore match those given to make_capsule.
template <class T>
void destroy_payload(PyObject* cap, const char* name) {
  delete static_cast<T*>(PyCapsule_GetPointer(cap, name));
}

// Undoes what ExecutorCapsule::call allocated. The cast back to the record works because the
// capsule was created with the record's own address.
void executor_dtor(PyObject* cap) {
  auto* rec = static_cast<ExecutorCapsuleRecord*>(PyCapsule_GetPointer(cap, kExecutorCapsuleName));
  if (rec == nullptr) return;
  // Saved first, because the record that holds this address is freed before the executor is
  // dropped.
  eng::AsyncExecutor* ex = rec->executor;
  delete[] rec->name_copy;
  delete rec;
  if (ex != nullptr) {
    // The last runtime reference joins the workers, and a task another
    // module spawned there may be waiting for the interpreter.
    without_gil([&] { ex->vtable->drop(ex->data); });
    // The drop above still reads the table and data through ex, so the AsyncExecutor itself has to
    // be freed after it.
    delete ex;
  }
}
void runtime_dtor(PyObject* c) {
  // PyCapsule_GetPointer is a host call, so it runs while the interpreter is still held; the
  // delete alone runs without it.
  auto* p = static_cast<RuntimeHandlePayload*>(PyCapsule_GetPointer(c, kRuntimeHandleCapsuleName));
  without_gil([&] { delete p; });  // as above: may be the runtime's last reference
}
// The blob and outbound capsules carry the same payload type, so their names are what tells them
// apart. With the two names crossed, the lookup would give null and the payload would stay
// allocated.
void blob_dtor(PyObject* c) { destroy_payload<BackendPayload>(c, kBlobStorageCapsuleName); }
void outbound_dtor(PyObject* c) { destroy_payload<BackendPayload>(c, kOutboundQueueCapsuleName); }
void directory_dtor(PyObject* c) { destroy_payload<DirectoryPayload>(c, kFederationDirectoryCapsuleName); }
void keyring_dtor(PyObject* c) { destroy_payload<KeyringSignerHandle>(c, kKeyringSignerCapsuleName); }
void local_dtor(PyObject* c) { destroy_payload<LocalSignerPayload>(c, kLocalSignerCapsuleName); }
void trust_dtor(PyObject* c) { destroy_payload<TrustScoringPayload>(c, kTrustScoringCapsuleName); }

// The admission gate that code linked into this process installed on the
// open back end, as the blob store reads it: Postgres keeps it on the back
// end, SQLite with the engine's directory. None by default.
std::optional<persist::federation::AdmissionGate> installed_gate(EngineState& s) {
  const auto& b = s.engine.backend();
  // Kind and pointer are both tested, so a Postgres back end without a pointer falls through to
  // the directory lookup and is not dereferenced.
  if (b.kind == eng::BackendKind::Postgres && b.postgres) return b.postgres->current_admission_gate();
  // dir keeps a reference while the raw pointer from the cast is in use. A null directory, or one
  // of another type, makes the cast null and ends in nullopt.
  auto dir = directory_of(s);
  if (auto* sqlite_dir = dynamic_cast<persist::store::sqlite::directory::SqliteDirectory*>(dir.get())) {
    return sqlite_dir->current_admission_gate();
  }
  return std::nullopt;
}

// Does not use make_capsule, because its record points to a second heap object whose reference has
// to go through the table's drop, which a plain delete of the record would skip. Like the other
// capsule methods it has guarded false and does not call check_open.
struct ExecutorCapsule {
  static constexpr const char* name = "executor_capsule";
  static constexpr const char* doc =
      "executor_capsule($self)\n--\n\nCapsule \"orvim_persist::executor_capsule_v1\": the task spawner table "
      "(interface version 1) that runs another module's tasks on this engine's runtime.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    auto* ex = new eng::AsyncExecutor(s.engine.executor());
    auto* rec = new ExecutorCapsuleRecord{ex, nullptr};
    PyObject* cap = PyCapsule_New(rec, kExecutorCapsuleName, executor_dtor);
    // No capsule exists on this path, so executor_dtor will not run and its work is done by hand
    // before the throw. A field added to the record with storage of its own has to be released
    // both here and in executor_dtor.
    if (cap == nullptr) {
      const PyErrValue refused = capsule_refused(name);
      ex->vtable->drop(ex->data);
      delete ex;
      delete rec;
      throw_py(refused);
    }
    return Ref::steal(cap);
  }
};

struct RuntimeHandleCapsule {
  static constexpr const char* name = "runtime_handle_capsule";
  static constexpr const char* doc =
      "runtime_handle_capsule($self)\n--\n\nCapsule \"orvim_persist::runtime_handle\" (deprecated: use "
      "executor_capsule).";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    // Kind word and shared runtime are read from the same engine, so they describe the same
    // runtime. The payload's reference keeps it alive until runtime_dtor gives it back.
    auto* p = new RuntimeHandlePayload{static_cast<std::uint64_t>(s.engine.runtime()->scheduler_kind()),
                                       s.engine.runtime()};
    return make_capsule(name, kRuntimeHandleCapsuleName, p, runtime_dtor);
  }
};

struct BlobStorageCapsule {
  static constexpr const char* name = "blob_storage_capsule";
  static constexpr const char* doc =
      "blob_storage_capsule($self)\n--\n\nCapsule \"orvim_persist::blob_storage\": the store back end (kind word "
      "1 SQLite, 0 Postgres).";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    // Both back-end pointers are copied as they stand, so the receiver has to read the kind word
    // to know which one applies: 1 means sqlite, 0 means postgres.
    const auto& b = s.engine.backend();
    return make_capsule(name, kBlobStorageCapsuleName,
                        new BackendPayload{static_cast<std::uint64_t>(b.kind), b.sqlite, b.postgres}, blob_dtor);
  }
};

// Differs from BlobStorageCapsule in name and destructor, not in payload. The host's lookup
// compares names, so code asking for one kind is not given the other by mistake.
struct OutboundQueueCapsule {
  static constexpr const char* name = "outbound_queue_capsule";
  static constexpr const char* doc =
      "outbound_queue_capsule($self)\n--\n\nCapsule \"orvim_persist::outbound_queue\": the store back end (kind "
      "word 1 SQLite, 0 Postgres).";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    const auto& b = s.engine.backend();
    return make_capsule(name, kOutboundQueueCapsuleName,
                        new BackendPayload{static_cast<std::uint64_t>(b.kind), b.sqlite, b.postgres}, outbound_dtor);
  }
};

struct FederationDirectoryCapsule {
  static constexpr const char* name = "federation_directory_capsule";
  static constexpr const char* doc =
      "federation_directory_capsule($self)\n--\n\nCapsule \"orvim_persist::federation_directory\": the engine's "
      "federation directory.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    // The payload shares ownership, so the directory stays alive until directory_dtor runs, even
    // if the engine has let go of it.
    return make_capsule(name, kFederationDirectoryCapsuleName, new DirectoryPayload{directory_of(s)},
                        directory_dtor);
  }
};

struct KeyringSignerCapsule {
  static constexpr const char* name = "keyring_signer_capsule";
  static constexpr const char* doc =
      "keyring_signer_capsule($self)\n--\n\nCapsule \"orvim_persist::keyring_signer\": key id, keyring signer and "
      "the local post-quantum signer when there is one.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    // Stays null when there is no local signer, and the capsule is still made. LocalSignerCapsule,
    // by contrast, refuses when the local signer is absent.
    std::shared_ptr<const eng::LocalPqcSigner> pqc;
    if (s.engine.local_signer()) pqc = s.engine.local_signer()->pqc();
    return make_capsule(name, kKeyringSignerCapsuleName,
                        new KeyringSignerHandle{s.engine.signing_key_id(), s.engine.keyring_signer(), std::move(pqc)},
                        keyring_dtor);
  }
};

struct LocalSignerCapsule {
  static constexpr const char* name = "local_signer_capsule";
  static constexpr const char* doc =
      "local_signer_capsule($self)\n--\n\nCapsule \"orvim_persist::local_signer\": the local signing identity.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    // Tested before the payload is allocated, so the throw has nothing to release and no capsule
    // with a null signer is handed out.
    if (!s.engine.local_signer()) throw_py({ExcClass::ValueError, "local_signer_unavailable"});
    return make_capsule(name, kLocalSignerCapsuleName, new LocalSignerPayload{s.engine.local_signer()}, local_dtor);
  }
};

struct TrustScoringCapsule {
  static constexpr const char* name = "trust_scoring_capsule";
  static constexpr const char* doc =
      "trust_scoring_capsule($self)\n--\n\nCapsule \"orvim_persist::trust_scoring\" of the installed admission "
      "gate; ValueError \"trust_scoring_unavailable\" while none is installed.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    // The slot is copied under its lock; the capsule shares the gate's
    // scorer, so the edge scores with the very object the store admits by.
    auto gate = installed_gate(s);
    // gate is a copy, so moving from it below leaves the installed gate untouched. A gate
    // installed later does not reach this capsule; a caller that wants it has to ask for a new
    // one.
    if (!gate) throw_py({ExcClass::ValueError, "trust_scoring_unavailable"});
    return make_capsule(name, kTrustScoringCapsuleName,
                        new TrustScoringPayload{std::make_shared<persist::federation::AdmissionGate>(std::move(*gate))},
                        trust_dtor);
  }
};

// --- signing identities ---------------------------------------------------------

constexpr std::string_view kNoLocalKey =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";
// Raised when there is no local signer, and by LocalPqcKeyId and LocalPqcPublicKeyB64 also when
// the signer yields no post-quantum key. The text does not tell a caller which of the two it was.
constexpr std::string_view kNoLocalPqcKey =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";

struct PublicKeyB64 {
  static constexpr const char* name = "public_key_b64";
  static constexpr const char* doc = "public_key_b64($self)\n--\n\nBase64 of the keyring signer's public key.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    // The engine call runs with the interpreter released, so the lambda must not touch Python
    // objects. The error is turned into a Python one after blocking has returned.
    auto r = blocking([&] { return s.engine.public_key_b64(); });
    if (!r) throw_py(engine_error_to_pyerr(r.error()));
    return new_text(*r);
  }
};

struct Sign {
  static constexpr const char* name = "sign";
  static constexpr const char* doc =
      "sign($self, message)\n--\n\nThe keyring signer's signature over message (64 bytes for Ed25519).";
  static constexpr Param params[] = {{"message", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The std::string owns a copy of the message, which stays valid while the interpreter is
    // released. Converting before check_open means an argument that fails to convert is reported
    // even on a closed engine.
    std::string msg = to_bytes(a[0], "message");
    check_open(s);
    auto r = blocking([&] { return s.engine.sign(as_bytes(msg)); });
    if (!r) throw_py(engine_error_to_pyerr(r.error()));
    return new_bytes(*r);
  }
};

struct KeyringPath {
  static constexpr const char* name = "keyring_path";
  static constexpr const char* doc = "keyring_path($self)\n--\n\nThe keyring signer's key file path, or None.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    auto p = s.engine.keyring_signer()->storage_descriptor().disk_path();
    if (!p) return none();
    const std::string text = p->string();
    // A path need not be valid UTF-8. With "replace" a bad byte becomes U+FFFD and does not raise,
    // so for such a path the text no longer names the file exactly.
    Ref r = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    return Ref::steal(check(r.release()));
  }
};

struct KeyringStorageKind {
  static constexpr const char* name = "keyring_storage_kind";
  static constexpr const char* doc = "keyring_storage_kind($self)\n--\n\nWhere the keyring signer keeps its key.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    const auto d = s.engine.keyring_signer()->storage_descriptor();
    // This is the answer for a descriptor that matches none of the branches below. An alternative
    // added to the variant needs its own branch, or it is reported as in_memory.
    std::string_view token = "in_memory";
    if (auto* h = std::get_if<keyring::HardwareStorage>(&d.value)) {
      token = h->blob_path ? "hardware_wrapped_blob" : "hardware_hsm_only";
    } else if (std::holds_alternative<keyring::SoftwareFileStorage>(d.value)) {
      token = "software_file";
    } else if (auto* k = std::get_if<keyring::SoftwareOsKeyringStorage>(&d.value)) {
      token = k->scope == keyring::OsKeyringScope::User     ? "software_os_keyring_user"
              : k->scope == keyring::OsKeyringScope::System ? "software_os_keyring_system"
                                                            : "software_os_keyring_unknown";
    }
    return new_text(token);
  }
};

struct LocalKeyId {
  static constexpr const char* name = "local_key_id";
  static constexpr const char* doc = "local_key_id($self)\n--\n\nThe local signer's key id.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    if (!s.engine.local_signer()) throw_py({ExcClass::ValueError, std::string(kNoLocalKey)});
    return new_text(s.engine.local_signer()->key_id());
  }
};

struct LocalPublicKeyB64 {
  static constexpr const char* name = "local_public_key_b64";
  static constexpr const char* doc = "local_public_key_b64($self)\n--\n\nBase64 of the local Ed25519 public key.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    if (!s.engine.local_signer()) throw_py({ExcClass::ValueError, std::string(kNoLocalKey)});
    return new_text(base64_encode(s.engine.local_signer()->public_key()));
  }
};

struct LocalSign {
  static constexpr const char* name = "local_sign";
  static constexpr const char* doc = "local_sign($self, message)\n--\n\nThe local 64-byte Ed25519 signature.";
  static constexpr Param params[] = {{"message", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string msg = to_bytes(a[0], "message");
    check_open(s);
    if (!s.engine.local_signer()) throw_py({ExcClass::ValueError, std::string(kNoLocalKey)});
    // Unlike LocalPqcSign, this signs with the interpreter held. Failures go through the local
    // signer's error mapping, not the engine's mapping that Sign uses.
    auto r = s.engine.local_signer()->sign_ed25519(as_bytes(msg));
    if (!r) throw_py(local_signer_error_to_pyerr(r.error()));
    return new_bytes(*r);
  }
};

struct LocalPqcKeyId {
  static constexpr const char* name = "local_pqc_key_id";
  static constexpr const char* doc = "local_pqc_key_id($self)\n--\n\nThe local post-quantum key id.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    const auto& ls = s.engine.local_signer();
    // The null test must stay first: || stops there, so pqc_key_id is not called through a null
    // pointer.
    if (!ls || !ls->pqc_key_id()) throw_py({ExcClass::ValueError, std::string(kNoLocalPqcKey)});
    return new_text(*ls->pqc_key_id());
  }
};

struct LocalPqcPublicKeyB64 {
  static constexpr const char* name = "local_pqc_public_key_b64";
  static constexpr const char* doc =
      "local_pqc_public_key_b64($self)\n--\n\nBase64 of the local 1952-byte ML-DSA-65 public key.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    if (!s.engine.local_signer()) throw_py({ExcClass::ValueError, std::string(kNoLocalPqcKey)});
    auto k = blocking([&] { return s.engine.pqc_public_key_base64(); });
    // Whatever kept the engine from giving the key, the caller gets this fixed text; no detail
    // from the result is passed on.
    if (!k) throw_py({ExcClass::ValueError, std::string(kNoLocalPqcKey)});
    return new_text(*k);
  }
};

struct LocalPqcSign {
  static constexpr const char* name = "local_pqc_sign";
  static constexpr const char* doc =
      "local_pqc_sign($self, message)\n--\n\nThe local 3309-byte ML-DSA-65 signature over exactly the given bytes "
      "(for a bound hybrid signature pass the canonical bytes followed by the Ed25519 signature).";
  static constexpr Param params[] = {{"message", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string msg = to_bytes(a[0], "message");
    check_open(s);
    // Copies the shared pointer and does not bind a reference, so the signer stays alive while the
    // interpreter is released and other Python threads can run.
    const auto ls = s.engine.local_signer();
    if (!ls) throw_py({ExcClass::ValueError, std::string(kNoLocalPqcKey)});
    auto r = blocking([&] { return ls->pqc_sign(as_bytes(msg)); });
    if (!r) throw_py(local_signer_error_to_pyerr(r.error()));
    return new_bytes(*r);
  }
};

}  // namespace

// Appends entries but no terminator; CPython needs an all-zero PyMethodDef after the last one.
// Since push_back can move the elements, take no pointers into t before the table is complete.
void add_capsule_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<ExecutorCapsule>());
  t.push_back(method<RuntimeHandleCapsule>());
  t.push_back(method<BlobStorageCapsule>());
  t.push_back(method<OutboundQueueCapsule>());
  t.push_back(method<FederationDirectoryCapsule>());
  t.push_back(method<KeyringSignerCapsule>());
  t.push_back(method<LocalSignerCapsule>());
  t.push_back(method<TrustScoringCapsule>());
}

// The three signing methods have a params list and a call that takes Args; the other seven take no
// arguments and have a call with the engine state alone.
void add_signing_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<Sign>());
  t.push_back(method<LocalSign>());
  t.push_back(method<LocalPqcSign>());
  t.push_back(method<PublicKeyB64>());
  t.push_back(method<KeyringPath>());
  t.push_back(method<KeyringStorageKind>());
  t.push_back(method<LocalKeyId>());
  t.push_back(method<LocalPublicKeyB64>());
  t.push_back(method<LocalPqcKeyId>());
  t.push_back(method<LocalPqcPublicKeyB64>());
}

}  // namespace orvim::py::persist_mod
