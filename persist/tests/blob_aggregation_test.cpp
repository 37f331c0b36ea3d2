// Aggregation records: the member-commitment decoder, the signing preimage,
// the bound hybrid verification against the composite's aggregator keys, and
// the stored record's text.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/blob/aggregation.hpp"

namespace orvim::persist::blob {
namespace {

// A fixed signer for the tests. Both key pairs come from constant seeds, which makes the keys the
// same in each run, and composite() and meta() draw on the same seeds, so the signatures of one
// verify under the public keys of the other.
struct Aggregator {
  Bytes ed_seed = Bytes(32, 5);
  crypto::MlDsa65KeyPair pq = *crypto::mldsa65_keypair_from_seed(Bytes(32, 6));

  // The verifier takes the aggregator's public keys from the manifest's envelope, as base64 under
  // these two names; an envelope without them leads to aggregation_meta_missing_pubkey.
  FountainManifestV1 composite() const {
    FountainManifestV1 m;
    m.envelope = json::Value::object();
    m.envelope.set("pubkey_ed25519", json::Value::string(base64_encode(*crypto::ed25519_public_key(ed_seed))));
    m.envelope.set("pubkey_ml_dsa_65", json::Value::string(base64_encode(crypto::mldsa65_public_key_bytes(pq))));
    return m;
  }

