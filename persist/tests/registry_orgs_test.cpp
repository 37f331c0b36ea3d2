// Partner records on SQLite: the exact quorum shortfall and rollback texts,
// and the stored row read back exactly (steward signatures and threshold
// rebuilt from their columns, the row hash computed by the store).
#include <gtest/gtest.h>

#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::Signer;

// The roster entry carries the same key_id that partner() writes into each signature, plus both
// public keys, so one Signer supplies both sides of a quorum check.
verify::ThresholdMember founder(const Signer& s) {
  return {s.key_id, s.ed_pub_b64, s.pq_pub_b64, verify::MemberRole::Founder};
}

// Calls differ only in attestation id, revision and signers; the licence is lic-1 each time, so
// two records from here compete in one revision history. The signatures cover only the canonical
// bytes of signed_envelope, so a test that replaces the envelope afterwards must sign again.
SignedPartnerRecord partner(std::string att, std::uint64_t revision, std::initializer_list<const Signer*> signers) {
  SignedPartnerRecord sr;
  PartnerRecord& p = sr.partner_record;
  p.attestation_id = std::move(att);
  p.license_id = "lic-1";
  p.partner_id = "p-1";
  p.org_id = "org-1";
  p.license_type = "standard";
  p.max_autonomy_tier = "supervised";
  p.requires_supervisor = true;
  p.deployment_limit = 7;
  p.offline_grace_hours = 12;
  p.status = "active";
  p.revision = revision;
  p.issued_at = testing::t0();
  p.expires_at = UtcTime{testing::t0().seconds + 86400, 0};
  // The quarter-second fraction makes the later whole-record comparison also cover sub-second
  // precision in the stored time.
  p.asserted_at = UtcTime{testing::t0().seconds, 250'000'000};
  p.signed_envelope = testing::obj(R"({"license_id":"lic-1","revision":)" + std::to_string(revision) + "}");
  const std::string bytes = testing::jcs(p.signed_envelope);
  for (const Signer* s : signers) {
    auto [ed, pq] = s->sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    sr.steward_signatures.push_back({s->key_id, ed, pq});
  }
  // Fixed at 2 however many signers are passed, so a single signer gives a record that is one
  // signature short.
  sr.threshold = 2;
  return sr;
}

