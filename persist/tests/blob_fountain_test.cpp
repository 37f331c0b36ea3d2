// Fountain manifest and symbol records: the reader's refusals, the signing
// bytes (only the ten signed members, key order and envelope order
// irrelevant), the writers, and the stored symbol-hash list.
#include <gtest/gtest.h>

#include "persist/blob/fountain.hpp"

namespace orvim::persist::blob {
namespace {

// Checks how fountain records are read, written and turned into signing bytes. One complete
// manifest text is the base: tests parse it, or edit a copy to provoke a particular refusal. Its
// members are deliberately out of sorted order and its envelope holds a non-ASCII note, so the
// signing bytes must differ visibly from the input.
const std::string kManifest =
    R"({"content_id":"c1","corpus_kind":"k","manifest_version":1,"n_source":2,"k_repair":1,"symbol_size":4,)"
    R"("original_content_length":7,"min_viable_symbols":2,"symbol_hashes":["a","b","c"],)"
    R"("envelope":{"pubkey_ml_dsa_65":"Q","pubkey_ed25519":"E","note":"é"},"signature":"S","signature_ml_dsa_65":"P",)"
    R"("pqc_key_id":"pq"})";

// A failed parse records a test failure and returns a default record, so the caller carries on
// without dereferencing an empty result.
FountainManifestV1 read(const std::string& text) {
  auto m = json::read_record<FountainManifestV1>(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? *m : FountainManifestV1{};
}

TEST(FountainRecords, SigningBytesCoverTheTenSignedMembersOnly) {
  const FountainManifestV1 m = read(kManifest);
  EXPECT_EQ(fountain_manifest_signing_bytes(m),
            R"({"content_id":"c1","corpus_kind":"k","envelope":{"note":"\u00e9","pubkey_ed25519":"E",)"
            R"("pubkey_ml_dsa_65":"Q"},"k_repair":1,"manifest_version":1,"min_viable_symbols":2,"n_source":2,)"
            R"("original_content_length":7,"symbol_hashes":["a","b","c"],"symbol_size":4})");
  // Both signatures and pqc_key_id lie outside the signed bytes, so altering them changes nothing,
  // while altering a single symbol hash does.
  FountainManifestV1 resigned = m;
  resigned.signature = "x";
  resigned.signature_ml_dsa_65 = "";
  resigned.pqc_key_id = "other";
  EXPECT_EQ(fountain_manifest_signing_bytes(resigned), fountain_manifest_signing_bytes(m));
  FountainManifestV1 changed = m;
  changed.symbol_hashes[2] = "d";
  EXPECT_NE(fountain_manifest_signing_bytes(changed), fountain_manifest_signing_bytes(m));
  // The writer's object reads back to the same record.
  auto back = json::read_record_from_value<FountainManifestV1>(m.to_json_value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(FountainRecords, ReaderRefusals) {
  // An empty expected text is found in any message, so such a call checks the refusal but not its
  // wording.
  auto refused = [](const std::string& text, std::string_view want) {
    auto m = json::read_record<FountainManifestV1>(text);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_NE(m.error().text().find(want), std::string::npos) << m.error().text();
  };
  std::string v70000 = kManifest;
  // The replaced text is exactly 20 characters long, and the removal below covers 18 including the
  // leading comma. Both counts must be adjusted if the base text changes, or the result stops
  // being valid JSON.
  v70000.replace(v70000.find("\"manifest_version\":1"), 20, "\"manifest_version\":70000");
  refused(v70000, "");
  std::string no_pq = kManifest;
  no_pq.replace(no_pq.find(",\"pqc_key_id\":\"pq\""), 18, "");
  refused(no_pq, "missing field `pqc_key_id`");
  // The duplicate is reported even though most required members are absent too, so it is detected
  // before the check for missing ones.
  refused(R"({"content_id":"a","content_id":"b"})", "duplicate field `content_id`");

  // Symbol bytes are a JSON array of numbers from 0 to 255. The value 256 is refused, and so is a
  // base64 string.
  EXPECT_TRUE(json::read_record<FountainSymbolV1>(R"({"content_id":"c","symbol_id":0,"retention_priority":3,"symbol_bytes":[0,255]})"));
  EXPECT_FALSE(json::read_record<FountainSymbolV1>(R"({"content_id":"c","symbol_id":0,"retention_priority":3,"symbol_bytes":[256]})"));
  EXPECT_FALSE(json::read_record<FountainSymbolV1>(R"({"content_id":"c","symbol_id":0,"retention_priority":3,"symbol_bytes":"AAE="})"));
  // A record may also be given as an array in field order: content_id, symbol_id,
  // retention_priority, symbol_bytes.
  auto sym = json::read_record<FountainSymbolV1>(R"(["c",5,1,[1,2]])");
  ASSERT_TRUE(sym.has_value());
  EXPECT_EQ(sym->symbol_bytes, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(sym->to_json_value().find("symbol_bytes")->as_array().size(), 2u);
}

// One element that is not a string rejects the whole list instead of being skipped. An empty array
// is valid and gives an empty list, unlike an object, which is an error.
TEST(FountainRecords, CollectSymbolHashes) {
  auto ok = collect_symbol_hashes(*json::parse(R"(["x","y","z"])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(collect_symbol_hashes(*json::parse(R"(["x",1])")).error(), "symbol_hashes element not a string");
  EXPECT_EQ(collect_symbol_hashes(*json::parse(R"({})")).error(), "symbol_hashes not a JSON array");
  EXPECT_TRUE(collect_symbol_hashes(*json::parse("[]"))->empty());
}

}  // namespace
}  // namespace orvim::persist::blob
