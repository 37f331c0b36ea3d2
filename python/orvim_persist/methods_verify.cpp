// Engine methods: canonical forms and digests, hybrid verification (direct,
// through the directory, and of signed directory records).
//
// Verification refusals reach Python as ValueError carrying only the stable
// token ("verify_hybrid_crypto", ...); the detail (which field, lengths,
// lookup failure) goes to the WARN event's `error` field.
#include "python/orvim_persist/engine_methods.hpp"


#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/args/verify_policy.hpp"
#include "persist/federation/key_verify.hpp"
#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace v = orvim::persist::verify;
namespace fed = orvim::persist::federation;

// Turns a decode failure into a thrown ValueError, so the three envelope methods that call this
// carry on with a parsed value and need no error branch of their own. The parser's own text
// follows the fixed prefix.
json::Value parse_envelope(std::string_view text) {
  auto r = json::parse(text);
  if (!r) throw_py({ExcClass::ValueError, "envelope JSON decode: " + r.error().text()});
  // Moves the parsed tree out of the local result rather than copying it, since a large envelope
  // would otherwise be duplicated on return.
  return std::move(*r);
}

// --- canonical forms ----------------------------------------------------------

struct CanonicalizeEnvelope {
  static constexpr const char* name = "canonicalize_envelope";
  // CPython reads the part of a docstring up to the "--" line as the text signature that help()
  // and inspect show. It is plain text here, so a change to params, to their order or to a default
  // has to be made in this string as well.
  static constexpr const char* doc =
      "canonicalize_envelope($self, envelope_json)\n--\n\nThe RFC 8785 (JCS) canonical bytes of a JSON value.";
  static constexpr Param params[] = {{"envelope_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The view owns no storage, which suits a method that parses it at once and has no without_gil
    // block. The methods below that do release the interpreter take owned strings instead.
    const std::string_view text = text_view(a[0], "envelope_json");
    check_open(s);
    json::Value env = parse_envelope(text);
    auto r = persist::Rfc8785Canonicalizer().canonicalize_value(env);
    // The text has already parsed as JSON here, so a canonicalization failure is raised as
    // RuntimeError, while bad input text was refused above as ValueError.
    if (!r) throw_py({ExcClass::RuntimeError, "canonicalize: " + r.error().message()});
    return new_bytes(*r);
  }
};

// Gives different bytes from canonicalize_envelope for the same signed envelope, because that one
// keeps every member. For {"a":1,"signature":"x"} the signature member is left out here and kept
// there, so a signature made over one form does not verify over the other.
struct CanonicalizeEnvelopeForSigning {
  static constexpr const char* name = "canonicalize_envelope_for_signing";
  static constexpr const char* doc =
      "canonicalize_envelope_for_signing($self, envelope_json)\n--\n\nThe persistence canonical bytes of an "
      "envelope without its top-level signature and signature_pqc members: the bytes envelopes are signed over.";
  static constexpr Param params[] = {{"envelope_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "envelope_json");
    check_open(s);
    json::Value env = parse_envelope(text);
    auto r = persist::canonicalize_envelope_for_signing(env);
    if (!r) throw_py({ExcClass::RuntimeError, "canonicalize: " + r.error().message()});
    return new_bytes(*r);
  }
};

// Success is None and a refusal is an exception, so there is no result for the host to test.
// Unlike the verification methods, the ValueError here carries both the code and the message.
struct ValidateEnvelopeCanonicalForm {
  static constexpr const char* name = "validate_envelope_canonical_form";
  static constexpr const char* doc =
      "validate_envelope_canonical_form($self, envelope_json, now_iso=None)\n--\n\nCheck the timestamps and hex "
      "fields of an envelope for their canonical shape and that signed_at is not in the future.";
  static constexpr Param params[] = {{"envelope_json", true}, {"now_iso", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "envelope_json");
    auto now_iso = to_opt_text(a[1], "now_iso");
    check_open(s);
    // The envelope is parsed before now_iso, so when both are malformed the host hears about the
    // envelope.
    json::Value env = parse_envelope(text);
    // The system clock is the default reference time. A now_iso argument replaces it entirely,
    // which lets a caller judge an envelope as of a chosen moment: with 2030-01-01T00:00:00Z, a
    // signed_at in 2029 is not in the future whatever the clock says.
    UtcTime now = utc_now();
    if (now_iso) {
      auto t = parse_rfc3339(*now_iso);
      if (!t) throw_py({ExcClass::ValueError, "validate_envelope_canonical_form now_iso parse: " + t.error().message});
      now = *t;
    }
    auto r = persist::validate_canonical_value(env, now, persist::MemberRules::envelope);
    // Joined as "code: message", so a host that wants the code alone has to take the text before
    // the first colon and space.
    if (!r) throw_py({ExcClass::ValueError, std::string(r.error().code()) + ": " + r.error().message()});
    return none();
  }
};

// Nothing is parsed or canonicalized, so two JSON texts that differ only in white space have
// different digests. The result is 32 raw bytes; it has to be hex-encoded in lower case before it
// can be compared with a record's original_content_hash.
struct BodySha256 {
  static constexpr const char* name = "body_sha256";
  static constexpr const char* doc =
      "body_sha256($self, body_bytes)\n--\n\nThe 32-byte SHA-256 of the bytes exactly as given.";
  static constexpr Param params[] = {{"body_bytes", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string body = to_bytes(a[0], "body_bytes");
    check_open(s);
    const auto d = crypto::sha256(as_bytes(body));
    return new_bytes(std::span<const std::uint8_t>(d.data(), d.size()));
  }
};

// --- hybrid verification --------------------------------------------------------

// The policy arguments; their refusals are ValueError with the parser's text.
v::HybridPolicy parse_verify_policy(const std::string& word, std::optional<double> window) {
  // The word and the window go to one parser together, so whether a window suits the chosen policy
  // is decided there and not in the methods that call this.
  auto p = persist::args::parse_verify_policy(word, window);
  if (!p) throw_py({ExcClass::ValueError, std::move(p.error())});
  return *p;
}

// A row age that no duration can hold (negative, NaN, 2^64 s or more) is
// passed on as no age at all.
std::optional<v::Duration> row_age_of(std::optional<double> secs) {
  if (!secs) return std::nullopt;
  return persist::args::seconds_to_duration(*secs);
}

// Both keys are present whatever the outcome, so the host can read row_age_seconds without testing
// for it first.
Ref outcome_dict(const v::HybridOutcome& o) {
  Ref d = new_dict();
  dict_set(d.get(), "outcome", new_text(o.name()));
  // An age is reported only for the pending outcome, and only if the verifier returned one. With
  // any other outcome the host sees None, even if it passed row_age_seconds itself.
  if (o.kind == v::HybridOutcomeKind::Ed25519HybridPending && o.row_age) {
    // Whole seconds and nanoseconds are joined into one float: 90 s and 500000000 ns give 90.5. A
    // double has about 15 to 17 significant digits, so the finest nanoseconds are lost once the
    // age is large.
    dict_set(d.get(), "row_age_seconds",
             new_float(static_cast<double>(o.row_age->seconds) + static_cast<double>(o.row_age->nanos) / 1e9));
  } else {
    dict_set(d.get(), "row_age_seconds", none());
  }
  return d;
}

// The directory form: the directory's own check (unknown, revoked or expired
// keys verify nothing; a completed key is never downgraded to Ed25519),
// reported in this module's refusal shape. The unknown-key and lookup
// failures are crypto refusals with their own text.
Result<v::HybridOutcome, v::HybridVerifyError> verify_via_directory(
    const std::shared_ptr<fed::FederationDirectory>& dir, ByteSpan message, const std::string& key_id,
    const std::string& ed_sig, const std::optional<std::string>& pq_sig, const v::HybridPolicy& policy,
    std::optional<v::Duration> age) {
  // An absent signature stays nullopt and does not become an empty string, so the check below can
  // tell "none given" from "given but empty". The view borrows from pq_sig, which the caller keeps
  // alive for the whole call.
  std::optional<std::string_view> pq_sig_v;
  if (pq_sig) pq_sig_v = *pq_sig;
  // The key id comes before the message here, the reverse of this function's own parameter order.
  auto r = fed::verify_hybrid_via_directory(*dir, key_id, message, ed_sig, pq_sig_v, policy, age);
  if (r) return *r;
  const fed::KeyVerifyError& e = r.error();
  // Folds the directory's error kinds into HybridVerifyError, so that via_directory_result has one
  // shape to report. A kind with no case of its own would drop through to the final return and be
  // treated like Hybrid.
  switch (e.kind) {
    case fed::KeyVerifyErrorKind::UnknownKey:
      // This exact text is matched later by via_directory_result, which turns it into a token of
      // its own. Changing it here alone would make an unknown key reach the host as the general
      // crypto token.
      return unexpected(v::HybridVerifyError{v::HybridVerifyErrorKind::Crypto, "verify_unknown_key"});
    case fed::KeyVerifyErrorKind::Directory:
      return unexpected(v::HybridVerifyError{v::HybridVerifyErrorKind::Crypto, "federation directory lookup: " + e.message});
    case fed::KeyVerifyErrorKind::KeyRevoked:
    case fed::KeyVerifyErrorKind::KeyExpired:
      // Revoked and expired keys share the crypto code, so the host cannot tell them apart by the
      // token; the message that does so goes to the log.
      return unexpected(v::HybridVerifyError{v::HybridVerifyErrorKind::Crypto, e.message});
    case fed::KeyVerifyErrorKind::Hybrid: break;
  }
  // A failure of the signature check itself keeps its specific kind when the directory passed one
  // on, and counts as Crypto when it did not.
  return unexpected(v::HybridVerifyError{e.hybrid.value_or(v::HybridVerifyErrorKind::Crypto), e.message});
}

std::string display_of(const v::HybridVerifyError& e) { return e.message; }

// Last step of each method that verifies through the directory. It builds Python objects and
// raises Python exceptions, so it has to run after without_gil has returned, with the interpreter
// held again.
Ref via_directory_result(const Result<v::HybridOutcome, v::HybridVerifyError>& r) {
  if (r) return outcome_dict(*r);
  const std::string display = display_of(r.error());
  // Logged before the throw, because the exception carries only a token and this event is where
  // the full text is kept.
  log::emit(log::Level::Warn, kLogTarget, "verify_hybrid_via_directory rejected",
            {log::field("error", display), log::field("kind", r.error().code())});
  // An unknown key travels as a Crypto error, so its code alone would hide it; the text is
  // searched to give it a token of its own. Traced through: UnknownKey becomes {Crypto,
  // "verify_unknown_key"}, the event logs the Crypto code as kind, and the host gets
  // ValueError("verify_unknown_key"). An expired key takes the line after this and raises the
  // Crypto code.
  if (display.find("verify_unknown_key") != std::string::npos)
    throw_py({ExcClass::ValueError, "verify_unknown_key"});
  throw_py({ExcClass::ValueError, std::string(r.error().code())});
}

// The keys and the row age both come from the caller, and the directory is not consulted.
// Verification by key id is the job of verify_hybrid_via_directory.
struct VerifyHybrid {
  static constexpr const char* name = "verify_hybrid";
  static constexpr const char* doc =
      "verify_hybrid($self, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, ed25519_pubkey_b64, "
      "ml_dsa_65_pubkey_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)\n--\n\n"
      "Verify a hybrid signature with the given keys. policy is strict, ed25519_fallback or soft_freshness; "
      "returns {'outcome': ..., 'row_age_seconds': ...}, raises ValueError with the refusal token.";
  // The position in this list is the index used on a[] in call, so the two have to change
  // together. The flag says whether the argument must be passed, not whether it may be None: both
  // ml_dsa_65 arguments are required, yet are read as optional text.
  static constexpr Param params[] = {{"canonical_bytes", true},
                                     {"ed25519_sig_b64", true},
                                     {"ml_dsa_65_sig_b64", true},
                                     {"ed25519_pubkey_b64", true},
                                     {"ml_dsa_65_pubkey_b64", true},
                                     {"policy", true},
                                     {"soft_freshness_window_seconds", false},
                                     {"row_age_seconds", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string msg = to_bytes(a[0], "canonical_bytes");
    std::string ed_sig = to_text(a[1], "ed25519_sig_b64");
    auto pq_sig = to_opt_text(a[2], "ml_dsa_65_sig_b64");
    std::string ed_key = to_text(a[3], "ed25519_pubkey_b64");
    auto pq_key = to_opt_text(a[4], "ml_dsa_65_pubkey_b64");
    std::string policy_word = to_text(a[5], "policy");
    auto window = to_opt_f64(a[6], "soft_freshness_window_seconds");
    auto age = to_opt_f64(a[7], "row_age_seconds");
    check_open(s);
    const v::HybridPolicy policy = parse_verify_policy(policy_word, window);
    // These views point into pq_sig and pq_key, so those strings have to stay alive and unchanged
    // until verify_hybrid returns. None from the host remains nullopt.
    std::optional<std::string_view> pq_sig_v, pq_key_v;
    if (pq_sig) pq_sig_v = *pq_sig;
    if (pq_key) pq_key_v = *pq_key;
    // Runs with the interpreter held, unlike the directory methods, which release it around their
    // lookup.
    auto r = v::verify_hybrid(as_bytes(msg), ed_sig, pq_sig_v, ed_key, pq_key_v, policy, row_age_of(age));
    if (r) return outcome_dict(*r);
    log::emit(log::Level::Warn, kLogTarget, "verify_hybrid rejected",
              {log::field("error", display_of(r.error())), log::field("kind", r.error().code())});
    throw_py({ExcClass::ValueError, std::string(r.error().code())});
  }
};

// Takes a key id where verify_hybrid takes two public keys, and shares its refusal handling with
// the signed-record methods, so an unknown key has its own token here.
struct VerifyHybridViaDirectory {
  static constexpr const char* name = "verify_hybrid_via_directory";
  static constexpr const char* doc =
      "verify_hybrid_via_directory($self, canonical_bytes, signature_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, "
      "policy, soft_freshness_window_seconds=None, row_age_seconds=None)\n--\n\n"
      "Verify a hybrid signature against the keys the federation directory holds for signature_key_id.";
  static constexpr Param params[] = {{"canonical_bytes", true}, {"signature_key_id", true},
                                     {"ed25519_sig_b64", true}, {"ml_dsa_65_sig_b64", true},
                                     {"policy", true},          {"soft_freshness_window_seconds", false},
                                     {"row_age_seconds", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The arguments are copied into C++ strings while the interpreter is held, because the lambda
    // below reads them after it is released and must not touch Python objects then.
    std::string msg = to_bytes(a[0], "canonical_bytes");
    std::string key_id = to_text(a[1], "signature_key_id");
    std::string ed_sig = to_text(a[2], "ed25519_sig_b64");
    auto pq_sig = to_opt_text(a[3], "ml_dsa_65_sig_b64");
    std::string policy_word = to_text(a[4], "policy");
    auto window = to_opt_f64(a[5], "soft_freshness_window_seconds");
    auto age = to_opt_f64(a[6], "row_age_seconds");
    check_open(s);
    const v::HybridPolicy policy = parse_verify_policy(policy_word, window);
    // Taken before the interpreter is released and kept in this frame, so the lookup works on a
    // reference of its own and does not reach into the engine state while other Python threads may
    // run.
    auto dir = directory_of(s);
    // The captures are by reference, which holds because without_gil hands back the result before
    // this frame ends. Refusals come back as a value in r and become Python exceptions only on the
    // next line.
    auto r = without_gil(
        [&] { return verify_via_directory(dir, as_bytes(msg), key_id, ed_sig, pq_sig, policy, row_age_of(age)); });
    return via_directory_result(r);
  }
};

// The three signed-record forms check a record the way the directory admits
// it: the envelope's RFC 8785 bytes must hash (SHA-256, lower-case hex,
// compared exactly) to the record's `original_content_hash`, and the scrub
// signatures must verify against the keys of `scrub_key_id`. Key records and
// revocations are signed over the 32 digest bytes; attestations over the
// RFC 8785 bytes themselves (the digest only names them). A record the
// directory would admit therefore verifies here, and one whose envelope was
// altered after signing is refused before any key is consulted.

enum class SignedOver : std::uint8_t { ContentHash, CanonicalBytes };

// A view of one decoded record that owns nothing. Every member is a reference, so the record has
// to outlive it and must not be moved or modified while it is in use.
struct SignedParts {
  const json::Value& envelope;
  const std::string& original_content_hash;
  // Filled from scrub_key_id: the key that signed the record, which for a key record need not be
  // the key the record describes.
  const std::string& key_id;
  const std::string& classical;
  const std::optional<std::string>& pqc;
};

Result<v::HybridOutcome, v::HybridVerifyError> verify_signed_parts(
    const std::shared_ptr<fed::FederationDirectory>& dir, const SignedParts& p, SignedOver over,
    const v::HybridPolicy& policy, std::optional<v::Duration> age) {
  // The bytes are rebuilt from the parsed envelope, so white space and member order in the text
  // the host passed do not affect the digest.
  auto jcs = crypto::to_jcs_bytes(p.envelope);
  if (!jcs) {
    return unexpected(v::HybridVerifyError{v::HybridVerifyErrorKind::Crypto,
                                           "crypto: envelope canonicalize: jcs (rfc 8785): " + jcs.error().message()});
  }
  const auto digest = crypto::sha256(as_bytes(*jcs));
  const std::string digest_hex = hex_encode(ByteSpan(digest.data(), digest.size()));
  // Both sides are compared as text, so a declared hash in upper-case hex is refused even if it
  // names the same digest. The refusal text holds both values for the log; the host gets the
  // crypto token only.
  if (digest_hex != p.original_content_hash) {
    return unexpected(v::HybridVerifyError{v::HybridVerifyErrorKind::Crypto,
                                           "crypto: original_content_hash mismatch: envelope canonicalizes to " +
                                               digest_hex + ", record declares " + p.original_content_hash});
  }
  // For ContentHash the message is the 32 raw digest bytes, not the 64 hex characters compared
  // above. Either span points into a local of this function, digest or jcs, and both live until
  // the check below has returned.
  const ByteSpan message =
      over == SignedOver::ContentHash ? ByteSpan(digest.data(), digest.size()) : as_bytes(*jcs);
  return verify_via_directory(dir, message, p.key_id, p.classical, p.pqc, policy, age);
}

// Common body of the three signed-record methods. Decoded supplies the JSON decoder, project picks
// the signed fields out of the decoded record, json_param names the argument and label opens the
// decode error. The arguments are read by fixed position, 0 to 3, so each params list that leads
// here has to keep the order record, policy, window, age.
template <class Decoded, class Project>
Ref verify_signed(EngineState& s, const Args& a, const char* json_param, const char* label, SignedOver over,
                  Project project) {
  std::string text = to_text(a[0], json_param);
  std::string policy_word = to_text(a[1], "policy");
  auto window = to_opt_f64(a[2], "soft_freshness_window_seconds");
  auto age = to_opt_f64(a[3], "row_age_seconds");
  check_open(s);
  // The record is decoded before the policy is parsed, so a call with both wrong reports the
  // record.
  auto rec = Decoded::deserialize_json_edge(text);
  if (!rec) throw_py({ExcClass::ValueError, std::string(label) + " JSON decode: " + rec.error().text()});
  // The parts refer into *rec, so rec has to stay in place until the verification below is done.
  const SignedParts parts = project(*rec);
  const v::HybridPolicy policy = parse_verify_policy(policy_word, window);
  auto dir = directory_of(s);
  // Canonicalizing, hashing and the directory lookup all run with the interpreter released; they
  // work on C++ values only.
  auto r = without_gil([&] { return verify_signed_parts(dir, parts, over, policy, row_age_of(age)); });
  return via_directory_result(r);
}

// Works for any record type with these four field names. The envelope is passed separately because
// its member is named differently in each record type. The result refers to r and env themselves,
// so neither may be a temporary.
template <class Inner>
SignedParts parts_of(const Inner& r, const json::Value& env) {
  return SignedParts{env, r.original_content_hash, r.scrub_key_id, r.scrub_signature_classical,
                     r.scrub_signature_pqc};
}

struct VerifySignedKeyRecord {
  static constexpr const char* name = "verify_signed_key_record";
  static constexpr const char* doc =
      "verify_signed_key_record($self, signed_key_record_json, policy, soft_freshness_window_seconds=None, "
      "row_age_seconds=None)\n--\n\nVerify a peer's signed key record against its scrub signer's directory keys.";
  static constexpr Param params[] = {{"signed_key_record_json", true},
                                     {"policy", true},
                                     {"soft_freshness_window_seconds", false},
                                     {"row_age_seconds", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // ContentHash has to match how key records are signed: with CanonicalBytes the message would
    // be the whole envelope text and a genuine signature would fail. The lambda takes the record
    // by reference, so the parts point into the caller's record and not into a copy that dies with
    // the lambda.
    return verify_signed<fed::SignedKeyRecord>(s, a, "signed_key_record_json", "SignedKeyRecord",
                                               SignedOver::ContentHash, [](const fed::SignedKeyRecord& r) {
                                                 return parts_of(r.record, r.record.registration_envelope);
                                               });
  }
};

struct VerifySignedAttestation {
  static constexpr const char* name = "verify_signed_attestation";
  static constexpr const char* doc =
      "verify_signed_attestation($self, signed_attestation_json, policy, soft_freshness_window_seconds=None, "
      "row_age_seconds=None)\n--\n\nVerify a peer's signed attestation against its scrub signer's directory keys.";
  static constexpr Param params[] = {{"signed_attestation_json", true},
                                     {"policy", true},
                                     {"soft_freshness_window_seconds", false},
                                     {"row_age_seconds", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The one record type of the three checked over the canonical bytes. The hash comparison in
    // verify_signed_parts still comes first, so an attestation with a wrong original_content_hash
    // is refused even if its signature fits the envelope.
    return verify_signed<fed::SignedAttestation>(s, a, "signed_attestation_json", "SignedAttestation",
                                                 SignedOver::CanonicalBytes, [](const fed::SignedAttestation& r) {
                                                   return parts_of(r.attestation, r.attestation.attestation_envelope);
                                                 });
  }
};

struct VerifySignedRevocation {
  static constexpr const char* name = "verify_signed_revocation";
  static constexpr const char* doc =
      "verify_signed_revocation($self, signed_revocation_json, policy, soft_freshness_window_seconds=None, "
      "row_age_seconds=None)\n--\n\nVerify a peer's signed revocation against its scrub signer's directory keys.";
  static constexpr Param params[] = {{"signed_revocation_json", true},
                                     {"policy", true},
                                     {"soft_freshness_window_seconds", false},
                                     {"row_age_seconds", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // Signed over the digest like a key record, so the message stays 32 bytes however large the
    // revocation envelope is.
    return verify_signed<fed::SignedRevocation>(s, a, "signed_revocation_json", "SignedRevocation",
                                                SignedOver::ContentHash, [](const fed::SignedRevocation& r) {
                                                  return parts_of(r.revocation, r.revocation.revocation_envelope);
                                                });
  }
};

}  // namespace

// Appends to the caller's table and leaves what is already in it. A method struct in this file is
// exposed only by being pushed here or in add_verify_methods. Neither function adds the all-null
// entry that ends a CPython method table, so that entry has to come after these calls.
void add_canonical_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<CanonicalizeEnvelope>());
  t.push_back(method<ValidateEnvelopeCanonicalForm>());
  t.push_back(method<CanonicalizeEnvelopeForSigning>());
  t.push_back(method<BodySha256>());
}

// The first two methods take a signature and message from the caller; the other three take a whole
// signed record and work out the message themselves.
void add_verify_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<VerifyHybrid>());
  t.push_back(method<VerifyHybridViaDirectory>());
  t.push_back(method<VerifySignedKeyRecord>());
  t.push_back(method<VerifySignedAttestation>());
  t.push_back(method<VerifySignedRevocation>());
}

}  // namespace orvim::py::persist_mod
