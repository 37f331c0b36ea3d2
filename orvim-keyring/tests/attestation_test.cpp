/*
 * Decodes JSON text into attestation records and checks either the resulting fields or the exact
 * error message. Each test passes its text through parse, which yields a json::Value, then hands
 * that value to from_json_value of PlatformAttestation, TpmQuoteData or PcrValue. Accepted input
 * covers object and positional array forms, absent and null members, and integer limits. Refused
 * input sits in tables of text and expected message, so a change in wording or in the order of the
 * decoder's checks fails a test.
 */
#include "orvim-keyring/attestation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvim::keyring {
namespace {

// Duplicate members are kept so that the decoder itself meets the second `secure_enclave` and can
// answer "duplicate field". Text that does not parse marks the test failed and yields a default
// Value, so the caller still runs on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text, json::ReadOptions{.duplicates = json::DuplicateKeys::keep_all});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(PlatformAttestation, ReadsEachKind) {
  auto ios = PlatformAttestation::from_json_value(parse(R"({"Ios":{"secure_enclave":true}})"));
  ASSERT_TRUE(ios) << ios.error().message;
  // std::get throws if the variant holds another type, so this line also checks that the "Ios" key
  // selected the right record.
  const auto& rec = std::get<IosAttestation>(ios->value);
  EXPECT_TRUE(rec.secure_enclave);
  EXPECT_FALSE(rec.app_attest);
  EXPECT_FALSE(rec.device_check_token);
  // An explicit null must decode to the same record as a member left out, which the equality check
  // below compares as a whole.
  auto ios_nulls =
      PlatformAttestation::from_json_value(parse(R"({"Ios":{"secure_enclave":true,"app_attest":null,"device_check_token":null}})"));
  ASSERT_TRUE(ios_nulls);
  EXPECT_EQ(*ios_nulls, *ios);
  EXPECT_EQ(ios->variant_name(), "Ios");

  auto tpm = PlatformAttestation::from_json_value(parse(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,
      "quote":{"quoted":[1,2],"signature":[3],"pcr_selection":[],"qualifying_data":[9],
               "pcr_values":[{"index":7,"digest":[255]},[0,[]]],"timestamp":18446744073709551615},
      "ek_cert":[48,130]}})"));
  ASSERT_TRUE(tpm) << tpm.error().message;
  const auto& t = std::get<TpmAttestation>(tpm->value);
  ASSERT_TRUE(t.quote);
  // This is 2^64 - 1. A double cannot hold it exactly, so a decoder that went through floating
  // point would not return this value.
  EXPECT_EQ(t.quote->timestamp, 18446744073709551615ull);
  ASSERT_TRUE(t.quote->pcr_values);
  ASSERT_EQ(t.quote->pcr_values->size(), 2u);
  // The first entry was written as an object with named members, the second as the positional
  // array [0,[]]; one list may mix both forms.
  EXPECT_EQ((*t.quote->pcr_values)[0], (PcrValue{7, {255}}));
  EXPECT_EQ((*t.quote->pcr_values)[1], (PcrValue{0, {}}));
  EXPECT_EQ(t.ek_cert, (Bytes{48, 130}));
  EXPECT_FALSE(t.ak_public_key);

  auto android = PlatformAttestation::from_json_value(
      parse(R"({"Android":{"key_attestation_chain":[[1],[2,3]],"strongbox_backed":false}})"));
  ASSERT_TRUE(android);
  EXPECT_EQ(std::get<AndroidAttestation>(android->value).key_attestation_chain, (std::vector<Bytes>{{1}, {2, 3}}));

  // The positional form has to supply all seven elements, so an optional one without a value is
  // written as null to keep the later ones in place. The serial is 2^32 - 1, the largest accepted;
  // 4294967296 is among the refusals below.
  auto se = PlatformAttestation::from_json_value(parse(R"({"ExternalSecureElement":
      ["YubiKey 5",[48],[[48],[49]],null,4294967295,true,false]})"));
  ASSERT_TRUE(se) << se.error().message;
  EXPECT_EQ(std::get<ExternalSecureElementAttestation>(se->value).serial, 4294967295u);

  // The extra member `note`, nested content included, is ignored rather than refused.
  auto sw = PlatformAttestation::from_json_value(parse(R"({"Software":{"key_derivation":"a","storage":"b",
      "security_warning":"c","note":{"x":[1,null]}}})"));
  ASSERT_TRUE(sw);
  EXPECT_EQ(std::get<SoftwareAttestation>(sw->value), (SoftwareAttestation{"a", "b", "c"}));
}

// A present but empty list must stay distinguishable from no list at all, so `pcr_values` may not
// collapse to one empty state.
TEST(PlatformAttestation, PcrListAbsentDiffersFromEmpty) {
  auto empty = TpmQuoteData::from_json_value(parse(
      R"({"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[],"pcr_values":[],"timestamp":1})"));
  auto absent = TpmQuoteData::from_json_value(
      parse(R"({"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[],"timestamp":1})"));
  ASSERT_TRUE(empty && absent);
  ASSERT_TRUE(empty->pcr_values);
  EXPECT_TRUE(empty->pcr_values->empty());
  EXPECT_FALSE(absent->pcr_values);
}