TEST(RegistryOrgs, PartnerQuorumShortfallAndRollbackTexts) {
  auto dir = testing::open_directory();
  const Signer a("steward-a", 1), b("steward-b", 2), c("steward-c", 3);
  const std::vector<verify::ThresholdMember> roster = {founder(a), founder(b), founder(c)};

  // One valid signature from a roster member against a threshold of 2 gives the "1 < threshold 2"
  // in the text below.
  auto short_one = dir->put_partner_record(partner("pr-1", 1, {&a}), roster);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().kind, FederationErrorKind::OperationalAuthority);
  EXPECT_EQ(short_one.error().message,
            "operational-data authority not established: partner_record quorum: Integrity check error: "
            "partner_record steward quorum not "
            "met: insufficient distinct valid signatures: 1 < threshold 2");

  auto stored = partner("pr-1", 1, {&a, &b});
  ASSERT_TRUE(dir->put_partner_record(stored, roster));
  // A new attestation id and a different but sufficient pair of signers leave only the revision to
  // object to: 1 is not greater than the stored 1.
  auto again = dir->put_partner_record(partner("pr-2", 1, {&a, &c}), roster);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "partner_record revision rollback for license_id lic-1: submitted revision 1 does not exceed existing 1");

  auto listed = dir->list_signed_partner_records_since(std::nullopt, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The submitted record carried no row hash, so the expected one is filled in here before the two
  // are compared as a whole.
  stored.partner_record.persist_row_hash = stored.partner_record.compute_persist_row_hash();
  EXPECT_EQ((*listed)[0], stored);
  // The lower bound is exclusive: the only row has exactly this asserted_at, so the page is empty.
  auto page = dir->list_partner_records_since(stored.partner_record.asserted_at, 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
}

// The revision check reads the licence's history as the licence's list reads
// it: a stored row that no longer decodes refuses the next revision with the
// list's own error, and nothing is stored; other licences are not read.
TEST(RegistryOrgs, ADamagedLicenceHistoryRefusesTheNextRevision) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  const Signer a("steward-a", 1), b("steward-b", 2);
  const std::vector<verify::ThresholdMember> roster = {founder(a), founder(b)};
  ASSERT_TRUE(dir->put_partner_record(partner("pr-1", 1, {&a, &b}), roster));
  ASSERT_TRUE(conn->lock()->execute_batch("UPDATE federation_partner_records SET signed_envelope = 'not json'"));
  auto listed = dir->list_partner_records_for("lic-1");
  ASSERT_FALSE(listed);
  // Revision 2 exceeds the stored 1 and two stewards signed it, so the unreadable row is the only
  // obstacle.
  auto put = dir->put_partner_record(partner("pr-2", 2, {&a, &b}), roster);
  ASSERT_FALSE(put) << "a revision was admitted against a history that does not read";
  EXPECT_EQ(put.error().kind, listed.error().kind);
  EXPECT_EQ(put.error().message, listed.error().message);
  // The lock is held only for the duration of the call, and the statement, declared after it, is
  // destroyed first. EXPECT is used because gtest's ASSERT macros cannot return from a lambda that
  // yields a value.
  auto count = [&] {
    auto c = conn->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM federation_partner_records");
    EXPECT_TRUE(st && *st->step());
    return st->column_int64(0);
  };
  EXPECT_EQ(count(), 1);

  // partner() signed an envelope naming lic-1. Moving the record to lic-2 replaces that envelope,
  // so the old signatures are dropped and both stewards sign the new bytes.
  auto other = partner("pr-3", 1, {&a, &b});
  other.partner_record.license_id = "lic-2";
  other.partner_record.signed_envelope = testing::obj(R"({"license_id":"lic-2","revision":1})");
  const std::string bytes = testing::jcs(other.partner_record.signed_envelope);
  other.steward_signatures.clear();
  for (const Signer* s : {&a, &b}) {
    auto [ed, pq] = s->sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    other.steward_signatures.push_back({s->key_id, ed, pq});
  }
  // Revision 1 is accepted because lic-2 has no earlier row, even though the damaged lic-1 row is
  // still in the table.
  auto fresh = dir->put_partner_record(other, roster);
  EXPECT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(count(), 2);
}

// A stored partner row reads its integers by narrowing (never failing) and
// refuses a signed envelope that is not JSON at that column's position.
TEST(RegistryOrgs, StoredPartnerRowsNarrowAndFailAtTheirColumn) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  // Plain SQL sets column values directly: 4294967297 is 2^32 + 1, which narrows to 1, and a
  // requires_supervisor of 2 must read as true.
  ASSERT_TRUE(conn->lock()->execute_batch(
      "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
      "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
      "expires_at, asserted_at, signed_envelope, withdrawn_at, persist_row_hash, steward_signatures, threshold) "
      "VALUES ('a1', 'l1', 'p', 'o', 't', 'm', 2, 4294967297, 5, 'active', 3, '2025-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '{}', NULL, 'h', '[]', 0)"));
  auto rows = dir->list_partner_records_for("l1");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].deployment_limit, 1u);  // the low 32 bits
  EXPECT_EQ((*rows)[0].offline_grace_hours, 5u);
  EXPECT_EQ((*rows)[0].revision, 3u);
  EXPECT_TRUE((*rows)[0].requires_supervisor);
  EXPECT_FALSE((*rows)[0].withdrawn_at);
  // Listing does not apply the quorum rule again: a row with no signatures and threshold 0 is
  // still returned.
  auto signed_rows = dir->list_signed_partner_records_since(std::nullopt, 10);
  ASSERT_TRUE(signed_rows) << signed_rows.error().message;
  ASSERT_EQ(signed_rows->size(), 1u);
  EXPECT_TRUE((*signed_rows)[0].steward_signatures.empty());
  EXPECT_EQ((*signed_rows)[0].threshold, 0u);

  ASSERT_TRUE(conn->lock()->execute_batch("UPDATE federation_partner_records SET signed_envelope = ''"));
  auto bad = dir->list_partner_records_for("l1");
  ASSERT_FALSE(bad);
  // Columns count from zero, and signed_envelope is the fifteenth in the insert list above, hence
  // 14. Reordering the columns the reader selects would change this text.
  EXPECT_NE(bad.error().message.find("Conversion error from type Text at index: 14, "), std::string::npos)
      << bad.error().message;
}

}  // namespace
}  // namespace orvim::persist::federation
