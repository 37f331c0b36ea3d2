// Location proofs and the geographic communities they admit to, on the
// SQLite directory.
#include <gtest/gtest.h>

#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

// The tests rely on how these cells nest. The resolution 7 cell lies inside the resolution 5 one,
// which lies inside the resolution 4 one. Replacing one of them means keeping that nesting, or the
// containment checks below lose their meaning.
constexpr const char* kRes5 = "85283473fffffff";
constexpr const char* kRes7Child = "872834700ffffff";
constexpr const char* kRes8Child = "8828347001fffff";
constexpr const char* kRes4Parent = "8428347ffffffff";

// The resolution is passed apart from the cell so that a test can make the two disagree. The
// offset shifts asserted_at by whole seconds from t0, and withdrawn_at stays unset, which leaves
// the proof in force.
LocationProof proof(std::string subject, std::string cell, std::uint8_t res, std::int64_t asserted_offset = 0) {
  LocationProof p;
  p.subject_key_id = std::move(subject);
  p.cell_id = std::move(cell);
  p.cell_resolution = res;
  p.asserted_at = UtcTime{t0().seconds + asserted_offset, 0};
  return p;
}

// The key is fixed at geo-1, so a caller must register that key first and can hold only one such
// community per directory.
Community geographic(std::string cell, std::vector<std::string> members) {
  Community c;
  c.community_key_id = "geo-1";
  c.community_name = "Valley";
  for (auto& m : members) c.members.push_back(CommunityMember{m, t0(), std::nullopt});
  c.founded_at = t0();
  c.consensus_protocol = "majority";
  // The cell is spliced into the JSON text without escaping, so it must not contain quotes or
  // backslashes.
  c.policy_blob = obj(R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":")" + cell + R"("}})");
  return c;
}

TEST(GroupsLocation, RoughProofsAdmitMembersOfTheirCell) {
  auto dir = open_directory();
  const Signer steward{"steward", 1}, m1{"m1", 2}, m2{"m2", 3}, geo{"geo-1", 4};
  ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
  for (const Signer* s : {&m1, &m2, &geo}) ASSERT_TRUE(dir->put_public_key(key_record(*s, "human", steward)).has_value());

  // Each case gets past the check before it. Resolution 8 breaks the bound of 7; declaring 7 for
  // the same cell meets the bound but contradicts the 8 encoded in the cell; the last agrees on 7
  // but is written in uppercase.
  const std::pair<LocationProof, std::string> refused[] = {
      {proof("m1", kRes8Child, 8),
       "invalid argument: location_proof resolution 8 exceeds the \u00a70.8.1 rough-only bound (7) \u2014 "
       "over-precise location is refused"},
      {proof("m1", kRes8Child, 7),
       "invalid argument: location_proof cell_resolution 7 disagrees with cell_id's encoded resolution 8"},
      {proof("m1", "872834700FFFFFF", 7), "invalid argument: location_proof cell_id must be lowercase hex (got "
                                          "872834700FFFFFF)"},
  };
  for (const auto& [p, text] : refused) EXPECT_EQ(dir->put_location_proof(p).error().message, text);
  EXPECT_TRUE(dir->list_location_proofs_for("m1")->empty());
  // No key is registered for this subject, and that counts as a bad argument rather than a storage
  // failure.
  EXPECT_EQ(dir->put_location_proof(proof("nobody", kRes5, 5)).error().kind, FederationErrorKind::InvalidArgument);

  // m1: an in-force proof inside the cell; m2: only a withdrawn one and one
  // in the parent cell.
  ASSERT_TRUE(dir->put_location_proof(proof("m1", kRes7Child, 7, 10)).has_value());
  LocationProof withdrawn = proof("m2", kRes7Child, 7);
  withdrawn.withdrawn_at = t0();
  ASSERT_TRUE(dir->put_location_proof(withdrawn).has_value());
  // Containment runs one way: the resolution 4 cell covers the resolution 5 constraint, so a proof
  // this coarse does not show that m2 is inside it.
  ASSERT_TRUE(dir->put_location_proof(proof("m2", kRes4Parent, 4, 5)).has_value());
  // Repeating a stored proof is an error, not a silent success, and it surfaces as Backend. The
  // size check below confirms that no third row appeared.
  EXPECT_EQ(dir->put_location_proof(proof("m2", kRes4Parent, 4, 5)).error().kind, FederationErrorKind::Backend);
  auto listed = dir->list_location_proofs_for("m2");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // The directory fills in persist_row_hash, so the expected copy has to compute it before the
  // whole records can be compared.
  EXPECT_EQ((*listed)[0], [&] {
    LocationProof p = withdrawn;
    p.persist_row_hash = p.compute_persist_row_hash();
    return p;
  }());

  auto refused_member = dir->put_community(geographic(kRes5, {"m1", "m2"}));
  ASSERT_FALSE(refused_member.has_value());
  EXPECT_EQ(refused_member.error().message,
            std::string("invalid argument: geographic community member m2 has no in-force location_proof contained "
                        "in the constraint cell ") +
                kRes5 + " (QJT \u00a78.1.13.2)");
  ASSERT_TRUE(dir->put_community(geographic(kRes5, {"m1"})).has_value());

  // A community is found from a cell inside its constraint or from the constraint cell itself, but
  // not from a larger cell around it.
  const std::pair<const char*, std::size_t> containing[] = {{kRes7Child, 1}, {kRes5, 1}, {kRes4Parent, 0}};
  for (const auto& [cell, n] : containing) EXPECT_EQ(dir->communities_containing(cell)->size(), n) << cell;
}

// Stored proofs read back by their columns' rules: the evidence blob is
// absent only when NULL, and a resolution stored around the table's CHECK
// keeps its low 8 bits.
TEST(GroupsLocation, StoredProofRowsReadByTheirRules) {
  // The test keeps the connection so that it can write rows by raw SQL into the same store the
  // directory reads.
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  ASSERT_TRUE(conn->lock()->execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES ('s1', 'ed', 'hybrid', 'agent', 'a', '2020-01-01T00:00:00Z', '{}', "
      "x'00', 's', 's1', '2020-01-01T00:00:00Z', 'h');"
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, "
      "attestation_evidence, persist_row_hash) VALUES ('s1', 'c', 15, '2025-01-01T00:00:01Z', NULL, 'h'), "
      "('s1', 'c', 257, '2025-01-01T00:00:02Z', x'', 'h');"
      "PRAGMA ignore_check_constraints = OFF"));
  auto proofs = dir->list_location_proofs_for("s1");
  ASSERT_TRUE(proofs) << proofs.error().message;
  ASSERT_EQ(proofs->size(), 2u);
  // Reading does not apply the bound of 7 that put_location_proof enforces, so 15 comes back
  // unchanged.
  EXPECT_EQ((*proofs)[0].cell_resolution, 15);
  EXPECT_FALSE((*proofs)[0].attestation_evidence);
  // 257 is 256 + 1, so its low 8 bits leave 1.
  EXPECT_EQ((*proofs)[1].cell_resolution, 1);
  ASSERT_TRUE((*proofs)[1].attestation_evidence);
  EXPECT_TRUE((*proofs)[1].attestation_evidence->empty());
}

}  // namespace
}  // namespace orvim::persist::federation::testing
