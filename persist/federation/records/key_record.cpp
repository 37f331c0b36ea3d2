// Reader, writer and row hash of KeyRecord and SignedKeyRecord.
#include "persist/federation/records/key_record.hpp"

#include "base/record.hpp"
#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/records/common.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::json {

using persist::federation::KeyRecord;
using persist::federation::SignedKeyRecord;

// Reads and writes key records and computes their row hash. Reading goes through the RecordTraits
// tables and json::read_record, writing through the tree of to_json_value. The row hash takes a
// path of its own: compute_persist_row_hash feeds canonical text piece by piece into
// HashedJsonText, which passes it on to SHA-256. A KeyRecord member is therefore spelled out in
// three places, the table and to_json_value in declared order and the hash in sorted order. All
// three have to change together, or the hash stops matching row_hash_of(to_json_value()).
template <>
struct RecordTraits<KeyRecord> {
  static constexpr std::string_view name = "KeyRecord";
  static constexpr auto fields = std::tuple{
      field::required("key_id", &KeyRecord::key_id),
      field::required("pubkey_ed25519_base64", &KeyRecord::pubkey_ed25519_base64),
      field::optional("pubkey_ml_dsa_65_base64", &KeyRecord::pubkey_ml_dsa_65_base64),
      field::required("algorithm", &KeyRecord::algorithm),
      field::required("identity_type", &KeyRecord::identity_type),
      field::required("identity_ref", &KeyRecord::identity_ref),
      field::required("valid_from", &KeyRecord::valid_from),
      field::optional("valid_until", &KeyRecord::valid_until),
      field::required("registration_envelope", &KeyRecord::registration_envelope),
      field::required("original_content_hash", &KeyRecord::original_content_hash),
      field::required("scrub_signature_classical", &KeyRecord::scrub_signature_classical),
      field::optional("scrub_signature_pqc", &KeyRecord::scrub_signature_pqc),
      field::required("scrub_key_id", &KeyRecord::scrub_key_id),
      field::required("scrub_timestamp", &KeyRecord::scrub_timestamp),
      field::optional("pqc_completed_at", &KeyRecord::pqc_completed_at),
      field::required("persist_row_hash", &KeyRecord::persist_row_hash),
      field::defaulted("roles", &KeyRecord::roles),
      field::optional("attestation_evidence", &KeyRecord::attestation_evidence),
  };
};

template <>
struct RecordTraits<SignedKeyRecord> {
  static constexpr std::string_view name = "SignedKeyRecord";
  static constexpr auto fields = std::tuple{field::required("record", &SignedKeyRecord::record)};
};

}  // namespace orvim::json

namespace orvim::persist::federation {

Result<KeyRecord, JsonError> KeyRecord::deserialize_json_edge(std::string_view text) {
  return json::read_record<KeyRecord>(text);
}

// put_tree takes the two members that are JSON trees already. The order here shapes the written
// text only; compute_persist_row_hash has its own order.
json::Value KeyRecord::to_json_value() const {
  return ObjectWriter()
      .put("key_id", key_id)
      .put("pubkey_ed25519_base64", pubkey_ed25519_base64)
      .put("pubkey_ml_dsa_65_base64", pubkey_ml_dsa_65_base64)
      .put("algorithm", algorithm)
      .put("identity_type", identity_type)
      .put("identity_ref", identity_ref)
      .put("valid_from", valid_from)
      .put("valid_until", valid_until)
      .put_tree("registration_envelope", registration_envelope)
      .put("original_content_hash", original_content_hash)
      .put("scrub_signature_classical", scrub_signature_classical)
      .put("scrub_signature_pqc", scrub_signature_pqc)
      .put("scrub_key_id", scrub_key_id)
      .put("scrub_timestamp", scrub_timestamp)
      .put("pqc_completed_at", pqc_completed_at)
      .put("persist_row_hash", persist_row_hash)
      .put("roles", roles)
      .put_tree("attestation_evidence", attestation_evidence)
      .take();
}

std::string KeyRecord::write_json() const { return json::to_compact_string(to_json_value()); }

namespace {

// The canonical text fed to SHA-256 as it is written: short pieces gather
// in a small buffer, and a long text that needs no escape (the key and
// signature texts, ~7 KB of a key row) goes to the hash from where it lies
// instead of being copied into the text first.
class HashedJsonText {
 public:
  // A starting size, not a limit: a large registration_envelope makes the string grow.
  HashedJsonText() { pending_.reserve(1024); }
  // The reference stays good across flush(), which clears the string but does not replace it.
  std::string& buffer() { return pending_; }
  void text(std::string_view value) {
    // The length is tested first, so short values are not scanned here. The plain run must cover
    // the whole value because the direct path hashes the bytes unescaped: a value of 300 bytes
    // with a quote in the middle has a shorter run and takes the escaping path below. A plain
    // value of 256 bytes goes direct, one of 255 is buffered.
    if (value.size() >= kDirect && canonical_json_plain_run(value) == value.size()) {
      pending_ += '"';
      // All pending text, the opening quote included, must reach the hash before the value's own
      // bytes, or the value would be hashed ahead of what precedes it. The closing quote can wait
      // for the next flush.
      flush();
      hash_.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
      pending_ += '"';
      return;
    }
    write_canonical_json_string(pending_, value);
  }
  // Takes in the pending tail first; text appended after this call is not part of the returned
  // digest.
  crypto::Sha256Digest finish() {
    flush();
    return hash_.finish();
  }

