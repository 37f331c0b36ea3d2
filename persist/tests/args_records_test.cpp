// The JSON argument records of the Engine methods: object and array forms,
// missing and duplicate fields, the order in which absent fields are named,
// integer ranges, and the ValueError texts of a failed decode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "persist/args/records.hpp"

namespace orvim::persist::args {
namespace {

// "OK", or the reader's message without its position.
template <class R>
std::string message(std::string_view text) {
  auto r = json::read_record<R>(text);
  return r ? std::string("OK") : r.error().message;
}

// The record type is hidden behind read, which lets rows for different records share one vector.
// text is an owned string because some rows are put together from kAtt at run time.
struct Case {
  const char* record;
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string expected;
};

// R can't be deduced from the arguments, so each row spells it out. The record string is separate
// from R and serves just to label a failed row; a mismatch between the two would not change what
// is decoded.
template <class R>
Case make(const char* record, std::string text, std::string expected) {
  return Case{record, &message<R>, std::move(text), std::move(expected)};
}

// A complete attestation apart from scrub_signature_pqc, which is optional in the object form.
// Rows splice it in as the value of an "attestation" key, and ObjectAndArrayFormsReadAlike
// compares it with the seven-element array, so a change to a value here has to be made in that
// array too.
const std::string kAtt =
    R"({"attesting_key_id":"k","attestation_id":"6f1c1f8e-4d1a-4c3e-9a1b-2f3e4d5c6b7a",)"
    R"("original_content_hash_hex":"ab","scrub_signature_classical":"c2ln","scrub_key_id":"k",)"
    R"("scrub_timestamp":"2026-03-01T12:00:00Z"})";

// "OK" means that the shape and the field types decoded, not that the contents are meaningful: a
// sha of "ab" passes although it stands for one byte, and an attestation_id of "u" gets past the
// reader. Timestamps are an exception, being parsed while the record is read, so "yesterday" fails
// here. Unknown keys are skipped whatever their value, but a known key given twice is an error,
// even when both values are well formed.
TEST(ArgsRecords, DecodeTable) {
  // In an object an optional field may be left out; in an array most records want each position
  // filled, with null for a missing value. So ["ab",{"inline":""}] fails with length 2 of 3, while
  // the same array with a null added reads. GoalsFilterWire and TrustFilterWire are the exception
  // and take a shorter array. Too many elements give "trailing characters" rather than a length
  // error. Reading stops at the first problem: the ballot with weight 256 and timestamp "x"
  // reports the weight. A field with a default is not the same as an optional one, so
  // include_retired refuses null.
  const std::vector<Case> cases = {
      // ChunkRefWire: both forms, short array, u32 range.
      make<ChunkRefWire>("ChunkRefWire", R"({"sha":"ab","size":5})", "OK"),
      make<ChunkRefWire>("ChunkRefWire", R"(["ab",5])", "OK"),
      make<ChunkRefWire>("ChunkRefWire", R"(["ab"])", "invalid length 1, expected struct ChunkRefWire with 2 elements"),
      make<ChunkRefWire>("ChunkRefWire", R"(["ab",5,6])", "trailing characters"),
      make<ChunkRefWire>("ChunkRefWire", R"({"sha":"ab","size":4294967295})", "OK"),
      make<ChunkRefWire>("ChunkRefWire", R"({"sha":"ab","size":4294967296})",
                         "invalid value: integer `4294967296`, expected u32"),
      make<ChunkRefWire>("ChunkRefWire", R"({"sha":"ab","size":-1})", "invalid value: integer `-1`, expected u32"),
      make<ChunkRefWire>("ChunkRefWire", R"("ab")", "invalid type: string \"ab\", expected struct ChunkRefWire"),
      make<ChunkRefWire>("ChunkRefWire", R"({"sha":"ab","sha":"cd","size":1})", "duplicate field `sha`"),
      make<ChunkRefWire>("ChunkRefWire", R"({"sha":"ab","size":1,"extra":[1,{"x":null}]})", "OK"),
      // ChunkManifestWire: the first absent field in v, total_size, chunks order.
      make<ChunkManifestWire>("ChunkManifestWire", R"({})", "missing field `v`"),
      make<ChunkManifestWire>("ChunkManifestWire", R"({"chunks":[]})", "missing field `v`"),
      make<ChunkManifestWire>("ChunkManifestWire", R"({"chunks":[],"v":1})", "missing field `total_size`"),
      make<ChunkManifestWire>("ChunkManifestWire", R"({"total_size":0,"v":1})", "missing field `chunks`"),
      make<ChunkManifestWire>("ChunkManifestWire", R"({"v":1,"total_size":3,"chunks":[["ab",3]]})", "OK"),
      make<ChunkManifestWire>("ChunkManifestWire", R"({"v":1,"total_size":3,"chunks":[{"sha":"ab"}]})",
                              "missing field `size`"),
      // ChunkBodyWire and PutBlobChunksJsonWire.
      make<ChunkBodyWire>("ChunkBodyWire", R"({"sha":"ab","body":{"inline":"aGk="}})", "OK"),
      make<ChunkBodyWire>("ChunkBodyWire", R"({"sha":"ab","body":"inline"})",
                          "invalid type: unit variant, expected newtype variant"),
      make<PutBlobChunksJsonWire>("PutBlobChunksJsonWire",
                                  R"({"manifest":{"v":1,"total_size":0,"chunks":[]},"chunks":[]})", "OK"),
      make<PutBlobChunksJsonWire>("PutBlobChunksJsonWire", R"({"chunks":[]})", "missing field `manifest`"),
      make<PutBlobChunksJsonWire>("PutBlobChunksJsonWire", R"([{"v":1,"total_size":0,"chunks":[]}])",
                                  "invalid length 1, expected struct PutBlobChunksJsonWire with 2 elements"),
      // PutBlobJsonWire: media_type optional, attestation required.
      make<PutBlobJsonWire>("PutBlobJsonWire",
                            R"({"sha256":"ab","body":{"inline":"aGk="},"attestation":)" + kAtt + "}", "OK"),
      make<PutBlobJsonWire>("PutBlobJsonWire", R"({"sha256":"ab","body":{"inline":"aGk="},"media_type":null})",
                            "missing field `attestation`"),
      make<PutBlobJsonWire>("PutBlobJsonWire", R"(["ab",{"inline":"aGk="},"text/plain"])",
                            "invalid length 3, expected struct PutBlobJsonWire with 4 elements"),
      make<PutBlobJsonWire>("PutBlobJsonWire", R"(["ab",{"inline":"aGk="}])",
                            "invalid length 2, expected struct PutBlobJsonWire with 4 elements"),
      make<PutBlobJsonWire>("PutBlobJsonWire", "5", "invalid type: integer `5`, expected struct PutBlobJsonWire"),
      // StoreBlobLocalJsonWire: an attestation key is just an unknown key.
      make<StoreBlobLocalJsonWire>("StoreBlobLocalJsonWire",
                                   R"({"sha256":"ab","body":{"inline":""},"attestation":)" + kAtt + "}", "OK"),
      make<StoreBlobLocalJsonWire>("StoreBlobLocalJsonWire", R"(["ab",{"inline":""}])",
                                   "invalid length 2, expected struct StoreBlobLocalJsonWire with 3 elements"),
      make<StoreBlobLocalJsonWire>("StoreBlobLocalJsonWire", R"(["ab",{"inline":""},null])", "OK"),
      make<StoreBlobLocalJsonWire>("StoreBlobLocalJsonWire", R"({"body":{"inline":""}})", "missing field `sha256`"),
      // PutBlobAttestationWire: the timestamp is read as an instant.
      make<PutBlobAttestationWire>("PutBlobAttestationWire", kAtt, "OK"),
      make<PutBlobAttestationWire>(
          "PutBlobAttestationWire",
          R"({"attesting_key_id":"k","attestation_id":"u","original_content_hash_hex":"ab",)"
          R"("scrub_signature_classical":"s","scrub_key_id":"k","scrub_timestamp":"yesterday"})",
          "input contains invalid characters"),
      make<PutBlobAttestationWire>("PutBlobAttestationWire", R"(["k","u","ab","s",null,"k"])",
                                   "invalid length 6, expected struct PutBlobAttestationWire with 7 elements"),
      make<PutBlobAttestationWire>("PutBlobAttestationWire", R"({"attesting_key_id":"k"})",
                                   "missing field `attestation_id`"),
      // ExternalRef.
      make<ExternalRef>("ExternalRef", R"({"uri":"s3://b/k","size_bytes":5})", "OK"),
      make<ExternalRef>("ExternalRef", R"({"uri":"s3://b/k","size_bytes":18446744073709551615,"media_type":null})",
                        "OK"),
      make<ExternalRef>("ExternalRef", R"({"uri":"u","size_bytes":-1})", "invalid value: integer `-1`, expected u64"),
      make<ExternalRef>("ExternalRef", R"(["u",5])", "invalid length 2, expected struct ExternalRef with 3 elements"),
      make<ExternalRef>("ExternalRef", R"({"size_bytes":5})", "missing field `uri`"),
      // AddPeerRecordPayload: transport_identity optional in the object only.
      make<AddPeerRecordPayload>("AddPeerRecordPayload", R"({"key_id":"k","pubkey_ed25519_base64":"p","identity_type":"agent"})",
                                 "OK"),
      make<AddPeerRecordPayload>("AddPeerRecordPayload", R"(["k","p","agent"])",
                                 "invalid length 3, expected struct AddPeerRecordPayload with 4 elements"),
      make<AddPeerRecordPayload>("AddPeerRecordPayload", R"(["k","p","agent",null])", "OK"),
      make<AddPeerRecordPayload>("AddPeerRecordPayload", R"({"key_id":"k","identity_type":"agent"})",
                                 "missing field `pubkey_ed25519_base64`"),
      // WireBallot: absent fields named in quorum_weight, signed_timestamp,
      // canonical_bytes_hash order, while the array keeps declaration order.
      make<WireBallot>("WireBallot", R"({})", "missing field `quorum_weight`"),
      make<WireBallot>("WireBallot", R"({"quorum_weight":2})", "missing field `signed_timestamp`"),
      make<WireBallot>("WireBallot", R"({"canonical_bytes_hash":"ab"})", "missing field `quorum_weight`"),
      make<WireBallot>("WireBallot", R"({"quorum_weight":2,"signed_timestamp":"2026-03-01T08:00:00Z"})",
                       "missing field `canonical_bytes_hash`"),
      make<WireBallot>("WireBallot", R"([2,"ab","2026-03-01T08:00:00Z"])", "OK"),
      make<WireBallot>("WireBallot", R"([2,"ab"])", "invalid length 2, expected struct WireBallot with 3 elements"),
      make<WireBallot>("WireBallot", R"({"quorum_weight":256,"canonical_bytes_hash":"ab","signed_timestamp":"x"})",
                       "invalid value: integer `256`, expected u8"),
      // The detection-event filters: everything optional, but arrays are full.
      make<EventFilterJson>("EventFilterJson", R"({})", "OK"),
      make<EventFilterJson>("EventFilterJson", R"([])", "invalid length 0, expected struct EventFilterJson with 3 elements"),
      make<EventFilterJson>("EventFilterJson", R"(["t",null,null])", "OK"),
      make<EventFilterJson>("EventFilterJson", R"({"since":"not a time"})", "input contains invalid characters"),
      make<EdgeEventFilterJson>("EdgeEventFilterJson", R"({"limit":0})", "OK"),
      make<EdgeEventFilterJson>("EdgeEventFilterJson", R"({"limit":-1})", "invalid value: integer `-1`, expected u64"),
      make<EdgeEventFilterJson>("EdgeEventFilterJson", R"({"limit":2.0})",
                                "invalid type: floating point `2.0`, expected u64"),
      make<EdgeEventFilterJson>("EdgeEventFilterJson", R"(["t","p","e",null])",
                                "invalid length 4, expected struct EdgeEventFilterJson with 5 elements"),
      // Goals and trust filters: any prefix, defaults for the rest.
      make<GoalsFilterWire>("GoalsFilterWire", R"([])", "OK"),
      make<GoalsFilterWire>("GoalsFilterWire", R"(["k","goal_alignment"])", "OK"),
      make<GoalsFilterWire>("GoalsFilterWire", R"({"include_retired":null})", "invalid type: null, expected a boolean"),
      make<GoalsFilterWire>("GoalsFilterWire", R"(true)", "invalid type: boolean `true`, expected struct GoalsFilterWire"),
      make<GoalsFilterWire>("GoalsFilterWire", R"({"cohort_id":"a","cohort_id":"b"})", "duplicate field `cohort_id`"),
      make<TrustFilterWire>("TrustFilterWire", R"({"domain":null})", "OK"),
      make<TrustFilterWire>("TrustFilterWire", R"(["direct"])", "OK"),
      make<TrustFilterWire>("TrustFilterWire", R"([null,null,null,true,1])", "trailing characters"),
      make<TrustFilterWire>("TrustFilterWire", R"("x")", "invalid type: string \"x\", expected struct TrustFilterWire"),
  };
  // A plain loop with EXPECT_EQ, so one failing row doesn't hide the ones after it; the record
  // name and the input text identify the row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.expected) << c.record << " " << c.text;
  }
}

// Checks the decoded values, where DecodeTable looks at success or the error message alone. The
// two input forms must give equal records, and fields that were left out must hold their defaults.
TEST(ArgsRecords, ObjectAndArrayFormsReadAlike) {
  auto obj = json::read_record<PutBlobAttestationWire>(kAtt);
  // Array elements follow the declaration order of the fields, so the null has to stand fifth, in
  // the place of scrub_signature_pqc. Moving a field in the record would change the meaning of
  // arrays that callers already send, while objects would read as before.
  auto arr = json::read_record<PutBlobAttestationWire>(
      R"(["k","6f1c1f8e-4d1a-4c3e-9a1b-2f3e4d5c6b7a","ab","c2ln",null,"k","2026-03-01T12:00:00Z"])");
  ASSERT_TRUE(obj);
  ASSERT_TRUE(arr);
  // The object leaves scrub_signature_pqc out and the array gives null for it; equality holds
  // because both read as an empty optional.
  EXPECT_EQ(*obj, *arr);
  EXPECT_FALSE(obj->scrub_signature_pqc);
  EXPECT_EQ(format_rfc3339(obj->scrub_timestamp), "2026-03-01T12:00:00Z");

  // The keys stand in reverse of the usual order, which an object allows. The offset is applied
  // while reading, so the instant is kept and the original offset is not: 08:00 at +02:00 is
  // formatted as 06:00Z.
  auto ballot = json::read_record<WireBallot>(R"({"signed_timestamp":"2026-03-01T08:00:00+02:00",)"
                                              R"("canonical_bytes_hash":"ab","quorum_weight":3})");
  ASSERT_TRUE(ballot);
  EXPECT_EQ(ballot->quorum_weight, 3);
  EXPECT_EQ(format_rfc3339(ballot->signed_timestamp), "2026-03-01T06:00:00Z");

  // One element out of the possible ones: the first field is set, and the rest keep their
  // defaults, an empty m1_dimension and include_retired false.
  auto goals = json::read_record<GoalsFilterWire>(R"(["k"])");
  ASSERT_TRUE(goals);
  EXPECT_EQ(goals->declared_by_key_id, "k");
  EXPECT_FALSE(goals->m1_dimension);
  EXPECT_FALSE(goals->include_retired);
  // The decoded wire record is the directory's filter.
  const federation::GoalsFilter& as_directory = *goals;
  EXPECT_EQ(as_directory.declared_by_key_id, "k");

  // An explicit null limit reads as no limit given. That differs from "limit":0, which DecodeTable
  // shows to be an accepted number.
  auto edge = json::read_record<EdgeEventFilterJson>(R"({"tenant_id":"t","limit":null})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->tenant_id, "t");
  EXPECT_FALSE(edge->limit);
}

// The two chunk references use different forms, an object and an array, within one list, since the
// form is chosen per record and not per document. The numbers agree with each other: sizes 2 and 5
// add up to total_size 7, the inline text "aGk=" decodes to 2 bytes, and the external body states
// 5.
TEST(ArgsRecords, NestedChunksKeepOrderAndBodies) {
  auto w = json::read_record<PutBlobChunksJsonWire>(
      R"({"manifest":{"v":1,"total_size":7,"chunks":[{"sha":"aa","size":2},["bb",5]]},)"
      R"("chunks":[{"sha":"aa","body":{"inline":"aGk="}},)"
      R"({"sha":"bb","body":{"external":{"uri":"s3://b/k","size_bytes":5,"media_type":"x/y"}}}]})");
  ASSERT_TRUE(w) << w.error().text();
  // ASSERT, not EXPECT, because the lines below index into the vector and must not run on a
  // shorter one.
  ASSERT_EQ(w->manifest.chunks.size(), 2u);
  EXPECT_EQ(w->manifest.chunks[1].sha, "bb");
  EXPECT_EQ(w->manifest.chunks[1].size, 5u);
  ASSERT_EQ(w->chunks.size(), 2u);
  EXPECT_TRUE(w->chunks[0].body.is_inline());
  // The value is still the base64 text and not the two bytes it stands for; the reader passes it
  // through, and decoding is left to blob::to_blob_body.
  EXPECT_EQ(std::get<std::string>(w->chunks[0].body.value), "aGk=");
  // std::get throws if the body holds the inline text instead, so this line also checks which case
  // was chosen.
  const auto& ref = std::get<ExternalRef>(w->chunks[1].body.value);
  EXPECT_EQ(ref.uri, "s3://b/k");
  EXPECT_EQ(ref.media_type, "x/y");
}

// These texts, position included, are what a caller sees as a ValueError, so the prefixes and the
// wording count as part of the interface. Both ballots decode through the same WireBallot type, so
// the prefix, a_json or b_json, is the one thing that tells which argument was at fault.
TEST(ArgsRecords, DecodeFailuresCarryTheMethodPrefix) {
  struct PrefixCase {
    std::string got;
    std::string expected;
  };
  // got is computed while the table is built, and error() is read without a test before it, so
  // each text here has to be one that fails to decode. A missing field is noticed at the closing
  // brace: {"quorum_weight":1} is 19 characters long, hence column 19. A bad number is reported at
  // its last digit, so -1 in {"limit":-1} gives column 11. Empty input gives column 0.
  const std::vector<PrefixCase> cases = {
      {decode_arg<PutBlobJsonWire>(kPutBlobJsonDecode, "{").error(),
       "put_blob_json decode: EOF while parsing an object at line 1 column 1"},
      {decode_arg<StoreBlobLocalJsonWire>(kStoreBlobLocalJsonDecode, "{}").error(),
       "store_blob_local_json decode: missing field `sha256` at line 1 column 2"},
      {decode_arg<PutBlobChunksJsonWire>(kPutBlobChunksJsonDecode, "[]").error(),
       "put_blob_chunks_json decode: invalid length 0, expected struct PutBlobChunksJsonWire with 2 elements at line 1 "
       "column 2"},
      {decode_arg<AddPeerRecordPayload>(kAddPeerRecordJsonDecode, "{}").error(),
       "add_peer_record_json decode: missing field `key_id` at line 1 column 2"},
      {decode_arg<ExternalRef>(kExternalRefJsonDecode, "null").error(),
       "put_blob_signing external_ref_json decode: invalid type: null, expected struct ExternalRef at line 1 column 4"},
      {decode_arg<EventFilterJson>(kEventFilterDecode, "{} x").error(),
       "EventFilter JSON decode: trailing characters at line 1 column 4"},
      {decode_arg<EdgeEventFilterJson>(kEdgeEventFilterDecode, R"({"limit":-1})").error(),
       "EdgeEventFilter JSON decode: invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {decode_arg<GoalsFilterWire>(kGoalsFilterDecode, "[1]").error(),
       "GoalsFilter JSON decode: invalid type: integer `1`, expected a string at line 1 column 2"},
      {decode_arg<TrustFilterWire>(kTrustFilterDecode, "").error(),
       "TrustFilter JSON decode: EOF while parsing a value at line 1 column 0"},
      {decode_arg<WireBallot>(kBallotADecode, "{}").error(), "a_json decode: missing field `quorum_weight` at line 1 column 2"},
      {decode_arg<WireBallot>(kBallotBDecode, R"({"quorum_weight":1})").error(),
       "b_json decode: missing field `signed_timestamp` at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // White space around the document is allowed, in contrast to the "{} x" row, where another token
  // follows. An empty object is enough because no field of this filter is required.
  EXPECT_TRUE(decode_arg<TrustFilterWire>(kTrustFilterDecode, " {} "));
}

// Every record written back by the record writer reads again as itself.
TEST(ArgsRecords, WrittenRecordsReadBack) {
  // The external body has no media_type and the attestation has no scrub_signature_pqc, so the
  // round trip also covers empty optionals inside nested records: however the writer expresses
  // them, they must read back as empty.
  auto w = json::read_record<PutBlobJsonWire>(
      R"({"sha256":"ab","body":{"external":{"uri":"u","size_bytes":9}},"media_type":"a/b","attestation":)" + kAtt + "}");
  ASSERT_TRUE(w);
  // The writer's text goes straight back into the reader, so a key that one side names differently
  // from the other shows up here as a missing field or an unequal record.
  auto again = json::read_record<PutBlobJsonWire>(json::write_record(*w));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *w);

  WireBallot b;
  b.quorum_weight = 2;
  b.canonical_bytes_hash = "cd";
  // The second member is not zero, so the timestamp must keep that part too when it is written as
  // text and parsed again; a writer that stopped at whole seconds would fail the comparison below.
  b.signed_timestamp = UtcTime{1772352000, 250000000};
  auto rb = json::read_record<WireBallot>(json::write_record(b));
  ASSERT_TRUE(rb);
  // The cast makes the comparison run on federation::WireBallot, so the equality used is the one
  // defined for that type.
  EXPECT_TRUE(static_cast<const federation::WireBallot&>(*rb) == b);
}

}  // namespace
}  // namespace orvim::persist::args
