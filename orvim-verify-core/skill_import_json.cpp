// The strict JSON reader of skill-import manifests.
#include <tuple>

#include "base/record.hpp"
#include "orvim-verify-core/skill_import.hpp"

namespace orvim::json {

template <>
struct RecordTraits<verify::ManifestSignature> {
  static constexpr std::string_view name = "ManifestSignature";
  static constexpr auto fields = std::tuple{
      field::required("classical", &verify::ManifestSignature::classical),
      field::required("classical_algorithm", &verify::ManifestSignature::classical_algorithm),
      field::required("pqc", &verify::ManifestSignature::pqc),
      field::required("pqc_algorithm", &verify::ManifestSignature::pqc_algorithm),
      field::required("key_id", &verify::ManifestSignature::key_id),
  };
};

template <>
struct RecordTraits<verify::SkillImportManifest> {
  static constexpr std::string_view name = "SkillImportManifest";
  static constexpr auto fields = std::tuple{
      field::required("source", &verify::SkillImportManifest::source),
      field::required("skill_manifest_sha256", &verify::SkillImportManifest::skill_manifest_sha256),
      field::required("signer_identity", &verify::SkillImportManifest::signer_identity),
      field::required("import_timestamp", &verify::SkillImportManifest::import_timestamp),
      field::required("capability_declaration", &verify::SkillImportManifest::capability_declaration),
      // The array form must carry it, as null when absent.
      field::nullable("valid_until", &verify::SkillImportManifest::valid_until),
      field::required("signature", &verify::SkillImportManifest::signature),
  };
};

}  // namespace orvim::json

namespace orvim::verify {

// Members the manifest does not know are read in full before they are
// dropped, so their nesting counts against the depth limit like any other.
Result<SkillImportManifest, json::JsonError> SkillImportManifest::from_json_bytes(ByteSpan bytes) {
  return json::read_record_checked<SkillImportManifest>(as_chars(bytes));
}

}  // namespace orvim::verify