 private:
  static constexpr std::size_t kDirect = 256;
  void flush() {
    if (pending_.empty()) return;
    hash_.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()));
    // Without clearing, the next flush would hash the same bytes again.
    pending_.clear();
  }
  crypto::Sha256 hash_;
  std::string pending_;
};

}  // namespace

// The hash of the canonical text of to_json_value() less persist_row_hash,
// written straight from the fields in the canonical (sorted) member order
// rather than through a tree: a key row carries ~10 KB of key and signature
// texts, which the tree would copy twice. row_hash_of(to_json_value()) gives
// the same hash (a test compares them).
std::string KeyRecord::compute_persist_row_hash() const {
  HashedJsonText hashed;
  // This is the pending buffer of `hashed` itself, so pieces appended to out and values given to
  // hashed.text() form one stream in call order.
  std::string& out = hashed.buffer();
  bool first = true;
  // The separator goes before a member, never after it, so an omitted optional leaves no stray
  // comma: `{"algorithm":` comes first, then `,"identity_ref":`. Names are added unescaped and
  // must need no escape.
  auto key = [&](std::string_view name) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += name;
    out += "\":";
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    hashed.text(value);
  };
  auto opt_text = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  };
  // Taking an optional lets required times use it too: valid_from converts to a filled optional
  // and is always written.
  auto time = [&](std::string_view name, const std::optional<UtcTime>& value) {
    if (value) text(name, time_text(*value));
  };
  // From here on the calls follow the sorted names, so a new member goes in at its sorted place,
  // not at the end. persist_row_hash would stand between original_content_hash and
  // pqc_completed_at; it is skipped because it stores this very hash.
  text("algorithm", algorithm);
  // Tested before key(), so that absent evidence leaves neither name nor value.
  if (attestation_evidence) {
    key("attestation_evidence");
    write_canonical_json_value(out, *attestation_evidence);
  }
  text("identity_ref", identity_ref);
  text("identity_type", identity_type);
  text("key_id", key_id);
  text("original_content_hash", original_content_hash);
  time("pqc_completed_at", pqc_completed_at);
  text("pubkey_ed25519_base64", pubkey_ed25519_base64);
  opt_text("pubkey_ml_dsa_65_base64", pubkey_ml_dsa_65_base64);
  key("registration_envelope");
  write_canonical_json_value(out, registration_envelope);
  // Written even when empty, as in to_json_value. Roles a and b give `"roles":["a","b"]`, in the
  // order held and not sorted.
  key("roles");
  out += '[';
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out += ',';
    write_canonical_json_string(out, roles[i]);
  }
  out += ']';
  text("scrub_key_id", scrub_key_id);
  text("scrub_signature_classical", scrub_signature_classical);
  opt_text("scrub_signature_pqc", scrub_signature_pqc);
  time("scrub_timestamp", scrub_timestamp);
  time("valid_from", valid_from);
  time("valid_until", valid_until);
  out += '}';
  // finish() also hashes the closing brace, still pending here. The 32 bytes of the digest become
  // 64 hex digits.
  return hex_encode(hashed.finish());
}

Result<SignedKeyRecord, JsonError> SignedKeyRecord::deserialize_json_edge(std::string_view text) {
  return json::read_record<SignedKeyRecord>(text);
}

json::Value SignedKeyRecord::to_json_value() const { return ObjectWriter().put("record", record.to_json_value()).take(); }

std::string SignedKeyRecord::write_json() const { return json::to_compact_string(to_json_value()); }

}  // namespace orvim::persist::federation
