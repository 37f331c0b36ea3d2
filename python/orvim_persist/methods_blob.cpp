// Engine methods of the blob store: content-addressed puts (signed by the
// caller or by the engine), local-only puts, whole and byte-range reads,
// serving to a peer, scope symbols, holder queries and per-actor eviction;
// plus the local blob cache's usage, one eviction pass, and the local
// identity aggregate (whose content keys the blob store keeps).
//
// Argument checks raise ValueError with their fixed texts before the store
// is touched; the closed-engine check comes first. Store failures map through
// `blob_error_to_pyerr` (errors.hpp): ValueError with the kind code
// (plus ": detail" for blob_attestation_emission_failed), RuntimeError
// "blob_backend".
//
// The disk-pressure gates read this engine's own monitor: accept refuses, at
// the tiers that refuse proxied writes, a holding by a key that is neither
// one of the engine's own keys, its family's, nor accepted by the monitor's
// local-holder test;
// serve refuses, at the tiers that refuse proxied serves, a blob none of
// whose local holders is this node's or its family's.
#include <array>
#include <climits>

#include "base/codec.hpp"
#include "base/record.hpp"
#include "orvim-crypto/key_id.hpp"
#include "orvim-keyring/signer.hpp"
#include "persist/args/json_text.hpp"
#include "persist/args/records.hpp"
#include "persist/blob/chunk_manifest.hpp"
#include "persist/blob/dispatch.hpp"
#include "persist/blob/error.hpp"
#include "python/orvim_persist/engine_methods.hpp"
#include "python/orvim_persist/errors.hpp"


