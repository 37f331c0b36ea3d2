/*
 * Checks a signed skill import manifest and returns it only if its fields are well formed and both
 * steward signatures hold. The bytes are parsed, the fields are checked one by one, a line-based
 * preimage is built from them, and the two signatures are verified over it. The field checks have
 * to come before the preimage, because they are what keeps one value from spilling into another
 * line. Every failure in the main entry point is returned as an integrity error, and the first one
 * found ends the work.
 */
#include "orvim-verify-core/skill_import.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/key_table.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-verify-core/text_util.hpp"

namespace orvim::verify {

namespace {

VerifyCoreError integrity(std::string d) { return VerifyCoreError::integrity(std::move(d)); }

constexpr std::string_view kHexField = "skill_manifest_sha256";

// Only one spelling of a digest is accepted, since the text itself goes into the signed preimage
// and uppercase digits would give different bytes for the same hash.
Result<void, VerifyCoreError> check_canonical_hex(std::string_view value) {
  if (value.size() != 64) {
    return unexpected(integrity(fmt::format("{}: §0.6 violation — expected 64 hex chars, got {} ({})", kHexField,
                                            value.size(), utf8_excerpt(value, 16))));
  }
  // Reached only by a 64-character value that starts with the prefix. The usual case, a prefix
  // before 64 digits, is 66 characters long and has already failed the length test. The digit loop
  // would also refuse the 'x'; this test gives a clearer message.
  if (value.starts_with("0x") || value.starts_with("0X"))
    return unexpected(integrity(fmt::format("{}: §0.6 violation — `0x` prefix not allowed in canonical hex", kHexField)));
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return unexpected(integrity(
          fmt::format("{}: §0.6 violation — non-lowercase-hex char in {}", kHexField, utf8_excerpt(value, 16))));
    }
  }
  return {};
}

// The preimage puts one field on each line, so a source holding a line feed could imitate the line
// of another field, and two different manifests could give the same signed bytes.
Result<void, VerifyCoreError> check_no_line_feed(std::string_view field, std::string_view value) {
  if (value.find('\n') == std::string_view::npos) return {};
  return unexpected(integrity(fmt::format("SkillImportManifest {} must not contain a line feed", field)));
}

// Appends `s` as a JSON string: '"' and '\\' escaped, \b \t \n \f \r, other
// controls as \u00xx, everything else as its UTF-8 bytes.
void append_json_string(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char ch : s) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
    // negative, hence below 0x20, and escape them as controls.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u00{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// The prefix match is case-sensitive, and the text after the colon is not examined.
// verify_skill_import_manifest uses this only as a test and drops the kind.
Result<SkillImportSource, VerifyCoreError> skill_import_source_kind(const SkillImportManifest& m) {
  if (m.source.starts_with("registry:")) return SkillImportSource::Registry;
  if (m.source.starts_with("direct:")) return SkillImportSource::Direct;
  if (m.source.starts_with("local:")) return SkillImportSource::Local;
  return unexpected(integrity(fmt::format("SkillImportManifest source prefix not in {{registry:,direct:,local:}}: {}",
                                          utf8_excerpt(m.source, 32))));
}

// Accepts one form, as in 2024-01-31T08:05:09.120Z. Like the digest, the timestamp is signed as
// text, so a variant with fewer fraction digits would change the preimage.
Result<void, VerifyCoreError> check_canonical_timestamp(std::string_view field, std::string_view value) {
  // Must come first: the fixed positions read below, up to 23, are in bounds only for a value of
  // this length.
  if (value.size() != 24) {
    return unexpected(integrity(fmt::format("{}: §0.5 violation — expected 24-char canonical form, got {} ({})", field,
                                            value.size(), utf8_excerpt(value, 24))));
  }
  struct Sep {
    std::size_t pos;
    char byte;
    std::string_view label;
  };
  static constexpr Sep kSeps[] = {
      {4, '-', "`-`"},  {7, '-', "`-`"},  {10, 'T', "`T`"},
      {13, ':', "`:`"}, {16, ':', "`:`"}, {19, '.', "`.` (millisecond separator)"},
      {23, 'Z', "`Z` (UTC suffix)"},
  };
  for (const auto& s : kSeps) {
    if (value[s.pos] != s.byte) {
      return unexpected(integrity(fmt::format("{}: §0.5 violation — expected {} at position {}, got {}", field, s.label,
                                              s.pos, char_literal(static_cast<unsigned char>(value[s.pos])))));
    }
  }
  // These 17 positions and the 7 separators together cover all 24 characters, so nothing in the
  // value goes unchecked.
  static constexpr std::size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
  for (std::size_t p : kDigits) {
    if (value[p] < '0' || value[p] > '9') {
      return unexpected(integrity(fmt::format("{}: §0.5 violation — non-digit at position {} ({})", field, p,
                                              char_literal(static_cast<unsigned char>(value[p])))));
    }
  }
  return {};
}

