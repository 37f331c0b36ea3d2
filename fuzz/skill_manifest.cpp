// Fuzz target for the skill-import manifest reader and checks: any input is
// refused with a positioned message or read; whatever the strict reader
// accepts is also well-formed JSON to the generic reader, and every check
// up to the signature runs without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"
#include "fuzz/utf8.hpp"
#include "orvim-verify-core/skill_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  const ByteSpan in(data, size);
  auto m = verify::SkillImportManifest::from_json_bytes(in);
  if (!m) {
    if (m.error().line == 0) std::abort();  // every reader message carries its position
    return 0;
  }
  if (fuzzing::valid_utf8(in) && !json::parse(in)) std::abort();
  const Bytes pre = verify::skill_import_preimage(*m);
  if (pre != verify::skill_import_preimage(*m)) std::abort();
  (void)verify::skill_import_source_kind(*m);
  (void)verify::check_canonical_timestamp("import_timestamp", m->import_timestamp);
  static const Bytes ed_key(32, 7);
  static const Bytes pq_key(1952, 3);
  auto r = verify::verify_skill_import_manifest(in, ed_key, pq_key);
  if (r) std::abort();  // no signature can hold for these keys
  return 0;
}