// The text must itself be valid JSON, since parse reports a failure otherwise; only the decoding
// step is meant to refuse it.
struct Refusal {
  std::string text;
  std::string message;
};

TEST(PlatformAttestation, RefusalsCarryFixedMessages) {
  // Where several faults are present, the expected message fixes which is found first.
  // {"Tpm":{"discrete":false}} lacks both `tpm_version` and `manufacturer`, and the former is
  // reported. {"Ios":...,"Tpm":{}} is refused for having two keys, not for the empty Tpm record.
  // Numbers unfit for a byte, such as 256, -1 and 1.5, give "invalid number", while a boolean or
  // string gives a type error.
  const std::vector<Refusal> cases = {
      {R"("Ios")", "invalid type: unit variant, expected newtype variant"},
      {R"("Bogus")", "unknown variant `Bogus`, expected one of `Android`, `Ios`, `Tpm`, `Software`, `ExternalSecureElement`"},
      {R"({"ios":{"secure_enclave":true}})", "unknown variant `ios`, expected one of `Android`, `Ios`, `Tpm`, `Software`, `ExternalSecureElement`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Ios":{"secure_enclave":true},"Tpm":{}})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: number, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({"Ios":{}})", "missing field `secure_enclave`"},
      {R"({"Ios":{"secure_enclave":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"Ios":{"secure_enclave":true,"secure_enclave":true}})", "duplicate field `secure_enclave`"},
      {R"({"Ios":null})", "invalid type: unit value, expected struct IosAttestation"},
      {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"x"}})", "missing field `discrete`"},
      {R"({"Tpm":{"discrete":false}})", "missing field `tpm_version`"},
      {R"({"Software":["a","b"]})", "invalid length 2, expected struct SoftwareAttestation with 3 elements"},
      {R"({"Software":["a","b","c","d"]})", "invalid length 4, expected fewer elements in array"},
      // The elements present are read before the array's length is judged.
      {R"({"Software":["a",5]})", "invalid type: number, expected a string"},
      {R"({"Software":["a",5,"c","d"]})", "invalid type: number, expected a string"},
      {R"({"Tpm":["2.0","x",true,{"quoted":[]}]})", "missing field `signature`"},
      {R"({"Android":{"key_attestation_chain":"AAEC","strongbox_backed":true}})", "invalid type: string \"AAEC\", expected a sequence"},
      {R"({"Android":{"key_attestation_chain":[[256]],"strongbox_backed":true}})", "invalid number"},
      {R"({"ExternalSecureElement":["h","MA==",[],null,null,true,true]})", "invalid type: string \"MA==\", expected a sequence"},
      {R"({"ExternalSecureElement":["h",[300],[],null,null,true,true]})", "invalid number"},
      {R"({"ExternalSecureElement":["h",[],[],null,4294967296,true,true]})", "invalid number"},
      {R"({"ExternalSecureElement":["h",[],[],null,null,true]})", "invalid length 6, expected struct ExternalSecureElementAttestation with 7 elements"},
      {R"({"Ios":{"secure_enclave":true,"app_attest":[1.5]}})", "invalid number"},
      {R"({"Ios":{"secure_enclave":true,"app_attest":[-1]}})", "invalid number"},
      {R"({"Ios":{"secure_enclave":true,"app_attest":[true]}})", "invalid type: boolean `true`, expected u8"},
  };
  for (const auto& c : cases) {
    auto r = PlatformAttestation::from_json_value(parse(c.text));
    // An accepted case ends the test here, because error() below may only be read from a failed
    // result. A wrong message does not stop the loop, so the remaining cases still report.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(PcrValue, IndexMustBeU8) {
  // 1e2 equals 100 and would fit in a u8, yet it is refused: the index must be written as a plain
  // integer, not merely have an integral value.
  const std::vector<Refusal> cases = {
      {R"({"index":256,"digest":[]})", "invalid number"},
      {R"({"index":-1,"digest":[]})", "invalid number"},
      {R"({"index":1.5,"digest":[]})", "invalid number"},
      {R"({"index":1e2,"digest":[]})", "invalid number"},
      {R"({"index":"3","digest":[]})", "invalid type: string \"3\", expected u8"},
      {R"("x")", "invalid type: string \"x\", expected struct PcrValue"},
  };
  for (const auto& c : cases) {
    auto r = PcrValue::from_json_value(parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Named members may come in either order, and 255 is the upper limit just below the refused 256.
  auto ok = PcrValue::from_json_value(parse(R"({"digest":[1],"index":255})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->index, 255);
}

}  // namespace
}  // namespace orvim::keyring
