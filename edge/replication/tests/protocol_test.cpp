// The replication wire form: exact JSON and frames, the kind tables, and the
// reader's refusals.
#include <gtest/gtest.h>

#include "edge/replication/protocol.hpp"

namespace orvim::edge::replication {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The 32 zeros are one before the loop and 31 from it, the exact length a hash array must have.
// With its commas and brackets the text is 65 characters long, and the column 208 expected in the
// refusal table counts two copies of it.
std::string zeros_text() {
  std::string z = "[0";
  for (int i = 1; i < 32; ++i) z += ",0";
  return z + "]";
}

// Assembles a frame by hand: magic, one version byte, then the JSON exactly as given. Going round
// the encoder lets a test pair any version with any body, including text that is no JSON at all.
Bytes frame(std::uint8_t version, std::string_view json) {
  Bytes f(kFrameMagic.begin(), kFrameMagic.end());
  f.push_back(version);
  f.insert(f.end(), json.begin(), json.end());
  return f;
}

TEST(ReplicationProtocol, KindTablesAndHostTokens) {
  EXPECT_EQ(wire_token(EnvelopeKind::CommunityMembershipRevocation), "community_membership_revocation");
  EXPECT_EQ(variant_name(EnvelopeKind::Attestation), "Attestation");
  EXPECT_EQ(frame_version(EnvelopeKind::LocationProof), 1);
  EXPECT_EQ(frame_version(EnvelopeKind::Organization), 2);
  EXPECT_EQ(frame_version(EnvelopeKind::PartnerRecord), 2);
  // A round trip for each listed kind: two kinds sharing a token, or a token the reader lacks,
  // would fail here.
  for (auto k : kAllKinds) EXPECT_EQ(kind_from_wire(wire_token(k)), k);
  EXPECT_EQ(parse_kind_token("location_proof"), EnvelopeKind::LocationProof);
  // Host tokens are a narrower set than wire tokens: `partner_record` is refused here, yet it is
  // the kind written in the deliver frame of the next test. Matching is case-sensitive, so `Key`
  // fails where `key` is valid, and an empty token gets the same error with nothing after the
  // colon.
  for (std::string_view refused : {"Key", "organization", "org_membership", "partner_record", ""}) {
    auto r = parse_kind_token(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error(), "unknown EnvelopeKind: " + std::string(refused) +
                             " (valid: key, attestation, revocation, identity_occurrence, family, community, "
                             "identity_occurrence_revocation, family_membership_revocation, "
                             "community_membership_revocation, location_proof)");
  }
}

TEST(ReplicationProtocol, ExactJsonAndFrames) {
  Hash32 zero{};
  Hash32 h{};
  // Multiples of 8 run from 0 to 248, so each fits a byte without wrapping and no two are equal. A
  // hash whose bytes were reordered could not read back equal, which the all-zero one would hide.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 8);
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  zeros += "]";

  const auto empty = encode_replication_frame(ReplicationMessage::summary(EnvelopeKind::Family, {}), 1);
  EXPECT_EQ(text_of(empty), std::string("ORPL\x01") + R"({"type":"summary","kind":"family","refs":[]})");

  const auto sum = ReplicationMessage::summary(EnvelopeKind::Key, {{zero, 1767225600000}});
  EXPECT_EQ(message_json(sum), R"({"type":"summary","kind":"key","refs":[{"envelope_hash":)" + zeros +
                                   R"(,"seq":1767225600000}]})");
  EXPECT_EQ(message_json(ReplicationMessage::diff(EnvelopeKind::Revocation, {})),
            R"({"type":"diff","kind":"revocation","want":[]})");
  // Fetch carries its hashes under `want` just as Diff does, so only `type` tells the two apart on
  // the wire.
  EXPECT_EQ(message_json(ReplicationMessage::fetch(EnvelopeKind::Revocation, {zero})),
            R"({"type":"fetch","kind":"revocation","want":[)" + zeros + "]}");
  // Envelope bytes travel as arrays of decimal numbers. The values 0 and 255 are the ends of the
  // byte range, and the empty envelope must stay in the list as `[]` instead of being left out.
  const auto del = ReplicationMessage::deliver(EnvelopeKind::PartnerRecord, {Bytes{0, 255, 7}, Bytes{}});
  const auto del_frame = encode_replication_frame(del, frame_version(del.kind));
  // Index 4 is the version byte, right after the four bytes of magic; the JSON starts at index 5.
  EXPECT_EQ(del_frame[4], 2);
  EXPECT_EQ(text_of(del_frame).substr(5), R"({"type":"deliver","kind":"partner_record","envelopes":[[0,255,7],[]]})");

  // A compact summary still writes its empty `refs`; the `digest` member is what distinguishes it
  // from a plain summary of nothing, which has none.
  EXPECT_EQ(message_json(ReplicationMessage::compact_summary(EnvelopeKind::Key, zero)),
            R"({"type":"summary","kind":"key","refs":[],"digest":)" + zeros + "}");
  // The digest names the set: order and seq do not matter.
  EXPECT_EQ(refs_digest({{h, 1}, {zero, 2}}), refs_digest({{zero, 9}, {h, 0}, {h, 3}}));
  // Both sets hold one ref with the same seq, so only the hash can separate them. A digest that
  // ignored its input would pass the equality above and fail here.
  EXPECT_NE(refs_digest({{h, 1}}), refs_digest({{zero, 1}}));
  // The exchange digest tells which side holds which set.
  EXPECT_NE(exchange_digest(h, zero), exchange_digest(zero, h));

  // Every shape reads back, and the size estimate is exact.
  for (const auto& m : {sum, ReplicationMessage::diff(EnvelopeKind::Key, {h, zero}), del,
                        ReplicationMessage::deliver(EnvelopeKind::Key, {Bytes{1, 2}}, true),
                        ReplicationMessage::summary(EnvelopeKind::Key, {{h, 0}, {zero, UINT64_MAX}}),
                        ReplicationMessage::compact_summary(EnvelopeKind::Key, h)}) {
    const auto f = encode_replication_frame(m, frame_version(m.kind));
    EXPECT_EQ(f.size(), encoded_frame_size(m));
    // The 5 is the header: four bytes of magic and one of version.
    EXPECT_EQ(f.size(), message_json(m).size() + 5);
    auto back = decode_replication_frame(f);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // Compares whole messages, so the digest and the largest seq must survive too. UINT64_MAX
    // would not if it passed through a double, which rounds it up to 2^64.
    EXPECT_EQ(*back, m);
  }
}

TEST(ReplicationProtocol, ReaderAcceptsAnyMemberOrderAndWhitespace) {
  auto m = decode_replication_frame(frame(1, " {\"want\" : [ ] ,\n\"kind\":\"key\", \"typ\\u0065\":\"diff\"} "));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->type, MessageType::Diff);
  EXPECT_TRUE(m->want.empty());
}

