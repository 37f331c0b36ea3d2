// Record-level checks: the clock-skew bound, org write authority through a
// signed grant chain, and the partner steward rules (sorted set arrays, then
// the founder quorum over the envelope's RFC 8785 bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-verify-core/tests/test_signer.hpp"
#include "persist/federation/records/checks.hpp"
#include "persist/tests/records_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::at;
using testing::parse_tree;
using verify::testing::TestSigner;

// Folds success and failure into one string, so a single comparison checks the outcome and, when
// it differs, prints the error message.
std::string failure(const Result<void, FederationError>& r) { return r ? std::string("OK") : r.error().message; }

// The bound is one-sided and inclusive: exactly 08:05:00 passes against a now of 08:00:00, one
// millisecond more fails, and a time years in the past passes.
TEST(RecordsChecks, AssertedAtMayLeadNowByAtMostFiveMinutes) {
  const UtcTime now = at("2026-03-01T08:00:00Z");
  EXPECT_EQ(failure(check_asserted_at_skew(at("2026-03-01T08:05:00Z"), now)), "OK");
  EXPECT_EQ(failure(check_asserted_at_skew(at("2020-01-01T00:00:00Z"), now)), "OK");
  auto late = check_asserted_at_skew(at("2026-03-01T08:05:00.001Z"), now);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, FederationErrorKind::ClockSkewViolation);
  // Times in the message carry a +00:00 offset, and the fraction appears only where it is not
  // zero: .001 for asserted_at, none for now.
  EXPECT_EQ(late.error().message,
            "clock-skew violation: asserted_at 2026-03-01T08:05:00.001+00:00 is more than 5 minutes past now "
            "2026-03-01T08:00:00+00:00 (§0.7)");
}

// Builds a grant whose signed envelope repeats the row's user, org, role, status and attesting
// key. Keep both sides equal when changing a field. The attestation_id stands only in the row and
// is not signed.
OrgMembership membership(const TestSigner& attester, const std::string& user, const std::string& role) {
  OrgMembership m;
  m.attestation_id = "m-" + user;
  m.user_id = user;
  m.org_id = "org-1";
  m.role = role;
  m.status = "active";
  m.attesting_key_id = attester.member_id();
  m.signed_envelope = json::Value::object();
  m.signed_envelope.set("user_id", json::Value::string(user));
  m.signed_envelope.set("org_id", json::Value::string("org-1"));
  m.signed_envelope.set("attesting_key_id", json::Value::string(attester.member_id()));
  m.signed_envelope.set("status", json::Value::string("active"));
  m.signed_envelope.set("role", json::Value::string(role));
  // Canonical JSON sorts the keys, so the order of the set calls above does not affect the signed
  // bytes. Both signatures cover these same bytes.
  const std::string bytes = *crypto::to_jcs_bytes(m.signed_envelope);
  const auto sig = attester.sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  m.ed25519_signature_base64 = base64_encode(sig.ed25519);
  m.mldsa65_signature_base64 = base64_encode(sig.mldsa65);
  return m;
}

TEST(RecordsChecks, OrgWriteAuthorityFollowsTheGrantChain) {
  const TestSigner root(1, "root");
  const TestSigner other(2, "other");
  // The directory supplies keys for both signers, but only root is listed as a trust root; the
  // last case below depends on that difference.
  const std::vector<verify::ThresholdMember> directory = {root.member(), other.member()};
  const std::vector<std::string> roots = {"root"};

  // A root key needs no grant: the empty membership list is enough.
  EXPECT_EQ(failure(check_org_write_authority("root", "org-1", {}, directory, roots)), "OK");
  const std::vector<OrgMembership> granted = {membership(root, "actor", "org_admin")};
  EXPECT_EQ(failure(check_org_write_authority("actor", "org-1", granted, directory, roots)), "OK");

  auto none = check_org_write_authority("actor", "org-1", {}, directory, roots);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FederationErrorKind::OperationalAuthority);
  EXPECT_EQ(none.error().message,
            "operational-data authority not established: actor actor lacks OrgAdmin in org org-1 (reason: NoQualifyingGrant)");
  // This grant is properly signed by the root, but its role does not qualify, so the reason is the
  // same as with no grant at all.
  const std::vector<OrgMembership> viewer = {membership(root, "actor", "viewer")};
  EXPECT_EQ(failure(check_org_write_authority("actor", "org-1", viewer, directory, roots)),
            "operational-data authority not established: actor actor lacks OrgAdmin in org org-1 (reason: NoQualifyingGrant)");
  // Here the role is right and the attester's key is in the directory, but the attester is neither
  // a root nor granted anything itself, so the chain ends without an anchor.
  const std::vector<OrgMembership> unanchored = {membership(other, "actor", "org_admin")};
  EXPECT_EQ(failure(check_org_write_authority("actor", "org-1", unanchored, directory, roots)),
            "operational-data authority not established: actor actor lacks OrgAdmin in org org-1 (reason: ChainNotAnchored)");
}

TEST(RecordsChecks, PartnerStewardsNeedSortedSetsAndAQuorum) {
  const TestSigner a(3, "steward-a");
  const TestSigner b(4, "steward-b");
  const std::vector<verify::ThresholdMember> roster = {a.member(verify::MemberRole::Founder),
                                                       b.member(verify::MemberRole::Founder)};
  // The passing envelope also fixes what the sort check tolerates: repeated entries ("b","b"), an
  // array of numbers out of order (3,1) and a value that is not an array.
  SignedPartnerRecord s;
  s.partner_record.signed_envelope =
      parse_tree(R"({"capabilities_granted":["a","b","b"],"capabilities_denied":[3,1],"geographic_restrictions":"x","license_id":"l"})");
  // Both stewards must sign the canonical bytes of the very envelope stored in the record, so the
  // envelope has to be final before this line.
  const std::string bytes = *crypto::to_jcs_bytes(s.partner_record.signed_envelope);
  const ByteSpan msg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  s.steward_signatures = {a.threshold_signature(msg), b.threshold_signature(msg)};
  s.threshold = 2;
  EXPECT_EQ(failure(verify_partner_record_stewards(s, roster)), "OK");

  // Dropping one of the two signatures leaves 1 valid signature against a threshold of 2.
  SignedPartnerRecord short_one = s;
  short_one.steward_signatures.pop_back();
  EXPECT_EQ(failure(verify_partner_record_stewards(short_one, roster)),
            "operational-data authority not established: partner_record quorum: Integrity check error: "
            "partner_record steward quorum not met: insufficient distinct valid signatures: 1 < threshold 2");

  // The copied signatures no longer match the replaced envelope, yet the sort error is what comes
  // back, which shows that ordering is checked before the quorum. "B" is byte 0x42 and "b" is
  // 0x62, so ["b","B"] is out of order.
  SignedPartnerRecord unsorted = s;
  unsorted.partner_record.signed_envelope =
      parse_tree(R"({"allowed_identity_templates":["a"],"capabilities_granted":["b","B"]})");
  auto r = verify_partner_record_stewards(unsorted, roster);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FederationErrorKind::SetSemanticsUnsorted);
  EXPECT_EQ(r.error().message,
            "partner_record set-semantics array not sorted: Integrity check error: set-semantics array "
            "`capabilities_granted` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would diverge");
}

}  // namespace
}  // namespace orvim::persist::federation