  // A record whose verification inputs are signed over their preimage.
  AggregationMetaV1 meta(bool with_pq = true) const {
    AggregationMetaV1 a;
    a.aggregate_content_id = "agg-1";
    // The same 32 bytes as member_commitment_hex below, which uses capital "A". The records still
    // verify, so the two must be compared without regard to letter case.
    a.member_commitment = std::string(64, 'a');
    auto& v = a.verification;
    v.version = 1;
    v.content_id = "agg-1";
    v.corpus_kind = "k";
    v.tier = 2;
    v.aggregation_algorithm_id = "merkle-v1";
    v.source_count = 4;
    v.member_commitment_hex = std::string(64, 'A');
    v.noise_floor_descriptor = "none";
    // All signed fields must be set before this call, since the preimage is built from their
    // present values and a later change would leave the signatures over old data.
    const Bytes pre = aggregation_meta_signing_preimage(v, *parse_member_commitment_hex(v.member_commitment_hex));
    const Bytes ed = *crypto::ed25519_sign(ed_seed, pre);
    v.sig_ed25519_b64 = base64_encode(ed);
    // The ML-DSA signature covers the preimage followed by the Ed25519 signature, which ties the
    // two together. The Ed25519 one therefore has to be made first, and replacing it would also
    // break the other.
    Bytes bound = pre;
    bound.insert(bound.end(), ed.begin(), ed.end());
    if (with_pq) v.sig_ml_dsa_65_b64 = base64_encode(crypto::mldsa65_sign(pq, bound));
    return a;
  }
};

TEST(Aggregation, MemberCommitmentHex) {
  EXPECT_TRUE(parse_member_commitment_hex(std::string(64, 'F')).has_value());
  EXPECT_TRUE(parse_member_commitment_hex(std::string(64, 'f')).has_value());
  // An odd number of digits can't form whole bytes, so 63 digits report "not hex" and not a wrong
  // length. 62 digits decode to 31 bytes and the empty text to none, and both report "not 32
  // bytes".
  for (auto [text, detail] : {std::pair<std::string, std::string>{std::string(63, 'a'), "member_commitment_hex not hex"},
                              {std::string(62, 'a'), "member_commitment_hex not 32 bytes"},
                              {std::string(63, 'a') + "g", "member_commitment_hex not hex"},
                              {"", "member_commitment_hex not 32 bytes"}}) {
    auto r = parse_member_commitment_hex(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "aggregation_meta verify: malformed verification input (" + detail + ")");
  }
}

TEST(Aggregation, PreimageLayout) {
  AggregationMetaVerifyInputsV1 v;
  // Four different bytes, so the expected text below proves that the most significant byte comes
  // first.
  v.version = 0x01020304;
  v.content_id = "ab";
  std::array<std::uint8_t, 32> c{};
  c.fill(0xee);
  const Bytes p = aggregation_meta_signing_preimage(v, c);
  // The tag is 11 characters filled up with zero bytes to 16. The explicit length is needed
  // because std::string would otherwise stop at the first zero.
  EXPECT_EQ(hex_encode(ByteSpan(p).first(16)), hex_encode(as_bytes(std::string("AGG-META-v1\0\0\0\0\0", 16))));
  // Version 01020304, then the length 00000002, then "ab" as 6162: a text is preceded by its
  // length in four bytes.
  EXPECT_EQ(hex_encode(ByteSpan(p).subspan(16, 10)), "01020304000000026162");
  // Empty texts add a zero length each: 16 + 4 + (4+2) + 4 + 4 + 4 + 4 + 32 + 4.
  EXPECT_EQ(p.size(), 78u);
}

TEST(Aggregation, BoundHybridVerification) {
  const Aggregator agg;
  const auto composite = agg.composite();
  EXPECT_TRUE(verify_aggregation_meta_signature(agg.meta(), composite).has_value());

  auto code = [&](const AggregationMetaV1& m, const FountainManifestV1& c) {
    auto r = verify_aggregation_meta_signature(m, c);
    return r ? std::string("ok") : std::string(r.error().code());
  };
  auto longer = agg.meta();
  // 65 characters against the signed 64, so the two commitments no longer agree.
  longer.member_commitment += "a";
  EXPECT_EQ(code(longer, composite), "aggregation_meta_member_commitment");
  FountainManifestV1 bare;
  bare.envelope = json::Value::object();
  EXPECT_EQ(code(agg.meta(), bare), "aggregation_meta_missing_pubkey");
  EXPECT_EQ(code(agg.meta(false), composite), "aggregation_meta_hybrid_required");
  auto noise = agg.meta();
  // Changed after signing and to a text of equal length, so the preimage keeps its size and
  // differs in one byte. A signature that doesn't verify gives the same code as one that is
  // absent.
  noise.verification.noise_floor_descriptor = "nonf";
  EXPECT_EQ(code(noise, composite), "aggregation_meta_hybrid_required");
  auto bad_b64 = agg.meta();
  // Text that isn't base64 is reported as invalid input, apart from a well-formed signature that
  // fails.
  bad_b64.verification.sig_ed25519_b64 = "!!";
  EXPECT_EQ(code(bad_b64, composite), "aggregation_meta_invalid");
}

TEST(Aggregation, RecordTextAndReader) {
  AggregationRecordV1 r{"a\"b", "k", 1, 4, "cc", Bytes{1, 2, 3}, -5};
  // Keys are expected in this fixed order and not sorted. The bytes 1, 2, 3 become "AQID", and the
  // negative time shows that the field is signed.
  EXPECT_EQ(r.serialize(),
            R"({"aggregate_content_id":"a\"b","source_corpus_kind":"k","aggregation_level":1,"fan_in":4,)"
            R"("member_commitment":"cc","aggregation_meta":"AQID","aggregated_at_unix_ms":-5})");
  // Standard JSON escaping: non-ASCII text stays UTF-8, control characters
  // are escaped.
  AggregationRecordV1 u{"caf\u00e9\t", "k\u00fc", 0, 0, "", Bytes{}, 0};
  EXPECT_EQ(u.serialize(),
            "{\"aggregate_content_id\":\"caf\u00e9\\t\",\"source_corpus_kind\":\"k\u00fc\",\"aggregation_level\":0,"
            "\"fan_in\":0,\"member_commitment\":\"\",\"aggregation_meta\":\"\",\"aggregated_at_unix_ms\":0}");
  // Empty signatures and an empty commitment are enough here, because reading checks the shape and
  // leaves verification to verify_aggregation_meta_signature.
  const std::string verification =
      R"({"version":1,"content_id":"c","corpus_kind":"k","tier":0,"aggregation_algorithm_id":"x","source_count":0,)"
      R"("member_commitment_hex":"","noise_floor_descriptor":"","sig_ed25519_b64":"","sig_ml_dsa_65_b64":""})";
  auto ok = json::read_record<AggregationMetaV1>(
      R"({"aggregate_content_id":"a","source_corpus_kind":"k","aggregation_level":1,"fan_in":2,"member_commitment":"",)"
      R"("aggregation_meta":"AQID","verification":)" + verification + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->aggregation_meta.bytes, (Bytes{1, 2, 3}));
  // The same record apart from aggregation_meta, so the refusal comes from that text: this field
  // is decoded from base64 during the read.
  EXPECT_FALSE(json::read_record<AggregationMetaV1>(
      R"({"aggregate_content_id":"a","source_corpus_kind":"k","aggregation_level":1,"fan_in":2,"member_commitment":"",)"
      R"("aggregation_meta":"not base64","verification":)" + verification + "}"));
}

}  // namespace
}  // namespace orvim::persist::blob