TEST(ReplicationProtocol, ReaderRefusals) {
  // The body `{}` lacks every field, yet the error names the version: an unknown version is
  // reported ahead of anything wrong in the JSON.
  auto v3 = decode_replication_frame(frame(3, "{}"));
  ASSERT_FALSE(v3.has_value());
  EXPECT_EQ(v3.error().display(), "unknown replication wire-protocol version: 0x3");
  // 16 shows that the number is printed in hex, as 0x10; 3 looks the same in both bases.
  auto v16 = decode_replication_frame(frame(16, "{}"));
  EXPECT_EQ(v16.error().display(), "unknown replication wire-protocol version: 0x10");

  auto not_frame = decode_replication_frame(as_bytes(R"({"type":"summary"})"));
  EXPECT_EQ(not_frame.error().kind, ProtocolErrorKind::NotAFrame);
  // Magic with no version byte is not yet a frame. One byte more makes it one, and an empty body
  // then counts as a decode error, as the empty case in the table below shows.
  EXPECT_EQ(decode_replication_frame(as_bytes("ORPL")).error().kind, ProtocolErrorKind::NotAFrame);

  // One byte over the limit, header included. Magic and version are valid, so neither can cause
  // the refusal, and the blank body would be a decode error if it were parsed: the size has to be
  // checked first.
  Bytes big(kMaxFrameBytes + 1, ' ');
  std::copy(kFrameMagic.begin(), kFrameMagic.end(), big.begin());
  big[4] = 1;
  EXPECT_EQ(decode_replication_frame(big).error().kind, ProtocolErrorKind::TooLarge);

  const std::string h31 = "[" + std::string(30 * 2, ' ') + "]";
  struct Case {
    std::string json;
    std::string message;
  };
  // Columns count from 1 at the start of the JSON, without the frame header, and name the next
  // unread byte. In the first case `"gossip"` ends at column 16, so the error says 17; a bad
  // number is reported at its first digit or sign. Checks that depend on the message type wait for
  // the closing brace, since `type` may come last: the fetch with `envelopes` closes at column 54
  // and is refused at 55.
  const std::vector<Case> cases = {
      {R"({"type":"gossip","kind":"key","refs":[]})",
       "unknown variant `gossip`, expected one of `summary`, `diff`, `fetch`, `deliver` at line 1 column 17"},
      {R"({"type":"summary","kind":"key"})", "missing field `refs` at line 1 column 32"},
      {R"({"kind":"key","refs":[]})", "missing field `type` at line 1 column 25"},
      {R"({"type":"diff","kind":"key","want":[[1,2]]})",
       "invalid length 2, expected an array of length 32 at line 1 column 42"},
      {R"({"type":"deliver","kind":"key","envelopes":[[256]]})",
       "invalid value: integer out of range, expected u8 at line 1 column 46"},
      {R"({"type":"deliver","kind":"key","envelopes":[[-1]]})",
       "invalid value: negative integer, expected u8 at line 1 column 46"},
      {R"({"type":"deliver","kind":"key","envelopes":[[1.0]]})",
       "invalid type: floating point, expected u8 at line 1 column 46"},
      {R"({"type":"deliver","kind":"key","envelopes":[]} x)", "trailing characters at line 1 column 48"},
      {R"({"type":"diff","kind":"key","want":[],"type":"diff"})", "duplicate field `type` at line 1 column 46"},
      {R"({"type":"diff","kind":"key","refs":[]})", "missing field `want` at line 1 column 39"},
      {R"({"type":"fetch","kind":"key","want":[],"envelopes":[]})",
       "unknown field for a `fetch` message at line 1 column 55"},
      {R"({"type":"diff","kind":"key","want":[],"digest":[]})", "invalid length 0, expected an array of length 32 at line 1 column 50"},
      {R"({"type":"summary","kind":"key","refs":[{"envelope_hash":)" + std::string(zeros_text()) + R"(,"seq":1}],"digest":)" + zeros_text() + "}",
       "a compact summary lists no refs at line 1 column 208"},
      {R"({"type":"summary","kind":"key","refs":[{"seq":1}]})", "missing field `envelope_hash` at line 1 column 49"},
      {R"({"type":"diff","kind":"Key","want":[]})",
       "unknown variant `Key`, expected an EnvelopeKind at line 1 column 28"},
      {R"({"type":"diff","kind":"key","want":[)", "EOF while parsing a value at line 1 column 37"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"type\":\"diff\xff\"}", "invalid unicode in a string at line 1 column 16"},
      {R"({"type":"\u00e9","kind":"key","want":[]})",
       "unknown variant `<unprintable>`, expected one of `summary`, `diff`, `fetch`, `deliver` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = decode_replication_frame(frame(1, c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    // Version 1 and a good header bring each case to the JSON reader, so the kind is Decode
    // throughout, even for the empty body.
    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Decode);
    EXPECT_EQ(r.error().display(), "replication message decode failed: " + c.message) << c.json;
  }
}

}  // namespace
}  // namespace orvim::edge::replication