namespace orvim::py::persist_mod {
namespace {

namespace blob = orvim::persist::blob;
namespace eng = orvim::persist::engine;
using orvim::persist::args::PutBlobJsonWire;
using orvim::persist::args::StoreBlobLocalJsonWire;
using blob::GroupDekRef;

// Never returns, so a caller can use a checked value directly after the call. The store opener,
// unwrap and both disk-pressure gates fail through here, which gives one store error the same
// Python exception wherever it arises.
[[noreturn]] void raise_blob(const blob::BlobError& e) { throw_py(blob_error_to_pyerr(e)); }

// Turns a store result into a plain value or a Python exception. It takes an rvalue because the
// value is moved out, so the result must not be read again. For Result<void> the constexpr branch
// disappears and nothing is returned, which lets puts and reads be wrapped alike. Callers apply it
// outside blocking(), so the exception is raised after the interpreter has been taken back.
template <class T>
T unwrap(Result<T, blob::BlobError>&& r) {
  // The error test has to come first, since dereferencing a result that holds an error is
  // undefined.
  if (!r) raise_blob(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// store_of: the blob store of the engine's back end (SQLite or Postgres),
// with the engine's perceptual-hash matcher.
std::unique_ptr<blob::BlobStore> store_of(EngineState& s) {
  // Opened afresh for each call and owned by the calling method, so the store object ends with
  // that call and no state in it carries over to the next one.
  auto store = blob::open_blob_store(s.engine.backend(), directory_of(s), s.engine.perceptual_hash_matcher());
  // A null store becomes a backend error here, which is why callers dereference the returned
  // pointer without testing it.
  if (!store) raise_blob(blob::BlobError::backend("blob store: no back end"));
  return store;
}

// Parses the hex text into the fixed-size digest that the store methods take. The copy has no
// bound of its own: it relies on the parser yielding no more bytes than a Digest holds, which for
// SHA-256 is 32 bytes from 64 hex digits.
blob::Digest digest_arg(std::string_view hex_text) {
  const std::string raw = parse_sha256_hex_arg(hex_text);
  blob::Digest d{};
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

// Copies a byte argument into an array whose length is part of its type, so the store calls cannot
// receive a wrong size. Input is neither padded nor cut: a record_id of 31 bytes fails with
// "record_id must be exactly 32 bytes, got 31".
template <std::size_t N>
std::array<std::uint8_t, N> fixed_arg(const std::string& bytes, const char* name) {
  // The test must precede the copy, because a longer input would otherwise be written past the end
  // of the array.
  if (bytes.size() != N)
    throw_py({ExcClass::ValueError, std::string(name) + " must be exactly " + std::to_string(N) + " bytes, got " +
                                        std::to_string(bytes.size())});
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The limit handed to to_uint is the largest std::uint16_t, and that is what makes the narrowing
// cast lossless. With a higher limit, 65536 would wrap to 0 and address a different symbol.
std::uint16_t index_arg(PyObject* o, const char* param) {
  return static_cast<std::uint16_t>(to_uint(o, param, 65535));
}

// body_arg / now_arg take the whole message prefix (ending ": ") so that each
// method's fixed text reads in full where the method is.
blob::BlobBody body_arg(blob::BlobBodyWire wire, std::string_view prefix) {
  // Consumes the wire body, so the caller's copy is spent afterwards. A failed conversion raises
  // ValueError with the prefix followed by the converter's own text.
  auto body = blob::to_blob_body(std::move(wire));
  if (!body) throw_py({ExcClass::ValueError, std::string(prefix) + body.error()});
  return std::move(*body);
}

// Parses a time supplied by the caller, as opposed to the list queries below that read the clock
// themselves. The prefix names the method, so the same parse error can be told apart between
// evict_actor and put_blob_signing.
UtcTime now_arg(const std::string& text, std::string_view prefix) {
  auto t = parse_rfc3339(text);
  if (!t) throw_py({ExcClass::ValueError, std::string(prefix) + t.error().message});
  return *t;
}

// parse_uuid: hyphenated (8-4-4-4-12) or plain 32-digit hex, either case;
// the lower-case hyphenated text.
Result<std::string, std::string> parse_uuid(std::string_view text) {
  // Collects the 32 digits without their hyphens, so that both accepted spellings go through the
  // same decoding and formatting below.
  std::string hexdigits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The hyphens of the 8-4-4-4-12 form fall at offsets 8, 13, 18 and 23: 8 digits, then one
      // hyphen plus 4 digits three times over.
      const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison catches both mistakes: a hyphen where a digit belongs and some other
      // character where a hyphen belongs. A hyphen at offset 7, for example, gives false against
      // true and is refused with position 7.
      if (dash_pos != (text[i] == '-'))
        return unexpected("invalid group at position " + std::to_string(i) + ": expected 8-4-4-4-12 hex digits");
      // Of the 36 characters 4 are hyphens, so exactly 32 are collected when the loop completes.
      if (!dash_pos) hexdigits += text[i];
    }
  } else if (text.size() == 32) {
    hexdigits = text;
  } else {
    return unexpected("invalid length: expected 32 or 36 characters, found " + std::to_string(text.size()));
  }
  // Decoding is what rejects characters that are not hex digits; the loop above looks only at
  // hyphens. Version and variant bits are not examined, so any 32 hex digits are accepted.
  auto raw = hex_decode(hexdigits);
  if (!raw) return unexpected("invalid character: " + raw.error().message);
  // Going through bytes and back normalises the case, so "AB" becomes "ab" and two spellings of
  // one UUID give the same text.
  const std::string h = hex_encode(*raw);
  // The offsets 0, 8, 12, 16 and 20 index the 32 digits without hyphens; the last substr takes the
  // remaining 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// accept_gate: the disk-pressure gate of the federation puts.
void accept_gate(EngineState& s, const std::string& attesting_key_id) {
  // Without a monitor there is no pressure reading, so the put goes on ungated.
  const auto monitor = s.engine.disk_pressure_monitor();
  if (!monitor) return;
  // One snapshot serves both the decision and the tier named in the error. Reading the monitor a
  // second time could report a tier other than the one that caused the refusal.
  const auto snap = monitor->current();
  if (!snap.refuses_proxy_writes) return;
  // The constructor's signing key id, and whatever the monitor counts as
  // local content (the engine installs its own-key and family test there),
  // are not proxied writes.
  if (attesting_key_id == s.engine.signing_key_id() || monitor->is_local_holder(attesting_key_id)) return;
  // The "accept" label separates this refusal from the "serve" one, which uses the same error
  // kind. The tier text goes along as detail.
  raise_blob(blob::BlobError{blob::BlobErrorKind::DiskPressureProxyRefused, "accept",
                             std::string(eng::to_string(snap.tier))});
}

// holding_signer: the engine's local signer when its key id is the holder's,
// else the keyring signer. The store refuses a signer that is not the holder.
blob::HoldingSigner holding_signer(EngineState& s, const std::string& attesting_key_id) {
  // The local signer is used only on an exact key id match. An engine that has a local signer with
  // another id still falls through to the keyring, so having a local signer does not mean that it
  // signs.
  if (const auto& local = s.engine.local_signer(); local && local->derived_key_id() == attesting_key_id) {
    // The key id is already known here, so it is given as a value rather than derived on demand as
    // in the keyring branch. The callable captures the signer pointer by value, which keeps the
    // signer alive for as long as the callable exists.
    return blob::HoldingSigner::with_key_id(
        local->derived_key_id(), [local](ByteSpan m) -> Result<blob::HoldingSigner::Signature, std::string> {
          auto sig = local->sign_hybrid(m);
          if (!sig) return unexpected(sig.error().message);
          // This branch supplies both signature halves, Ed25519 and ML-DSA-65; the keyring branch
          // below fills only the first.
          return blob::HoldingSigner::Signature{std::move(sig->ed25519), std::move(sig->ml_dsa_65)};
        });
  }
  // Static storage lets both lambdas below name this text without capturing it.
  static constexpr std::string_view kNoSigner = "no signer is configured on this engine";
  const std::shared_ptr<keyring::HardwareSigner> keyring = s.engine.keyring_signer();
  // Building this signer does not fail, even with no keyring configured. The missing signer is
  // reported when sign or key_id is called, so the error comes out through the store operation
  // that needed the signature.
  blob::HoldingSigner out;
  out.sign = [keyring](ByteSpan m) -> Result<blob::HoldingSigner::Signature, std::string> {
    if (!keyring) return unexpected(std::string(kNoSigner));
    auto sig = keyring->sign(m);
    if (!sig) return unexpected(sig.error().message());
    // The keyring gives a single signature, so the second slot is explicitly empty.
    return blob::HoldingSigner::Signature{std::move(*sig), std::nullopt};
  };
  // The id is derived from the keyring's alias and its current public key, not copied from
  // attesting_key_id. That keeps the comparison of signer and holder meaningful: echoing the
  // requested id would make it agree by construction.
  out.key_id = [keyring]() -> Result<std::string, std::string> {
    if (!keyring) return unexpected(std::string(kNoSigner));
    auto pk = keyring->public_key();
    if (!pk) return unexpected(pk.error().message());
    return crypto::derive_key_id(keyring->key_alias(), *pk);
  };
  return out;
}

// Shared by the holder and digest lists. Going through the JSON writer, not string joining, means
// that quotes or backslashes in a key id are escaped, and an empty list comes out as an empty
// array.
Ref text_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& i : items) a.push_back(json::Value::string(i));
  return new_text(persist::args::json_value_to_text(json::Value::array(std::move(a))));
}

// on_digest: the frame of a method whose one argument is `sha256_hex`: the
// text, the closed check, the digest check, then `op(store, digest)` with the
// interpreter released; its value, or the mapped store error.
template <class F>
auto on_digest(EngineState& s, const Args& a, F op) {
  // The order decides which error wins. A wrong argument type is reported first, then a closed
  // engine, then a malformed digest, so bad hex on a closed engine reports the closed engine. The
  // methods that cannot use this frame keep the same order.
  const std::string hex_text = to_text(a[0], "sha256_hex");
  check_open(s);
  const blob::Digest d = digest_arg(hex_text);
  auto store = store_of(s);
  // The operation runs with the interpreter released, so it must not touch Python objects. It sees
  // only the store and the digest, both of which live in this frame until the call is over.
  return unwrap(blocking([&] { return op(*store, d); }));
}

// Stores a blob whose holding was signed elsewhere, so no signer of this engine takes part. The
// payload is decoded and checked in full before the gate, which means a malformed payload raises
// its ValueError even while the disk is under pressure.
struct PutBlobJson {
  static constexpr const char* name = "put_blob_json";
  static constexpr const char* doc =
      "put_blob_json($self, payload_json)\n--\n\nStore a blob with its caller-signed holds_bytes attestation in one "
      "transaction. The holding must be signed by its holder and verify against the holder's key.";
  static constexpr Param params[] = {{"payload_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "payload_json");
    check_open(s);
    auto w = json::read_record<PutBlobJsonWire>(text);
    if (!w) throw_py({ExcClass::ValueError, std::string(persist::args::kPutBlobJsonDecode) + w.error().text()});
    const blob::Digest d = digest_arg(w->sha256);
    // Only the body is moved out of the record. The attestation and media type are still read from
    // it further down, so the record itself must not be moved.
    const blob::BlobBody body = body_arg(std::move(w->body), "put_blob_json inline base64 decode: ");
    // The gate judges the key that the payload names as holder, before the store is opened. At
    // this point the signature has not been checked; that is left to put_blob.
    accept_gate(s, w->attestation.attesting_key_id);
    const auto& at = w->attestation;
    // The initialiser is positional, so the order here must follow the field order of
    // PutBlobAttestation. Reordering either one alone would put a value into the wrong field.
    blob::PutBlobAttestation att{at.attesting_key_id,          at.attestation_id, at.original_content_hash_hex,
                               at.scrub_signature_classical, at.scrub_signature_pqc, at.scrub_key_id,
                               at.scrub_timestamp};
    auto store = store_of(s);
    unwrap(blocking([&] { return store->put_blob(d, body, w->media_type, att); }));
    return none();
  }
};

// Follows the same steps as put_blob_json but without accept_gate: the payload is stored with no
// attesting key, so there is no holder for that gate to judge, and this path is not refused by it
// at any tier.
struct StoreBlobLocalJson {
  static constexpr const char* name = "store_blob_local_json";
  static constexpr const char* doc =
      "store_blob_local_json($self, payload_json)\n--\n\nStore a blob with no holder attestation, so that peers "
      "cannot discover it.";
  static constexpr Param params[] = {{"payload_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "payload_json");
    check_open(s);
    auto w = json::read_record<StoreBlobLocalJsonWire>(text);
    if (!w) throw_py({ExcClass::ValueError, std::string(persist::args::kStoreBlobLocalJsonDecode) + w.error().text()});
    const blob::Digest d = digest_arg(w->sha256);
    const blob::BlobBody body = body_arg(std::move(w->body), "store_blob_local_json inline base64 decode: ");
    auto store = store_of(s);
    unwrap(blocking([&] { return store->store_blob_local(d, body, w->media_type); }));
    return none();
  }
};

// An absent blob is an ordinary outcome here and gives None, unlike the peer-serving method, which
// raises for it. The JSON is built after the store call, once the interpreter is held again.
struct GetBlobJson {
  static constexpr const char* name = "get_blob_json";
  static constexpr const char* doc =
      "get_blob_json($self, sha256_hex)\n--\n\nThe blob's body as JSON ({\"inline\": b64}, {\"external\": ref} or "
      "{\"chunk_dag\": manifest}), or None. Counts an access.";
  static constexpr Param params[] = {{"sha256_hex", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    auto body = on_digest(s, a, [](blob::BlobStore& st, const blob::Digest& d) { return st.get_blob(d); });
    if (!body) return none();
    return new_text(blob::blob_body_to_json(*body));
  }
};

// Reads a blob on behalf of another node. It cannot go through on_digest because the gate has to
// run between opening the store and reading the body, and both steps need the same store and
// digest.
struct ServeBlobToPeerJson {
  static constexpr const char* name = "serve_blob_to_peer_json";
  static constexpr const char* doc =
      "serve_blob_to_peer_json($self, sha256_hex, requesting_peer_key_id)\n--\n\nThe blob's body JSON for a peer, "
      "behind the disk-pressure serve gate; blob_not_held when absent.";
  static constexpr Param params[] = {{"sha256_hex", true}, {"requesting_peer_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string hex_text = to_text(a[0], "sha256_hex");
    (void)to_text(a[1], "requesting_peer_key_id");  // carried with the call; the gate does not consult it
    check_open(s);
    const blob::Digest d = digest_arg(hex_text);
    auto store = store_of(s);
    // The gate comes first: under pressure a blob none of whose local
    // holders is this node or its family is refused unread (so its access
    // is not counted), whether or not it is stored here.
    const auto snap = s.engine.disk_pressure_state();
    // The holders are queried only at a tier that refuses proxied serves, so an ordinary serve
    // does not pay for that extra query.
    if (snap.refuses_proxy_serves) {
      auto holders = unwrap(blocking([&] { return store->list_local_holders(d); }));
      // A single matching holder is enough. For an empty list std::any_of gives false, so a blob
      // with no local holder at all is refused at such a tier.
      const bool local = std::any_of(holders.begin(), holders.end(),
                                     [&](const std::string& k) { return s.engine.is_local_or_family_holder(k); });
      if (!local)
        raise_blob(blob::BlobError{blob::BlobErrorKind::DiskPressureProxyRefused, "serve",
                                   std::string(eng::to_string(snap.tier))});
    }
    auto body = unwrap(blocking([&] { return store->get_blob(d); }));
    // The digest is encoded again from its bytes, so the error shows the normalised lower-case hex
    // even when the caller passed upper case.
    if (!body) raise_blob(blob::BlobError::not_held(hex_encode(ByteSpan(d.data(), d.size()))));
    return new_text(blob::blob_body_to_json(*body));
  }
};

// Both ends are inclusive, so 0 to 0 asks for one byte and 0 to 99 for a hundred. With a 10-byte
// inline blob, 4 to 99 is clamped to 4 to 9 and gives six bytes. The order of start and end is not
// compared here; both go to the store as given.
struct GetBlobRange {
  static constexpr const char* name = "get_blob_range";
  static constexpr const char* doc =
      "get_blob_range($self, sha256_hex, start, end_inclusive)\n--\n\nBytes start..=end (end clamped to the last "
      "byte); for an external blob a dict {external_uri, range_start, range_end_inclusive}; None when absent.";
  static constexpr Param params[] = {{"sha256_hex", true}, {"start", true}, {"end_inclusive", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string hex_text = to_text(a[0], "sha256_hex");
    const std::uint64_t start = to_u64(a[1], "start");
    const std::uint64_t end = to_u64(a[2], "end_inclusive");
    check_open(s);
    const blob::Digest d = digest_arg(hex_text);
    auto store = store_of(s);
    auto r = unwrap(blocking([&] { return store->get_blob_range(d, start, end); }));
    if (!r) return none();
    // Three outcomes share one return value: no blob gives None, bytes held by the store give a
    // bytes object, and an external blob gives a dict. Callers in Python have to tell them apart
    // by type.
    if (const Bytes* b = std::get_if<Bytes>(&*r)) return new_bytes(ByteSpan(*b));
    // This relies on ExternalRange being the only alternative left after Bytes. A further
    // alternative in the variant would need its own branch, since std::get throws on a mismatch.
    const auto& e = std::get<blob::ExternalRange>(*r);
    // The dict carries a reference instead of data: nothing is fetched from the URI here, so
    // reading the range is up to the caller.
    Ref dict = new_dict();
    dict_set(dict.get(), "external_uri", new_text(e.uri));
    dict_set(dict.get(), "range_start", new_int(e.range_start));
    dict_set(dict.get(), "range_end_inclusive", new_int(e.range_end_inclusive));
    return dict;
  }
};

// Stores a symbol that is already sealed; nothing is encrypted or opened in this method. All six
// arguments are converted before the closed check, and the three fixed-length ones are measured
// after it. The ciphertext has no length test here, so its size is a matter for the store.
struct PutScopeBlob {
  static constexpr const char* name = "put_scope_blob";
  static constexpr const char* doc =
      "put_scope_blob($self, record_id, symbol_index, nonce, ciphertext, tag, group_dek_ref_json)\n--\n\nStore one "
      "caller-sealed symbol verbatim with its key epoch; the first write of (record_id, symbol_index) wins.";
  static constexpr Param params[] = {{"record_id", true}, {"symbol_index", true}, {"nonce", true},
                                     {"ciphertext", true}, {"tag", true},         {"group_dek_ref_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string record_id = to_bytes(a[0], "record_id");
    const std::uint16_t index = index_arg(a[1], "symbol_index");
    const std::string nonce = to_bytes(a[2], "nonce");
    const std::string ciphertext = to_bytes(a[3], "ciphertext");
    const std::string tag = to_bytes(a[4], "tag");
    const std::string_view ref_json = text_view(a[5], "group_dek_ref_json");
    check_open(s);
    const auto rid = fixed_arg<32>(record_id, "record_id");
    const auto n = fixed_arg<blob::kScopeNonceLen>(nonce, "nonce");
    const auto t = fixed_arg<blob::kScopeTagLen>(tag, "tag");
    // The reference is decoded as a whole so that malformed JSON is refused before any write, but
    // only its epoch is passed on to the store.
    auto ref = json::read_record<GroupDekRef>(ref_json);
    if (!ref)
      throw_py({ExcClass::ValueError,
                "group_dek_ref must be JSON {\"community_key_id\": str, \"epoch\": int}: " + ref.error().text()});
    auto store = store_of(s);
    unwrap(blocking([&] { return store->put_scope_blob(rid, index, n, as_bytes(ciphertext), t, ref->epoch); }));
    return none();
  }
};

// Looks a symbol up by the same pair of record id and index under which it was put, with the same
// length and range checks, so an argument refused on the way in is refused here too. The
// ciphertext is returned still sealed.
struct GetScopeBlob {
  static constexpr const char* name = "get_scope_blob";
  static constexpr const char* doc =
      "get_scope_blob($self, record_id, symbol_index)\n--\n\n(nonce, ciphertext, tag) of the stored symbol, or "
      "None. Refreshes its access time.";
  static constexpr Param params[] = {{"record_id", true}, {"symbol_index", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string record_id = to_bytes(a[0], "record_id");
    const std::uint16_t index = index_arg(a[1], "symbol_index");
    check_open(s);
    const auto rid = fixed_arg<32>(record_id, "record_id");
    auto store = store_of(s);
    auto r = unwrap(blocking([&] { return store->get_scope_blob(rid, index); }));
    if (!r) return none();
    Ref n = new_bytes(ByteSpan(r->nonce));
    Ref c = new_bytes(ByteSpan(r->ciphertext));
    Ref t = new_bytes(ByteSpan(r->tag));
    // PyTuple_Pack takes its own references to the items, so the three local ones are released
    // normally on return. The tuple is a new reference, which Ref::steal adopts without a further
    // increment; check() handles a failed allocation before that.
    return Ref::steal(check(PyTuple_Pack(3, n.get(), c.get(), t.get())));
  }
};

// A missing blob is the value False and not an error; a store failure still raises, so False can
// be relied on to mean that the lookup worked.
struct HasBlobJson {
  static constexpr const char* name = "has_blob_json";
  static constexpr const char* doc =
      "has_blob_json($self, sha256_hex)\n--\n\nTrue when the blob is stored here (counts an access when it is).";
  static constexpr Param params[] = {{"sha256_hex", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return new_bool(on_digest(s, a, [](blob::BlobStore& st, const blob::Digest& d) { return st.has_blob(d); }));
  }
};

struct ListHoldersJson {
  static constexpr const char* name = "list_holders_json";
  static constexpr const char* doc =
      "list_holders_json($self, sha256_hex)\n--\n\nJSON array of the key ids the federation sees holding the blob: "
      "every live holder when it is stored here, else those asserted within 24 hours.";
  static constexpr Param params[] = {{"sha256_hex", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The clock is read inside the operation, immediately before the query, so the 24-hour window
    // ends at the time of the lookup and not at the time the arguments were parsed.
    return text_array(
        on_digest(s, a, [](blob::BlobStore& st, const blob::Digest& d) { return st.list_holders(d, utc_now()); }));
  }
};

// Takes no time argument, unlike list_holders, so the age of an assertion plays no part. This is
// the same query the serve gate uses, which makes it the one to consult when explaining a refused
// serve.
struct ListLocalHoldersJson {
  static constexpr const char* name = "list_local_holders_json";
  static constexpr const char* doc =
      "list_local_holders_json($self, sha256_hex)\n--\n\nJSON array of every live holder of the blob, \"[]\" when it "
      "is not stored here.";
  static constexpr Param params[] = {{"sha256_hex", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return text_array(
        on_digest(s, a, [](blob::BlobStore& st, const blob::Digest& d) { return st.list_local_holders(d); }));
  }
};

// The reverse lookup, from key to digests. Its argument is a key id and not a digest, so it spells
// out the on_digest steps itself. The key text is passed on without a format check.
struct ListHeldByJson {
  static constexpr const char* name = "list_held_by_json";
  static constexpr const char* doc =
      "list_held_by_json($self, attesting_key_id)\n--\n\nJSON array of the digests (lower-case hex) the key holds by "
      "a live holding asserted within 24 hours.";
  static constexpr Param params[] = {{"attesting_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string key = to_text(a[0], "attesting_key_id");
    check_open(s);
    auto store = store_of(s);
    auto digests = unwrap(blocking([&] { return store->list_held_by(key, utc_now()); }));
    std::vector<std::string> hexes;
    hexes.reserve(digests.size());
    // The hex form is what digest_arg accepts, so each entry can be passed straight back to the
    // methods that take sha256_hex.
    for (const auto& d : digests) hexes.push_back(hex_encode(ByteSpan(d.data(), d.size())));
    return text_array(hexes);
  }
};

// Evicts by key, not by digest. The caller supplies the time, so a run can be repeated with a
// chosen instant.
struct EvictActorJson {
  static constexpr const char* name = "evict_actor_json";
  static constexpr const char* doc =
      "evict_actor_json($self, attesting_key_id, now_iso)\n--\n\nWithdraw every holding of the key (signed by the "
      "local signer) and delete the blobs it holds (a chunk of a stored manifest stays). EvictActorReport JSON.";
  static constexpr Param params[] = {{"attesting_key_id", true}, {"now_iso", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string key = to_text(a[0], "attesting_key_id");
    const std::string now_text = to_text(a[1], "now_iso");
    check_open(s);
    const UtcTime now = now_arg(now_text, "evict_actor now_iso parse: ");
    // Tested before the store is opened, so a missing signer stops the call with nothing withdrawn
    // or deleted. There is no fallback to the keyring as in holding_signer, because that signer
    // yields only one signature and the withdrawals need both halves.
    const auto& local = s.engine.local_signer();
    if (!local)
      throw_py({ExcClass::ValueError,
                "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier withdraws "
                "(CC 5.3.2.4.3.1); none is configured on this engine"});
    auto store = store_of(s);
    auto report = unwrap(blocking([&] { return store->evict_actor(key, now, *local); }));
    return new_text(report.to_json());
  }
};

// Differs from put_blob_json in who signs: here the engine builds the attestation, so the caller
// supplies the holder, the time and the attestation id instead of signatures. All arguments are
// validated before the gate, and the gate runs before a signer is chosen.
struct PutBlobSigning {
  static constexpr const char* name = "put_blob_signing";
  static constexpr const char* doc =
      "put_blob_signing($self, sha256_hex, body_inline_b64, external_ref_json, media_type, attesting_key_id, now_iso, "
      "attestation_id_uuid)\n--\n\nStore a blob with a holds_bytes attestation that the engine builds and signs. "
      "The signer must be the holder (the local signer when its key id is attesting_key_id, else the keyring "
      "signer).";
  static constexpr Param params[] = {{"sha256_hex", true},       {"body_inline_b64", true}, {"external_ref_json", true},
                                     {"media_type", true},       {"attesting_key_id", true}, {"now_iso", true},
                                     {"attestation_id_uuid", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string hex_text = to_text(a[0], "sha256_hex");
    const std::optional<std::string> inline_b64 = to_opt_text(a[1], "body_inline_b64");
    const std::optional<std::string_view> ext_json = opt_text_view(a[2], "external_ref_json");
    const std::optional<std::string> media_type = to_opt_text(a[3], "media_type");
    const std::string key = to_text(a[4], "attesting_key_id");
    const std::string now_text = to_text(a[5], "now_iso");
    const std::string uuid_text = to_text(a[6], "attestation_id_uuid");
    check_open(s);
    const blob::Digest d = digest_arg(hex_text);
    // Together with the next test this demands exactly one body source. Presence is tested and not
    // content, so an empty inline text still counts as given and conflicts with an external
    // reference.
    if (inline_b64 && ext_json)
      throw_py({ExcClass::ValueError, "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both"});
    if (!inline_b64 && !ext_json)
      throw_py({ExcClass::ValueError, "put_blob_signing: one of body_inline_b64 / external_ref_json required"});
    blob::BlobBody body;
    if (inline_b64) {
      auto bytes = base64_decode(*inline_b64);
      if (!bytes) throw_py({ExcClass::ValueError, "put_blob_signing inline base64 decode: " + bytes.error().message});
      body = blob::BlobBody::inline_bytes(std::move(*bytes));
    } else {
      // For an external body only the reference is decoded; no bytes pass through this method.
      auto ref = json::read_record<blob::ExternalRef>(*ext_json);
      if (!ref) throw_py({ExcClass::ValueError, std::string(persist::args::kExternalRefJsonDecode) + ref.error().text()});
      body = blob::BlobBody::external(std::move(*ref));
    }
    const UtcTime now = now_arg(now_text, "put_blob_signing now_iso parse: ");
    // The store receives the normalised text, so the plain and the hyphenated spelling of one UUID
    // lead to the same attestation id.
    auto uuid = parse_uuid(uuid_text);
    if (!uuid) throw_py({ExcClass::ValueError, "put_blob_signing attestation_id_uuid parse: " + uuid.error()});
    accept_gate(s, key);
    // Choosing a signer signs nothing yet. The signature is made during the store call below,
    // which runs with the interpreter released, and a signer that cannot sign fails there.
    const blob::HoldingSigner signer = holding_signer(s, key);
    auto store = store_of(s);
    unwrap(blocking([&] { return store->put_blob_signing(d, body, media_type, key, now, *uuid, signer); }));
    return none();
  }
};

// Runs in the calling thread and returns once the pass is over, with the interpreter released
// meanwhile. The budget and the utilisation target belong to the engine, so this method takes no
// arguments. Failures go through the same mapping as store errors.
struct SweepEvictionsOnce {
  static constexpr const char* name = "sweep_evictions_once";
  static constexpr const char* doc =
      "sweep_evictions_once($self)\n--\n\nOne eviction pass now: while the blob cache is above budget x "
      "steady_state_utilization, evict the coldest blobs (withdrawing this node's holdings of them). Returns the "
      "number of rows evicted.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    check_open(s);
    auto r = blocking([&] { return s.engine.sweep_evictions_once(); });
    if (!r) throw_py(blob_error_to_pyerr(r.error()));
    return new_int(*r);
  }
};

// Asks the engine rather than opening a blob store through store_of, as the eviction pass does.
struct CacheUsageBytes {
  static constexpr const char* name = "cache_usage_bytes";
  static constexpr const char* doc = "cache_usage_bytes($self)\n--\n\nThe total bytes of the local blob cache.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    check_open(s);
    auto r = blocking([&] { return s.engine.cache_usage_bytes(); });
    if (!r) throw_py(blob_error_to_pyerr(r.error()));
    return new_int(*r);
  }
};

// Both transport keys may be omitted and are forwarded as given; the rule that they come as a pair
// is not tested in this method. Keys passed here are text, so no conversion happens before the
// engine sees them.
struct LocalIdentityAggregate {
  static constexpr const char* name = "local_identity_aggregate";
  static constexpr const char* doc =
      "local_identity_aggregate($self, transport_x25519_b64=None, transport_ed25519_b64=None)\n--\n\n"
      "LocalIdentityAggregate JSON: the local signing keys, the optional transport keys (both or neither) and the "
      "node's content key-encapsulation keys, with the identity hash over all six key slots.";
  static constexpr Param params[] = {{"transport_x25519_b64", false}, {"transport_ed25519_b64", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::optional<std::string> x = to_opt_text(a[0], "transport_x25519_b64");
    const std::optional<std::string> ed = to_opt_text(a[1], "transport_ed25519_b64");
    check_open(s);
    // Checked up front so that a missing signing role is reported as the caller's configuration
    // error, a ValueError, and not as a failure of the aggregate itself.
    if (!s.engine.local_signer()) {
      throw_py({ExcClass::ValueError,
                "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
                "local_key_id + local_key_path to the Engine constructor)"});
    }
    auto r = blocking([&] { return s.engine.local_identity_aggregate(x, ed); });
    if (!r) {
      // The flag separates two sources of failure. A signer failure is logged and raised as
      // RuntimeError with its own message; other failures are wrapped as backend errors and take
      // the blob mapping, so callers see them like a store failure.
      if (r.error().from_local_signer) {
        // The level is tested before the field is built, so nothing is formatted when warnings are
        // switched off.
        if (log::enabled(log::Level::Warn))
          log::emit(log::Level::Warn, kLogTarget, "local signer error", {log::field("error", r.error().message)});
        throw_py({ExcClass::RuntimeError, r.error().message});
      }
      throw_py(blob_error_to_pyerr(blob::BlobError::backend(r.error().message)));
    }
    return new_text(r->to_json());
  }
};

}  // namespace

// Appends to a table shared with the other add functions, and a method missing from this list is
// not exposed to Python even though its struct compiles. The closing null entry that the
// interpreter expects of a method table is not added here.
void add_blob_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<PutBlobJson>());
  t.push_back(method<StoreBlobLocalJson>());
  t.push_back(method<GetBlobJson>());
  t.push_back(method<ServeBlobToPeerJson>());
  t.push_back(method<GetBlobRange>());
  t.push_back(method<PutScopeBlob>());
  t.push_back(method<GetScopeBlob>());
  t.push_back(method<HasBlobJson>());
  t.push_back(method<ListHoldersJson>());
  t.push_back(method<ListLocalHoldersJson>());
  t.push_back(method<ListHeldByJson>());
  t.push_back(method<EvictActorJson>());
  t.push_back(method<PutBlobSigning>());
  t.push_back(method<SweepEvictionsOnce>());
  t.push_back(method<CacheUsageBytes>());
  t.push_back(method<LocalIdentityAggregate>());
}

}  // namespace orvim::py::persist_mod
