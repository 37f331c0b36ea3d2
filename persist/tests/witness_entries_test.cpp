// Stored wholeness-witness entries: the root check, first-failure order of a
// scan, the comparison outcome passed through, and the equivocation event.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "persist/verify/witness.hpp"

namespace orvim::persist::witness {
namespace {

using federation::StoredWholenessWitness;
using federation::WitnessAdmitError;

// Byte i of the first sixteen is 0x11 times i, and the second half repeats the first. Byte 5 is
// therefore 0x55 and byte 31 is 0xff, so a wrong offset or swapped digits would show in the
// checks.
const std::string kRootLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kRootUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Entries built with the defaults share peer, epoch and namespaces, so two of them can differ in
// nothing but the root. The namespaces are out of sorted order to let a test see whether their
// order is kept.
StoredWholenessWitness entry(std::string root, std::int64_t epoch = 7, std::string peer = "p") {
  StoredWholenessWitness w;
  w.peer_id = std::move(peer);
  w.epoch_id = epoch;
  w.observed_at_unix_ms = 1'700'000'000'000;
  w.claim_namespaces = {"ns.b", "ns.a"};
  w.merkle_root = std::move(root);
  w.leaf_count = 3;
  w.witness_version = 1;
  w.signature = "sig";
  return w;
}

TEST(WitnessEntries, RootMustBeSixtyFourHexDigitsOfEitherCase) {
  auto lower = check_witness_entry(entry(kRootLower));
  auto upper = check_witness_entry(entry(kRootUpper));
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(lower->merkle_root, upper->merkle_root);
  EXPECT_EQ(lower->merkle_root[0], 0x00);
  EXPECT_EQ(lower->merkle_root[5], 0x55);
  EXPECT_EQ(lower->merkle_root[31], 0xff);
  EXPECT_EQ(lower->peer_id, "p");
  EXPECT_EQ(lower->epoch_id, 7u);
  EXPECT_EQ(lower->leaf_count, 3u);
  EXPECT_EQ(lower->claim_namespaces, (std::vector<std::string>{"ns.b", "ns.a"}));

  // In turn: one digit short, one digit too many, 64 characters with a non-hex first one, 64
  // characters ending in two spaces, and empty. Length and digits are thus tested apart, and
  // padding does not count as digits.
  for (const std::string& bad : {kRootLower.substr(0, 63), kRootLower + "0", "g" + kRootLower.substr(1),
                                kRootLower.substr(0, 62) + "  ", std::string()}) {
    auto r = check_witness_entry(entry(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), WitnessAdmitError::malformed_root());
    EXPECT_EQ(r.error().code(), "witness_admit_malformed_root");
    EXPECT_EQ(r.error().message, "wholeness witness malformed merkle_root (not 64 hex chars)");
  }
}

TEST(WitnessEntries, FirstMalformedEntryEndsTheScan) {
  // The third entry differs in root from the first; it would be an
  // equivocation if the scan reached it.
  std::string other = kRootLower;
  // The root stays valid hex but its first byte goes from 0x00 to 0x90.
  other[0] = '9';
  std::vector<StoredWholenessWitness> three{entry(kRootLower), entry("xyz"), entry(other)};
  auto r = parse_entries(three);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, federation::WitnessAdmitKind::MalformedRoot);

  // The second entry now has the first one's root in the other case, so the scan reaches the
  // third. That root differs from both earlier entries, yet a single equivocation is expected.
  three[1] = entry(kRootUpper);
  auto found = parse_entries(three);
  ASSERT_TRUE(found);
  const auto* list = std::get_if<std::vector<verify::WitnessEquivocation>>(&*found);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].epoch_id, 7u);

  // Outcomes without an equivocation come back as the comparison gives them.
  std::vector<StoredWholenessWitness> same{entry(kRootLower), entry(kRootUpper)};
  auto consistent = parse_entries(same);
  ASSERT_TRUE(consistent);
  EXPECT_TRUE(std::holds_alternative<verify::WitnessConsistent>(*consistent));
  // Different roots for epochs 7 and 8 do not contradict each other, so this is divergence and not
  // equivocation.
  std::vector<StoredWholenessWitness> epochs{entry(kRootLower, 7), entry(other, 8)};
  auto divergent = parse_entries(epochs);
  ASSERT_TRUE(divergent);
  EXPECT_TRUE(std::holds_alternative<verify::WitnessDivergent>(*divergent));
}

TEST(WitnessEntries, EquivocationEventIdDependsOnlyOnTheEquivocation) {
  verify::WitnessEquivocation eq;
  eq.peer_id = "p";
  eq.epoch_id = 7;
  eq.claim_namespaces = {"ns.a", "ns.b"};
  eq.first_root.fill(0xAB);
  eq.second_root.fill(0x01);
  const UtcTime at{1'800'000'000, 0};
  const auto ev = compare(eq, at);
  const std::string b = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "01";
    return s;
  }();
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  // The id is built from the peer, the epoch and both roots in lower-case hex, first root before
  // second. Namespaces and time are left out of it.
  EXPECT_EQ(ev.event_id, "witness_equivocation:p:7:" + ab + ":" + b);
  EXPECT_EQ(ev.kind, "witness_equivocation");
  EXPECT_EQ(ev.target_key_id, std::optional<std::string>("p"));
  EXPECT_FALSE(ev.subject_key_id);
  EXPECT_EQ(ev.emitted_at, at);
  EXPECT_EQ(json::to_compact_string(ev.detail),
            R"({"peer_id":"p","epoch_id":7,"claim_namespaces":["ns.a","ns.b"],"root_a":")" + ab +
                R"(","root_b":")" + b + R"("})");
  // Another time must give the same id, so one equivocation reported twice can be recognised as
  // the same.
  EXPECT_EQ(compare(eq, UtcTime{1, 0}).event_id, ev.event_id);
  EXPECT_EQ(hex_32(eq.second_root), b);
}

TEST(WitnessEntries, UnsupportedVersionNamesBothNumbers) {
  // The first argument is the version found, the second the one supported; swapping them would
  // still compile.
  const auto e = WitnessAdmitError::unsupported_version(3, 1);
  EXPECT_EQ(e.code(), "witness_admit_unsupported_version");
  EXPECT_EQ(e.message, "unsupported wholeness witness_version 3 (this build supports 1)");
}

}  // namespace
}  // namespace orvim::persist::witness
