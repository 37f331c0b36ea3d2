// The strict JSON reader of skill-import manifests.
#include "orvim-verify-core/json_record.hpp"
#include "orvim-verify-core/skill_import.hpp"

namespace orvim::verify {

namespace {

using jrec::FieldSpec;
using jrec::JsonError;
using jrec::Reader;

constexpr FieldSpec kSignatureFields[] = {
    {"classical"}, {"classical_algorithm"}, {"pqc"}, {"pqc_algorithm"}, {"key_id"},
};
constexpr FieldSpec kManifestFields[] = {
    {"source"},          {"skill_manifest_sha256"},        {"signer_identity"},        {"import_timestamp"},
    {"capability_declaration"}, {"valid_until", false}, {"signature"},
};

Result<void, JsonError> read_signature(Reader& r, ManifestSignature& out) {
  std::string* targets[] = {&out.classical, &out.classical_algorithm, &out.pqc, &out.pqc_algorithm, &out.key_id};
  return jrec::read_record(r, {"ManifestSignature", kSignatureFields, std::nullopt},
                           [&](Reader& rr, std::size_t i) -> Result<void, JsonError> {
                             auto s = jrec::read_string(rr);
                             if (!s) return unexpected(std::move(s.error()));
                             *targets[i] = std::move(*s);
                             return {};
                           });
}

Result<void, JsonError> read_manifest(Reader& r, SkillImportManifest& m) {
  return jrec::read_record(r, {"SkillImportManifest", kManifestFields, std::nullopt},
                           [&](Reader& rr, std::size_t i) -> Result<void, JsonError> {
                             std::string* text_fields[] = {&m.source, &m.skill_manifest_sha256, &m.signer_identity,
                                                           &m.import_timestamp};
                             if (i < 4) {
                               auto s = jrec::read_string(rr);
                               if (!s) return unexpected(std::move(s.error()));
                               *text_fields[i] = std::move(*s);
                               return {};
                             }
                             if (i == 4) {
                               auto caps = jrec::read_string_seq(rr);
                               if (!caps) return unexpected(std::move(caps.error()));
                               m.capability_declaration = std::move(*caps);
                               return {};
                             }
                             if (i == 5) {
                               auto v = jrec::read_optional_string(rr);
                               if (!v) return unexpected(std::move(v.error()));
                               m.valid_until = std::move(*v);
                               return {};
                             }
                             return read_signature(rr, m.signature);
                           });
}

}  // namespace

Result<SkillImportManifest, json::JsonError> SkillImportManifest::from_json_bytes(ByteSpan bytes) {
  return jrec::read_whole<SkillImportManifest>(as_chars(bytes), [](Reader& r) -> Result<SkillImportManifest, JsonError> {
    SkillImportManifest m;
    if (auto ok = read_manifest(r, m); !ok) return unexpected(std::move(ok.error()));
    return m;
  });
}

}  // namespace orvim::verify
