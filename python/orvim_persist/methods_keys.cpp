// Engine methods that are pure functions of their arguments: key-grant wrap
// and unwrap of a data-encryption key, the hybrid and classical key
// exchange, and the locale-manifest Merkle checks. They touch no engine
// state, so they run without the closed and fork checks and keep the
// interpreter (no blocking work).
//
// Every argument is converted to text before any is decoded, so a wrongly
// typed argument is a TypeError whatever the others hold.
//
// Argument rules (ValueError):
//   wrap rule      "{name} b64 decode: {e}"          "{name} must be 32 bytes, got {n}"
//                  (the unwraps' own order and texts: persist/trace/records_key_wrap.hpp)
//   exchange rule  "{name}: base64 decode failed: {e}" "{name}: X25519 key MUST be 32 bytes (got {n})"
// Cryptography and writer failures are RuntimeError with their labels.
#include "python/orvim_persist/engine_methods.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/kex.hpp"
#include "orvim-crypto/key_grant.hpp"
#include "orvim-verify-core/locale_merkle.hpp"
#include "orvim-verify-core/skill_import.hpp"
#include "persist/trace/records_key_wrap.hpp"

namespace orvim::py::persist_mod {
namespace {

// A 32-byte key or DEK argument; ValueError with the shared decoder's text.
SecretBytes key32(const std::string& text, const char* name) {
  // The decoder is handed the argument name so its error text can say which argument was at fault;
  // key32 adds no label of its own.
  auto d = persist::trace::decode_b64_key32(text, name);
  // This must leave the function, because the dereference below reads the result without another
  // check. The same pattern holds for each throw_py in the methods below.
  if (!d) throw_py({ExcClass::ValueError, d.error().message});
  // The result is a named local and dereferencing it gives an lvalue, so the explicit move is what
  // hands the key over instead of asking for a copy.
  return std::move(*d);
}

// The unwrap's argument faults are ValueError, its decryption refusals
// RuntimeError.
Ref unwrapped(Result<std::string, persist::trace::KeyWrapError> dek) {
  // Shared tail of both unwrap methods, so version 1 and version 2 envelopes map their failures to
  // Python exceptions in the same way.
  if (!dek) {
    // Only the Argument kind becomes ValueError. Every other kind, including one added to the enum
    // later, falls to RuntimeError unless this test is extended.
    const bool arg = dek.error().kind == persist::trace::KeyWrapError::Kind::Argument;
    throw_py({arg ? ExcClass::ValueError : ExcClass::RuntimeError, dek.error().message});
  }
  return new_text(*dek);
}

// Decodes one key-exchange value, whether it came as an argument or as a member of a handshake
// message; name is whichever label the error should carry. Pass check32 as true for X25519 keys.
// The ML-KEM values pass false, so for them only the base64 is judged here and a wrong length
// travels on to the crypto call.
Bytes kex_rule(const std::string& text, const char* name, bool check32) {
  auto d = base64_decode(text);
  if (!d) throw_py({ExcClass::ValueError, std::string(name) + ": base64 decode failed: " + d.error().message});
  // The count reported is of decoded bytes, not of characters: 40 base64 characters without
  // padding decode to 30 bytes and give "(got 30)", while a proper 32-byte key is 44 characters
  // with one pad.
  if (check32 && d->size() != 32)
    throw_py({ExcClass::ValueError,
              std::string(name) + ": X25519 key MUST be 32 bytes (got " + std::to_string(d->size()) + ")"});
  return std::move(*d);
}

std::string b64s(ByteSpan b) { return base64_encode(b); }

// The struct is never instantiated: it bundles static members that method<WrapDekV1>() picks up as
// a template argument, and the other method structs follow the same shape. To add a method, supply
// the same five members and register it in add_key_methods.
struct WrapDekV1 {
  static constexpr const char* name = "wrap_dek_for_recipient_b64";
  // CPython reads the text up to the "--" line and the blank line after it as the call signature,
  // and the rest as the help text. Keep that separator exact and the parameter names equal to
  // those in params, or introspection shows a wrong signature or none.
  static constexpr const char* doc =
      "wrap_dek_for_recipient_b64($self, recipient_x25519_pub_b64, dek_b64)\n--\n\nWrap a 32-byte DEK for an "
      "X25519 recipient; returns the KeyGrantWrap envelope as JSON.";
  // The position in this list is the index used on a in call, so reordering entries means
  // renumbering the a[...] reads as well.
  static constexpr Param params[] = {{"recipient_x25519_pub_b64", true}, {"dek_b64", true}};
  // This goes with the unnamed EngineState parameter of call. A method that starts to read the
  // state can no longer rely on false here.
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const std::string pub_text = to_text(a[0], "recipient_x25519_pub_b64");
    const std::string dek_text = to_text(a[1], "dek_b64");
    // Decoding follows parameter order, so when both values are bad the error names the recipient
    // key and the DEK is not looked at.
    const SecretBytes pub = key32(pub_text, "recipient_x25519_pub_b64");
    const SecretBytes dek = key32(dek_text, "dek_b64");
    auto w = crypto::wrap_dek_v1(pub.view(), dek.view());
    // Both inputs have passed their length checks by now, so a failure here is reported as
    // RuntimeError and not as a fault of one named argument.
    if (!w) throw_py({ExcClass::RuntimeError, "key_grant wrap: " + w.error().message()});
    json::Value o = json::Value::object();
    o.set("algorithm", json::Value::string(std::string(crypto::kKeyGrantAlgorithmV1)));
    o.set("ciphertext_b64", json::Value::string(b64s(w->ciphertext)));
    o.set("ephemeral_public_key_b64", json::Value::string(b64s(w->ephemeral_public_key)));
    o.set("nonce_b64", json::Value::string(b64s(w->nonce)));
    // The sorted writer fixes the member order by name, so the order of the set calls above does
    // not matter to the text.
    return new_text(json::to_compact_sorted_string(o));
  }
};

struct UnwrapDekV1 {
  static constexpr const char* name = "unwrap_dek_b64";
  static constexpr const char* doc =
      "unwrap_dek_b64($self, recipient_x25519_priv_b64, wrap_json)\n--\n\nUnwrap a KeyGrantWrap envelope; returns "
      "the DEK in base64.";
  static constexpr Param params[] = {{"recipient_x25519_priv_b64", true}, {"wrap_json", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    // Both conversions finish before unwrap_dek_json_v1 is entered, so the type errors still come
    // ahead of any decoding although no named locals hold the texts. Decoding, parsing and length
    // checks all happen inside that call, and unwrapped sorts its errors.
    return unwrapped(persist::trace::unwrap_dek_json_v1(to_text(a[0], "recipient_x25519_priv_b64"),
                                                        to_text(a[1], "wrap_json")));
  }
};

// Differs from WrapDekV1 by a second recipient key for ML-KEM, by the extra ML-KEM ciphertext in
// the envelope and by the name of the ephemeral key member. An envelope made here belongs with
// UnwrapDekV2.
struct WrapDekV2 {
  static constexpr const char* name = "wrap_dek_for_recipient_v2_b64";
  static constexpr const char* doc =
      "wrap_dek_for_recipient_v2_b64($self, recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, dek_b64)\n--\n\n"
      "Wrap a 32-byte DEK for an X25519 + ML-KEM-768 recipient; returns the KeyGrantWrapV2 envelope as JSON.";
  static constexpr Param params[] = {
      {"recipient_x25519_pub_b64", true}, {"recipient_ml_kem_pub_b64", true}, {"dek_b64", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const std::string pub_text = to_text(a[0], "recipient_x25519_pub_b64");
    const std::string kem_text = to_text(a[1], "recipient_ml_kem_pub_b64");
    const std::string dek_text = to_text(a[2], "dek_b64");
    const SecretBytes pub = key32(pub_text, "recipient_x25519_pub_b64");
    // key32 cannot be used for this key because it insists on 32 bytes, and ML-KEM-768 public keys
    // are far longer. Only the base64 is checked at this point: text that decodes to the wrong
    // length goes on to wrap_dek_v2, and a refusal there is a RuntimeError, not a ValueError.
    auto kem = base64_decode(kem_text);
    if (!kem) throw_py({ExcClass::ValueError, "recipient_ml_kem_pub_b64 decode: " + kem.error().message});
    // Decoded last to keep parameter order: with a bad ML-KEM key and a bad DEK, the caller hears
    // about the ML-KEM key.
    const SecretBytes dek = key32(dek_text, "dek_b64");
    auto w = crypto::wrap_dek_v2(pub.view(), *kem, dek.view());
    if (!w) throw_py({ExcClass::RuntimeError, "key_grant v2 wrap: " + w.error().message()});
    json::Value o = json::Value::object();
    o.set("algorithm", json::Value::string(std::string(crypto::kKeyGrantAlgorithmV2)));
    o.set("ciphertext_b64", json::Value::string(b64s(w->ciphertext)));
    // The member is named ephemeral_x25519_public_key_b64 here but ephemeral_public_key_b64 in the
    // version 1 envelope, although both are filled from a field called ephemeral_public_key. Do
    // not unify the names: a reader of either envelope looks for its own.
    o.set("ephemeral_x25519_public_key_b64", json::Value::string(b64s(w->ephemeral_public_key)));
    o.set("ml_kem_ciphertext_b64", json::Value::string(b64s(w->ml_kem_ciphertext)));
    o.set("nonce_b64", json::Value::string(b64s(w->nonce)));
    return new_text(json::to_compact_sorted_string(o));
  }
};

struct UnwrapDekV2 {
  static constexpr const char* name = "unwrap_dek_v2_b64";
  static constexpr const char* doc =
      "unwrap_dek_v2_b64($self, recipient_x25519_priv_b64, recipient_ml_kem_priv_b64, recipient_ml_kem_pub_b64, "
      "wrap_json)\n--\n\nUnwrap a KeyGrantWrapV2 envelope; returns the DEK in base64.";
  static constexpr Param params[] = {{"recipient_x25519_priv_b64", true},
                                     {"recipient_ml_kem_priv_b64", true},
                                     {"recipient_ml_kem_pub_b64", true},
                                     {"wrap_json", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    // All four parameters are passed as text, so the compiler will not notice two of them swapped.
    // The order is X25519 private, ML-KEM private, ML-KEM public, then the envelope.
    return unwrapped(persist::trace::unwrap_dek_json_v2(
        to_text(a[0], "recipient_x25519_priv_b64"), to_text(a[1], "recipient_ml_kem_priv_b64"),
        to_text(a[2], "recipient_ml_kem_pub_b64"), to_text(a[3], "wrap_json")));
  }
};

// Shared by both responders. A responder has no handshake member to send back, so the session key
// is the whole answer, whereas the initiators return it beside their message.
std::string session_only(const SecretBytes& key) {
  json::Value o = json::Value::object();
  o.set("session_key_b64", json::Value::string(b64s(key.view())));
  return json::to_compact_string(o);
}

// Runs the sender's half of the exchange. The returned object mixes two audiences: algorithm, the
// ephemeral key and the ML-KEM ciphertext are for the peer, who feeds them to RespondHybridKex,
// while the session key stays with the caller and must be taken out before the rest is sent.
struct InitiateHybridKex {
  static constexpr const char* name = "initiate_hybrid_kex_b64";
  static constexpr const char* doc =
      "initiate_hybrid_kex_b64($self, recipient_x25519_pub_b64, recipient_mlkem768_pub_b64)\n--\n\nStart a hybrid "
      "(X25519 + ML-KEM-768) key exchange; returns the handshake members and the initiator's session_key_b64 "
      "(keep that one secret).";
  static constexpr Param params[] = {{"recipient_x25519_pub_b64", true}, {"recipient_mlkem768_pub_b64", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const std::string pub_text = to_text(a[0], "recipient_x25519_pub_b64");
    const std::string kem_text = to_text(a[1], "recipient_mlkem768_pub_b64");
    const Bytes pub = kex_rule(pub_text, "recipient_x25519_pub_b64", true);
    // The false skips the 32-byte test, which an ML-KEM-768 key could never pass; a key of the
    // wrong length is then for initiate_hybrid_kex to refuse, as RuntimeError.
    const Bytes kem = kex_rule(kem_text, "recipient_mlkem768_pub_b64", false);
    auto r = crypto::initiate_hybrid_kex(pub, kem);
    if (!r) throw_py({ExcClass::RuntimeError, "hybrid_kex initiate failed: " + r.error().message()});
    json::Value o = json::Value::object();
    o.set("algorithm", json::Value::string(r->message.algorithm));
    o.set("x25519_ephemeral_pub_b64", json::Value::string(b64s(r->message.x25519_ephemeral_pub)));
    o.set("mlkem768_ciphertext_b64", json::Value::string(b64s(r->message.mlkem768_ciphertext)));
    o.set("session_key_b64", json::Value::string(b64s(r->session_key.view())));
    // Unlike the key-grant envelopes, this goes through the writer that does not promise sorting.
    // The members are set in an order that is not alphabetical (x25519 before mlkem768), so
    // changing the writer could change the text callers receive.
    return new_text(json::to_compact_string(o));
  }
};

// Runs the recipient's half. Faults are reported in a fixed order: the three key arguments, the
// message's JSON, its ephemeral key, its ciphertext, and only then the exchange itself. All but
// the last are ValueError.
struct RespondHybridKex {
  static constexpr const char* name = "respond_hybrid_kex_b64";
  static constexpr const char* doc =
      "respond_hybrid_kex_b64($self, recipient_x25519_priv_b64, recipient_mlkem768_priv_b64, "
      "recipient_mlkem768_pub_b64, handshake_msg_json)\n--\n\nAnswer a hybrid handshake; returns "
      "{\"session_key_b64\": ...}.";
  static constexpr Param params[] = {{"recipient_x25519_priv_b64", true},
                                     {"recipient_mlkem768_priv_b64", true},
                                     {"recipient_mlkem768_pub_b64", true},
                                     {"handshake_msg_json", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const std::string priv_text = to_text(a[0], "recipient_x25519_priv_b64");
    const std::string kem_priv_text = to_text(a[1], "recipient_mlkem768_priv_b64");
    const std::string kem_pub_text = to_text(a[2], "recipient_mlkem768_pub_b64");
    const std::string msg_text = to_text(a[3], "handshake_msg_json");
    const Bytes priv = kex_rule(priv_text, "recipient_x25519_priv_b64", true);
    const Bytes kem_priv = kex_rule(kem_priv_text, "recipient_mlkem768_priv_b64", false);
    const Bytes kem_pub = kex_rule(kem_pub_text, "recipient_mlkem768_pub_b64", false);
    // Parsing leaves the key and ciphertext as base64 text, so both still have to pass kex_rule
    // below, under their member names, before they can go into the binary message.
    auto msg = crypto::hybrid_handshake_b64_from_json(msg_text);
    if (!msg) throw_py({ExcClass::ValueError, "handshake_msg_json parse failed: " + msg.error().text()});
    crypto::HybridHandshakeMsg m;
    // The algorithm string is carried over as received and is not compared with anything in this
    // method; respond_hybrid_kex gets it as part of m.
    m.algorithm = msg->algorithm;
    const Bytes eph = kex_rule(msg->x25519_ephemeral_pub_b64, "x25519_ephemeral_pub_b64", true);
    // std::copy does not grow its destination, so the length check in the line above must stay on:
    // it is what keeps an overlong ephemeral key from writing past the field.
    std::copy(eph.begin(), eph.end(), m.x25519_ephemeral_pub.begin());
    m.mlkem768_ciphertext = kex_rule(msg->mlkem768_ciphertext_b64, "mlkem768_ciphertext_b64", false);
    auto key = crypto::respond_hybrid_kex(priv, kem_priv, kem_pub, m);
    if (!key) throw_py({ExcClass::RuntimeError, "hybrid_kex respond failed: " + key.error().message()});
    return new_text(session_only(*key));
  }
};

// The X25519-only counterpart of InitiateHybridKex: the same split between members for the peer
// and a session key to keep, without the ML-KEM ciphertext.
struct InitiateClassicalKex {
  static constexpr const char* name = "initiate_classical_kex_b64";
  static constexpr const char* doc =
      "initiate_classical_kex_b64($self, recipient_x25519_pub_b64)\n--\n\nStart a classical (X25519) key "
      "exchange; returns the handshake members and the initiator's session_key_b64.";
  static constexpr Param params[] = {{"recipient_x25519_pub_b64", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    // With a single argument there is no other value whose type must be checked first, so
    // conversion and decoding can share one expression.
    const Bytes pub = kex_rule(to_text(a[0], "recipient_x25519_pub_b64"), "recipient_x25519_pub_b64", true);
    auto r = crypto::initiate_classical_kex(pub);
    if (!r) throw_py({ExcClass::RuntimeError, "classical_kex initiate failed: " + r.error().message()});
    json::Value o = json::Value::object();
    o.set("algorithm", json::Value::string(r->message.algorithm));
    o.set("x25519_ephemeral_pub_b64", json::Value::string(b64s(r->message.x25519_ephemeral_pub)));
    o.set("session_key_b64", json::Value::string(b64s(r->session_key.view())));
    return new_text(json::to_compact_string(o));
  }
};

// Follows RespondHybridKex step for step without the ML-KEM parts, and takes its message from
// InitiateClassicalKex. Changes to error order or labels in one responder usually belong in the
// other.
struct RespondClassicalKex {
  static constexpr const char* name = "respond_classical_kex_b64";
  static constexpr const char* doc =
      "respond_classical_kex_b64($self, recipient_x25519_priv_b64, handshake_msg_json)\n--\n\nAnswer a classical "
      "handshake; returns {\"session_key_b64\": ...}.";
  static constexpr Param params[] = {{"recipient_x25519_priv_b64", true}, {"handshake_msg_json", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const std::string priv_text = to_text(a[0], "recipient_x25519_priv_b64");
    const std::string msg_text = to_text(a[1], "handshake_msg_json");
    // The private key is judged before the message is parsed, so a bad key hides a malformed
    // message until the key is corrected.
    const Bytes priv = kex_rule(priv_text, "recipient_x25519_priv_b64", true);
    auto msg = crypto::classical_handshake_b64_from_json(msg_text);
    if (!msg) throw_py({ExcClass::ValueError, "handshake_msg_json parse failed: " + msg.error().text()});
    crypto::ClassicalHandshakeMsg m;
    m.algorithm = msg->algorithm;
    const Bytes eph = kex_rule(msg->x25519_ephemeral_pub_b64, "x25519_ephemeral_pub_b64", true);
    // As in the hybrid responder, the 32-byte check just made is what bounds this copy.
    std::copy(eph.begin(), eph.end(), m.x25519_ephemeral_pub.begin());
    auto key = crypto::respond_classical_kex(priv, m);
    if (!key) throw_py({ExcClass::RuntimeError, "classical_kex respond failed: " + key.error().message()});
    return new_text(session_only(*key));
  }
};

// --- locale manifest Merkle checks ------------------------------------------------

// The leaf readers report as integrity errors; the caller gets the reader's
// own text after the label, as for the proof reader.
verify::LocaleLeaf leaf_of(const std::string& text) {
  // Used for the single-leaf arguments of LocaleLeafHashHex and VerifyLocaleInclusionJson, so both
  // give the same text for a malformed leaf. The array method has its own reader and label.
  auto l = verify::locale_leaf_from_json(text);
  if (!l) throw_py({ExcClass::ValueError, "LocaleLeaf decode: " + l.error().detail});
  return std::move(*l);
}

struct LocaleLeafHashHex {
  static constexpr const char* name = "locale_leaf_hash_hex";
  static constexpr const char* doc =
      "locale_leaf_hash_hex($self, leaf_json)\n--\n\nThe leaf hash of a LocaleLeaf, 64 lower-case hex digits.";
  static constexpr Param params[] = {{"leaf_json", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const auto leaf = leaf_of(to_text(a[0], "leaf_json"));
    // Hashing has no failure path here: once the leaf has parsed, the method returns a digest.
    return new_text(hex_encode(verify::locale_leaf_hash(leaf)));
  }
};

struct LocaleMerkleRootHex {
  static constexpr const char* name = "locale_merkle_root_hex";
  static constexpr const char* doc =
      "locale_merkle_root_hex($self, leaves_json)\n--\n\nThe Merkle root over a JSON array of LocaleLeaf objects, "
      "in array order, 64 lower-case hex digits.";
  static constexpr Param params[] = {{"leaves_json", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    // The array is read as a whole, so one malformed leaf rejects the call and no partial root is
    // computed.
    auto leaves = verify::locale_leaves_from_json(to_text(a[0], "leaves_json"));
    if (!leaves) throw_py({ExcClass::ValueError, "leaves array decode: " + leaves.error().detail});
    // The text "[]" parses without error, so it has to be stopped here. Left to
    // locale_merkle_root, any complaint would surface as RuntimeError, although the fault is in
    // the argument.
    if (leaves->empty())
      throw_py({ExcClass::ValueError, "leaves array must be non-empty (§3.2.1.2 forbids empty trees)"});
    std::vector<verify::Hash32> hashes;
    hashes.reserve(leaves->size());
    // The hashes keep the positions of the leaves and nothing sorts or removes duplicates, so
    // callers must supply the order the manifest was built with; the same leaves in another order
    // generally give another root.
    for (const auto& l : *leaves) hashes.push_back(verify::locale_leaf_hash(l));
    auto root = verify::locale_merkle_root(hashes);
    if (!root) throw_py({ExcClass::RuntimeError, "merkle_root: " + root.error().message()});
    return new_text(hex_encode(*root));
  }
};

// Ties the other two locale methods together: the leaf is read as in LocaleLeafHashHex, and the
// expected root is the kind of value LocaleMerkleRootHex returns, so that output can be passed in
// unchanged.
struct VerifyLocaleInclusionJson {
  static constexpr const char* name = "verify_locale_inclusion_json";
  static constexpr const char* doc =
      "verify_locale_inclusion_json($self, leaf_json, proof_json, expected_root_hex)\n--\n\nCheck a locale "
      "inclusion proof against the expected root; returns {\"lang_code\", \"target\", \"valid\": true} as JSON or "
      "raises.";
  static constexpr Param params[] = {{"leaf_json", true}, {"proof_json", true}, {"expected_root_hex", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const std::string leaf_text = to_text(a[0], "leaf_json");
    const std::string proof_text = to_text(a[1], "proof_json");
    const std::string root_text = to_text(a[2], "expected_root_hex");
    const auto leaf = leaf_of(leaf_text);
    auto proof = verify::locale_inclusion_proof_from_json(proof_text);
    if (!proof) throw_py({ExcClass::ValueError, "LocaleInclusionProof decode: " + proof.error().text()});
    std::string_view rt = root_text;
    // The prefix is optional, matched in lower case and removed once. "sha256:" with 64 digits is
    // 71 characters and leaves 64, which decode to 32 bytes; "SHA256:" stays in place and fails
    // the hex decode. Only the view moves, so root_text must stay alive while rt is used.
    if (rt.size() >= 7 && rt.substr(0, 7) == "sha256:") rt.remove_prefix(7);
    auto root_bytes = hex_decode(rt);
    if (!root_bytes) throw_py({ExcClass::ValueError, "expected_root_hex hex decode: " + root_bytes.error().message});
    // The number in the message counts decoded bytes, so 62 hex digits are reported as "got 31".
    if (root_bytes->size() != 32)
      throw_py({ExcClass::ValueError,
                "expected_root_hex must be 32 bytes (64 hex chars), got " + std::to_string(root_bytes->size())});
    verify::Hash32 root{};
    // The destination has a fixed size, so this copy relies on the length check above.
    std::copy(root_bytes->begin(), root_bytes->end(), root.begin());
    auto ok = verify::verify_locale_inclusion(leaf, *proof, root);
    if (!ok) throw_py({ExcClass::RuntimeError, "locale_inclusion verify failed: " + ok.error().message()});
    json::Value o = json::Value::object();
    // These two values are echoed from the caller's leaf, not from the proof, so the answer names
    // the leaf that was submitted.
    o.set("lang_code", json::Value::string(leaf.lang_code));
    o.set("target", json::Value::string(leaf.target));
    // A constant: an error from verify_locale_inclusion has already been raised, so callers must
    // handle the exception and not wait for a false value.
    o.set("valid", json::Value::boolean(true));
    return new_text(json::to_compact_sorted_string(o));
  }
};

// --- skill-import manifests ----------------------------------------------------------

Bytes decode_named(const std::string& text, const char* name) {
  // Checks the base64 only. The length is left to the caller because the manifest has no fixed
  // size and the two steward keys have different ones.
  auto d = base64_decode(text);
  if (!d) throw_py({ExcClass::ValueError, std::string(name) + " decode: " + d.error().message});
  return std::move(*d);
}

struct VerifySkillImportManifest {
  static constexpr const char* name = "verify_skill_import_manifest_b64";
  static constexpr const char* doc =
      "verify_skill_import_manifest_b64($self, manifest_bytes_b64, steward_ed25519_pub_b64, "
      "steward_ml_dsa_65_pub_b64)\n--\n\nVerify a skill-import manifest against a trusted steward key pair; "
      "returns JSON with valid, source, skill_manifest_sha256, signer_identity, import_timestamp.";
  static constexpr Param params[] = {
      {"manifest_bytes_b64", true}, {"steward_ed25519_pub_b64", true}, {"steward_ml_dsa_65_pub_b64", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState&, const Args& a) {
    const std::string m_text = to_text(a[0], "manifest_bytes_b64");
    const std::string ed_text = to_text(a[1], "steward_ed25519_pub_b64");
    const std::string pq_text = to_text(a[2], "steward_ml_dsa_65_pub_b64");
    const Bytes manifest = decode_named(m_text, "manifest_bytes_b64");
    const Bytes ed = decode_named(ed_text, "steward_ed25519_pub_b64");
    // Tested before the ML-DSA key is decoded, so faults come out in parameter order: manifest,
    // Ed25519 key, ML-DSA key.
    if (ed.size() != 32)
      throw_py({ExcClass::ValueError, "steward_ed25519_pub_b64 must be 32 bytes, got " + std::to_string(ed.size())});
    const Bytes pq = decode_named(pq_text, "steward_ml_dsa_65_pub_b64");
    // 1952 bytes is the size of an ML-DSA-65 public key, which makes 2604 base64 characters with
    // one pad. A key of another ML-DSA parameter set fails here instead of reaching the verifier.
    if (pq.size() != 1952)
      throw_py({ExcClass::ValueError,
                "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got " + std::to_string(pq.size())});
    // The decoded manifest bytes are handed over as they came, with no parsing or re-encoding in
    // between. Every manifest value in the answer is taken from the object this returns, so none
    // is reported before verification has succeeded.
    auto m = verify::verify_skill_import_manifest(manifest, ed, pq);
    if (!m) throw_py({ExcClass::RuntimeError, "skill_import verify failed: " + m.error().message()});
    // This is a separate step that can still fail after the manifest has verified; it then raises
    // RuntimeError under its own label, and no JSON is returned.
    auto kind = verify::skill_import_source_kind(*m);
    if (!kind) throw_py({ExcClass::RuntimeError, "source_type: " + kind.error().message()});
    // The last branch is a catch-all: any kind that is neither Registry nor Direct is reported as
    // "Local", so a new enum value needs its own branch here. The strings are part of the returned
    // JSON.
    const char* source = *kind == verify::SkillImportSource::Registry ? "Registry"
                         : *kind == verify::SkillImportSource::Direct ? "Direct"
                                                                       : "Local";
    json::Value o = json::Value::object();
    o.set("valid", json::Value::boolean(true));
    o.set("source", json::Value::string(source));
    o.set("skill_manifest_sha256", json::Value::string(m->skill_manifest_sha256));
    o.set("signer_identity", json::Value::string(m->signer_identity));
    o.set("import_timestamp", json::Value::string(m->import_timestamp));
    return new_text(json::to_compact_sorted_string(o));
  }
};

}  // namespace

// Appends to the table and leaves what is already in it alone. A method struct without a line here
// still compiles but is not registered. CPython stops reading a PyMethodDef array at an entry with
// a null name, and none is added here, so that terminator belongs after the last group of methods.
// Later appends can move the entries, so do not keep pointers to them while the table is still
// growing.
void add_key_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<WrapDekV1>());
  t.push_back(method<UnwrapDekV1>());
  t.push_back(method<WrapDekV2>());
  t.push_back(method<UnwrapDekV2>());
  t.push_back(method<InitiateHybridKex>());
  t.push_back(method<RespondHybridKex>());
  t.push_back(method<InitiateClassicalKex>());
  t.push_back(method<RespondClassicalKex>());
  t.push_back(method<LocaleLeafHashHex>());
  t.push_back(method<VerifyLocaleInclusionJson>());
  t.push_back(method<LocaleMerkleRootHex>());
  t.push_back(method<VerifySkillImportManifest>());
}

}  // namespace orvim::py::persist_mod
