// Skill-import manifests: a steward's hybrid-signed statement about an
// imported skill, read strictly from JSON and checked field by field before
// the signature.
//
// Signed bytes (`skill_import_preimage`), UTF-8, values as read (after JSON
// unescaping), "\n" one line feed, no final line feed:
//
//   orvim.skill_import.v1\n
//   source=<source>\n
//   skill_manifest_sha256=<hex>\n
//   signer_identity=<signer_identity>\n
//   import_timestamp=<timestamp>\n
//   capability_declaration=<canonical capability text>\n
//   valid_until=<timestamp or nothing>
//
// Invariants:
//   1. The free-text fields joined by line feeds (`source`,
//      `signer_identity`) must hold no line feed, so two different manifests
//      never share signed bytes. The hex and timestamp fields cannot hold one
//      by their own rules, and capabilities are written JSON-escaped.
//   2. `classical_algorithm`, `pqc_algorithm` and `key_id` are carried, not
//      signed: the caller's steward key pair alone decides.
//   3. No manifest that failed a check is ever returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "orvim-verify-core/verify_error.hpp"

namespace orvim::verify {

struct ManifestSignature {
  std::string classical;  // Ed25519 signature, base64
  std::string classical_algorithm;
  std::string pqc;  // ML-DSA-65 signature, base64
  std::string pqc_algorithm;
  std::string key_id;
  friend bool operator==(const ManifestSignature&, const ManifestSignature&) = default;
};

struct SkillImportManifest {
  std::string source;
  std::string skill_manifest_sha256;
  std::string signer_identity;
  std::string import_timestamp;
  std::vector<std::string> capability_declaration;
  std::optional<std::string> valid_until;
  ManifestSignature signature;

  // Reads one manifest: object (any key order, unknown keys skipped) or array
  // form (values in field order); errors carry " at line L column C".
  static Result<SkillImportManifest, json::JsonError> from_json_bytes(ByteSpan bytes);

  friend bool operator==(const SkillImportManifest&, const SkillImportManifest&) = default;
};

enum class SkillImportSource : std::uint8_t { Registry, Direct, Local };

// The steward key pair the caller trusts.
struct StewardKeys {
  ByteSpan ed25519_public_key;  // 32 bytes
  ByteSpan mldsa65_public_key;  // 1952 bytes for a valid key
};

// verify_skill_import_manifest: read, check source, hex, timestamps and
// line feeds, rebuild the preimage, check both signatures.
Result<SkillImportManifest, VerifyCoreError> verify_skill_import_manifest(ByteSpan manifest_json,
                                                                          ByteSpan steward_ed25519_public_key,
                                                                          ByteSpan steward_mldsa65_public_key);

Result<SkillImportSource, VerifyCoreError> skill_import_source_kind(const SkillImportManifest& m);
Bytes skill_import_preimage(const SkillImportManifest& m);
std::string canonical_capability_declaration(std::span<const std::string> capabilities);
Result<void, VerifyCoreError> check_canonical_timestamp(std::string_view field, std::string_view value);
Result<bool, VerifyCoreError> verify_manifest_signature(ByteSpan preimage, const ManifestSignature& sig,
                                                        const StewardKeys& keys);

}  // namespace orvim::verify
