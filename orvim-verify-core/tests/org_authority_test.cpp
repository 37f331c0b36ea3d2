/*
 * Exercises two decisions that rest on signed JSON: whether an actor holds a role in an
 * organization, and whether enough founders signed a partner record. For the first, grant() makes
 * signed records and resolve_org_authority must find a fitting one for the actor and follow its
 * attesters up to a root key. For the second, signatures over one document are counted against a
 * roster and a threshold. Both depend on signing the canonical bytes of the same JSON value that
 * is handed to the resolver or verifier.
 */
#include "orvim-verify-core/org_authority.hpp"

#include <gtest/gtest.h>

#include "orvim-crypto/canonical_json.hpp"
#include "test_signer.hpp"

namespace orvim::verify {
namespace {

using testing::TestSigner;

// Only root is named as a trust root below; the directory pins the other four as well, so being
// pinned alone gives no authority.
struct Keys {
  TestSigner root{21, "root"}, admin{22, "admin"}, km{23, "km"}, actor{24, "actor"}, other{25, "other"};
  std::vector<ThresholdMember> directory() const {
    return {root.member(), admin.member(), km.member(), actor.member(), other.member()};
  }
};
const Keys& keys() {
  static const Keys k;
  return k;
}

// Makes a grant whose attesting_key_id belongs to the key that signs it. The text "<missing>" for
// status or role leaves that field out, which differs from an empty value. With hybrid false the
// record carries the Ed25519 signature alone.
SignedEnvelopeRecord grant(const TestSigner& attester, std::string user, std::string role, std::string status = "active",
                           std::string org = "org-1", bool hybrid = true) {
  json::Value env = json::Value::object();
  env.set("user_id", json::Value::string(std::move(user)));
  env.set("org_id", json::Value::string(std::move(org)));
  env.set("attesting_key_id", json::Value::string(attester.member_id()));
  if (status != "<missing>") env.set("status", json::Value::string(std::move(status)));
  if (role != "<missing>") env.set("role", json::Value::string(std::move(role)));
  // The bytes must be taken before the envelope is moved into the record below.
  const std::string bytes = *crypto::to_jcs_bytes(env);
  const auto sig = attester.sign(as_bytes(bytes));
  SignedEnvelopeRecord r{base64_encode(sig.ed25519), std::nullopt, std::move(env)};
  if (hybrid) r.mldsa65_signature_base64 = base64_encode(sig.mldsa65);
  return r;
}

const std::vector<std::string> kRoots{"root"};
constexpr OrgAuthorityDecision kAuthorized{true, OrgAuthorityReason::Authorized};
// The two refusals tell how far the search got: no active grant of sufficient role for this actor
// and organization, or such a grant that does not lead to a root through valid signatures.
constexpr OrgAuthorityDecision kNoGrant{false, OrgAuthorityReason::NoQualifyingGrant};
constexpr OrgAuthorityDecision kNotAnchored{false, OrgAuthorityReason::ChainNotAnchored};

TEST(OrgAuthority, RoleAndChainTable) {
  const Keys& k = keys();
  const auto dir = k.directory();
  struct Case {
    const char* name;
    std::vector<SignedEnvelopeRecord> records;
    OrgRole required;
    std::vector<ThresholdMember> directory;
    OrgAuthorityDecision want;
  };
  // org_admin covers viewer, but key_manager does not cover org_admin, nor viewer operator. Status
  // must be exactly "active". An Ed25519-only grant gives ChainNotAnchored, so the role matched
  // and the signature failed. In the chain actor, admin, root the middle link must be an
  // org_admin; a key_manager cannot pass authority on. The cycle runs from admin to other and back
  // without meeting a root, and must end as not anchored.
  const Case cases[] = {
      {"key_manager grant, key_manager asked", {grant(k.root, "actor", "key_manager")}, OrgRole::KeyManager, dir, kAuthorized},
      {"key_manager grant, org_admin asked", {grant(k.root, "actor", "key_manager")}, OrgRole::OrgAdmin, dir, kNoGrant},
      {"org_admin qualifies for viewer", {grant(k.root, "actor", "org_admin")}, OrgRole::Viewer, dir, kAuthorized},
      {"viewer only for viewer", {grant(k.root, "actor", "viewer")}, OrgRole::Operator, dir, kNoGrant},
      {"revoked", {grant(k.root, "actor", "org_admin", "revoked")}, OrgRole::Viewer, dir, kNoGrant},
      {"Active", {grant(k.root, "actor", "org_admin", "Active")}, OrgRole::Viewer, dir, kNoGrant},
      {"no status", {grant(k.root, "actor", "org_admin", "<missing>")}, OrgRole::Viewer, dir, kNoGrant},
      {"role admin", {grant(k.root, "actor", "admin")}, OrgRole::Viewer, dir, kNoGrant},
      {"no role", {grant(k.root, "actor", "<missing>")}, OrgRole::Viewer, dir, kNoGrant},
      {"other org", {grant(k.root, "actor", "org_admin", "active", "org-2")}, OrgRole::Viewer, dir, kNoGrant},
      {"ed25519 only", {grant(k.root, "actor", "org_admin", "active", "org-1", false)}, OrgRole::Viewer, dir, kNotAnchored},
      {"root not pinned", {grant(k.root, "actor", "org_admin")}, OrgRole::Viewer,
       {k.admin.member(), k.actor.member()}, kNotAnchored},
      {"through an org_admin", {grant(k.admin, "actor", "operator"), grant(k.root, "admin", "org_admin")},
       OrgRole::Operator, dir, kAuthorized},
      {"through a key_manager", {grant(k.km, "actor", "operator"), grant(k.root, "km", "key_manager")},
       OrgRole::Operator, dir, kNotAnchored},
      {"cycle", {grant(k.admin, "actor", "org_admin"), grant(k.other, "admin", "org_admin"), grant(k.admin, "other", "org_admin")},
       OrgRole::Viewer, dir, kNotAnchored},
      {"no records", {}, OrgRole::Viewer, dir, kNoGrant},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_org_authority("actor", "org-1", c.required, c.records, c.directory, kRoots), c.want) << c.name;
}

TEST(PartnerStewardQuorum, FounderRosterTable) {
  const Keys& k = keys();
  const json::Value doc = *json::parse(R"({"partner_id":"p-1","capabilities_granted":["a","b"],"revision":3})");
  const std::string bytes = *crypto::to_jcs_bytes(doc);
  // Two founders, one plain member and one entry with the default role; only the two founders form
  // the trusted set.
  const std::vector<ThresholdMember> roster{k.root.member(MemberRole::Founder), k.admin.member(MemberRole::Founder),
                                            k.km.member(MemberRole::Member), k.other.member()};
  const auto s_root = k.root.threshold_signature(as_bytes(bytes));
  const auto s_admin = k.admin.threshold_signature(as_bytes(bytes));
  const auto s_km = k.km.threshold_signature(as_bytes(bytes));

  // Success returns the number of valid signatures, here 2, not just a yes.
  EXPECT_EQ(verify_partner_record_steward_quorum(doc, roster, std::vector{s_root, s_admin}, 2), 2u);
  struct Case {
    const char* name;
    std::vector<ThresholdSignature> sigs;
    std::size_t threshold;
    std::string want;
  };
  // Signing twice counts once, and km's signature adds nothing because of its role. A threshold of
  // 3 can't be met by two founders and is refused as such, with no count reported.
  const Case cases[] = {
      {"short by one", {s_root}, 2, "insufficient distinct valid signatures: 1 < threshold 2"},
      {"member-role steward does not count", {s_root, s_km}, 2, "insufficient distinct valid signatures: 1 < threshold 2"},
      {"duplicate", {s_root, s_root}, 2, "insufficient distinct valid signatures: 1 < threshold 2"},
      {"three over two founders", {s_root, s_admin, s_km}, 3, "threshold 3 exceeds the trusted-member-set size 2"},
  };
  for (const auto& c : cases) {
    auto r = verify_partner_record_steward_quorum(doc, roster, c.sigs, c.threshold);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Integrity check error: partner_record steward quorum not met: " + c.want) << c.name;
  }
  // 1e999 parses as JSON but exceeds the range of a double, to which canonical JSON numbers are
  // bound. The call must return an error, and only its kind is compared.
  const json::Value huge = *json::parse(R"({"n":1e999})");
  auto bad = verify_partner_record_steward_quorum(huge, roster, std::vector{s_root}, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, VerifyCoreErrorKind::Integrity);
}

}  // namespace
}  // namespace orvim::verify