// Makes the signed text independent of the order in which capabilities are listed: "net", "fs"
// gives ["fs","net"]. Sorting compares bytes, not locale order, and duplicates are kept. Escaping
// turns a line feed inside a name into \n, so the declaration stays on one line of the preimage.
std::string canonical_capability_declaration(std::span<const std::string> capabilities) {
  std::vector<std::string> sorted(capabilities.begin(), capabilities.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(sorted[i], out);
  }
  out.push_back(']');
  return out;
}

// The signer must produce exactly these bytes, so the labels, their order and the line feeds are
// part of the format. The valid_until line is written even when the field is absent, and unlike
// the others it has no closing line feed.
Bytes skill_import_preimage(const SkillImportManifest& m) {
  std::string s = "orvim.skill_import.v1\n";
  s += "source=" + m.source + "\n";
  s += "skill_manifest_sha256=" + m.skill_manifest_sha256 + "\n";
  s += "signer_identity=" + m.signer_identity + "\n";
  s += "import_timestamp=" + m.import_timestamp + "\n";
  s += "capability_declaration=" + canonical_capability_declaration(m.capability_declaration) + "\n";
  s += "valid_until=" + m.valid_until.value_or("");
  return to_bytes(s);
}

// An error means that a signature could not be decoded or the check could not run; false means
// that a check ran and the signature did not match. Both must hold for true, and a failed Ed25519
// check returns before the second signature is even decoded.
Result<bool, VerifyCoreError> verify_manifest_signature(ByteSpan preimage, const ManifestSignature& sig,
                                                        const StewardKeys& keys) {
  auto classical = base64_decode(sig.classical);
  if (!classical) return unexpected(integrity("Invalid classical signature base64: " + classical.error().message));
  auto ed = crypto::verify_ed25519(keys.ed25519_public_key, preimage, *classical);
  if (!ed) return unexpected(integrity("Ed25519 verification error: " + ed.error().message()));
  if (!*ed) return false;
  auto pqc = base64_decode(sig.pqc);
  if (!pqc) return unexpected(integrity("Invalid PQC signature base64: " + pqc.error().message));
  // The second signature covers the preimage followed by the decoded bytes of the first, not its
  // base64 text. This binds the two, so a different Ed25519 signature cannot be paired with the
  // same ML-DSA-65 one.
  const Bytes bound = concat(preimage, *classical);
  const auto key = crypto::kept_mldsa65_key(keys.mldsa65_public_key);
  // Uses the kept key when the lookup yields one, and otherwise verifies from the raw public key
  // bytes.
  auto pq = key ? key->verify(bound, *pqc) : crypto::mldsa65_verify(keys.mldsa65_public_key, bound, *pqc);
  if (!pq) return unexpected(integrity("ML-DSA-65 verification error: " + pq.error().message()));
  return *pq;
}

Result<SkillImportManifest, VerifyCoreError> verify_skill_import_manifest(ByteSpan manifest_json,
                                                                          ByteSpan steward_ed25519_public_key,
                                                                          ByteSpan steward_mldsa65_public_key) {
  auto read = SkillImportManifest::from_json_bytes(manifest_json);
  if (!read) return unexpected(integrity("SkillImportManifest parse failed: " + read.error().text()));
  SkillImportManifest m = std::move(*read);
  if (auto kind = skill_import_source_kind(m); !kind) return unexpected(kind.error());
  if (auto ok = check_no_line_feed("source", m.source); !ok) return unexpected(ok.error());
  if (auto ok = check_canonical_hex(m.skill_manifest_sha256); !ok) return unexpected(ok.error());
  if (auto ok = check_no_line_feed("signer_identity", m.signer_identity); !ok) return unexpected(ok.error());
  if (auto ok = check_canonical_timestamp("import_timestamp", m.import_timestamp); !ok) return unexpected(ok.error());
  if (m.valid_until) {
    if (auto ok = check_canonical_timestamp("valid_until", *m.valid_until); !ok) return unexpected(ok.error());
  }
  const Bytes preimage = skill_import_preimage(m);
  auto verdict = verify_manifest_signature(preimage, m.signature,
                                           StewardKeys{steward_ed25519_public_key, steward_mldsa65_public_key});
  if (!verdict) return unexpected(verdict.error());
  // A mismatch is turned into an error here, so a caller that receives a manifest does not have to
  // check a separate verdict.
  if (!*verdict) return unexpected(integrity("SkillImportManifest hybrid signature verification failed"));
  return m;
}

}  // namespace orvim::verify
