// Directory errors, admission rules, delegation walks, the H3 subset (checked
// against the reference H3 library), hybrid verification and the stage
// pipeline.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>

#include "orvim-crypto/hybrid_signature.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/error_debug.hpp"
#include "persist/pipeline/pipeline.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::federation::testing {
namespace {

TEST(DirectoryErrors, TextsAndKindsFollowTheirTemplates) {
  // The two instants show both spellings: a fraction of 500'000'000 ns prints as .500, while a
  // whole second prints without a fraction.
  EXPECT_EQ(FederationError::revocation_rollback("k", t0(), UtcTime{t0().seconds + 1, 500'000'000}).message,
            "anti-rollback: revocation for k signed_timestamp 2026-01-01 00:00:01.500 UTC is not strictly later than "
            "existing 2026-01-01 00:00:00 UTC");
  // In the message a threshold of 1 prints without a decimal point; the debug form below prints
  // the same number as 1.0.
  EXPECT_EQ(FederationError::trust_below_threshold("k", 0.5, 1).message, "trust score 0.5 for key_id=k is below threshold 1");
  EXPECT_EQ(FederationError::delegated_scope_unauthorized("s", "t", "moderate").message,
            "moderation emission by signer s over target t is not admitted: signer is neither a moderate duty-holder "
            "as-self nor reached by an owner-bound duty-holder via a live moderate-scoped delegates_to chain (QJT "
            "§11.10)");
  // An empty axis still leaves its axis= label, and the message gives only the number of
  // violations. Their texts appear in the debug form.
  EXPECT_EQ(FederationError::envelope_schema_violation("d", "", {}).message,
            "envelope schema violation for dimension d (axis=): 0 violation(s)");
  EXPECT_EQ(FederationError::hardware_type_not_accepted("SoftwareOnly", {"IosSecureEnclave", "TpmDiscrete"}).message,
            "accord_holder hardware_type SoftwareOnly not accepted by policy (accepted=[\"IosSecureEnclave\", "
            "\"TpmDiscrete\"])");
  // The two wrapped errors below report differently. A witness error lends its own code to the
  // outer one, so callers see witness_admit_root_mismatch directly; a scope error keeps the
  // general federation_write_scope_refused outside and its specific code in the scope member.
  auto w = FederationError::witness_admit(WitnessAdmitError::root_mismatch());
  EXPECT_EQ(w.code(), "witness_admit_root_mismatch");
  EXPECT_EQ(w.message,
            "wholeness witness admission rejected: wholeness witness root mismatch (signed root != recompute over "
            "disclosed leaves)");
  auto s = FederationError::write_scope_refused(ScopeError::make(ScopeErrorKind::NoFamilyMembership));
  EXPECT_EQ(s.code(), "federation_write_scope_refused");
  EXPECT_EQ(s.scope->code(), "scope_no_family_membership");
  // The backend prefix is added without looking at the text, so a message that already contains
  // one shows it twice.
  EXPECT_EQ(FederationError::backend("trust_scoring: backend: x").message, "backend: trust_scoring: backend: x");
}

// Debug output names the variant and shows its fields in declaration order,
// not the message.
TEST(DirectoryErrors, DebugFormShowsTheFields) {
  // Strings are quoted and escaped here, the two-argument backend form joins its parts with a
  // colon, and numbers keep a decimal point or switch to an exponent (1.0, 1e20, 1e-7) where the
  // message would write them out in full. Wrapped errors show the inner variant in parentheses,
  // with its own fields if it has any.
  const std::pair<FederationError, std::string> cases[] = {
      {FederationError::invalid_argument("bad \"x\""), R"(InvalidArgument("bad \"x\""))"},
      {FederationError::backend("peer_metadata_for query", "locked"), R"(Backend("peer_metadata_for query: locked"))"},
      {FederationError::trust_below_threshold("k", 0.0, 1), R"(TrustBelowThreshold { key_id: "k", score: 0.0, threshold: 1.0 })"},
      {FederationError::trust_below_threshold("k", 1e20, 1e-7),
       R"(TrustBelowThreshold { key_id: "k", score: 1e20, threshold: 1e-7 })"},
      {FederationError::revocation_rollback("k", t0(), UtcTime{t0().seconds + 1, 500'000'000}),
       R"(RevocationRollback { revoked_key_id: "k", existing_signed_timestamp: 2026-01-01T00:00:00Z, )"
       R"(submitted_signed_timestamp: 2026-01-01T00:00:01.500Z })"},
      {FederationError::envelope_schema_violation("d", "a", {"v1", "v2"}),
       R"(EnvelopeSchemaViolation { dimension: "d", axis: "a", violations: ["v1", "v2"] })"},
      {FederationError::rate_limited(5), "RateLimited { retry_after_seconds: 5 }"},
      {FederationError::write_scope_refused(ScopeError::make(ScopeErrorKind::NoFamilyMembership)),
       "WriteScopeRefused(NoFamilyMembership)"},
      {FederationError::write_scope_refused(ScopeError::invalid_cohort_scope("Family")),
       R"(WriteScopeRefused(InvalidCohortScope("Family")))"},
      {FederationError::witness_admit(WitnessAdmitError::root_mismatch()), "WitnessAdmit(RootMismatch)"},
      {FederationError::witness_admit(WitnessAdmitError::unsupported_version(2, 1)),
       "WitnessAdmit(UnsupportedVersion { got: 2, supported: 1 })"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(debug_form(e), want);
}

// Runs a table of type, dimension and emitter identity through the built-in policy. Only the error
// code is compared, so the table states which rule refuses, not how the refusal is worded.
TEST(DirectoryAdmissionRules, DimensionPolicy) {
  const auto p = DimensionPolicy::built_in();
  struct Case {
    const char* type;
    std::optional<std::string_view> dim;
    const char* identity;
    const char* code;  // "" passes
  };
  // A scores row needs a dimension that is not blank, while vouches does not. In the plain
  // families a later segment must be a lowercase v with digits and nothing else: v12 passes, also
  // with a detail after it, but v12x, V1 and a version in first place do not. The attestation,
  // canonical_binding, moderation and reconsideration forms pass without a version but need a
  // non-empty tail. An accord dimension needs an accord_holder, and the harm stem is refused even
  // to one.
  const Case cases[] = {
      {"scores", std::nullopt, "agent", "federation_dimension_rejected"},
      {"scores", "  ", "agent", "federation_dimension_rejected"},
      {"vouches", std::nullopt, "agent", ""},
      {"scores", "accord:care:v1", "agent", "federation_accord_dimension_requires_accord_holder"},
      {"scores", "accord:care:v1", "accord_holder", ""},
      {"scores", "accord:harm:v1", "accord_holder", "federation_dimension_rejected"},
      {"scores", "Content_Rating:v1", "agent", ""},
      {"scores", "system:x:v1", "witness", "federation_reserved_prefix_emitter_mismatch"},
      {"scores", "safety:v12", "agent", ""},
      {"scores", "safety:v12:detail", "agent", ""},
      {"scores", "safety:v12x", "agent", "federation_dimension_rejected"},
      {"scores", "safety:V1", "agent", "federation_dimension_rejected"},
      {"scores", "v1:safety", "agent", "federation_dimension_rejected"},
      {"scores", "attestation:l2:x", "agent", ""},
      {"scores", "attestation:l2:", "agent", "federation_dimension_rejected"},
      {"scores", "attestation:lx:y", "agent", "federation_dimension_rejected"},
      {"scores", "identity:canonical_binding:", "agent", "federation_dimension_rejected"},
      {"scores", "identity:canonical_binding:k1", "agent", ""},
      {"scores", "moderation:spam", "agent", ""},
      {"scores", "reconsideration:takedown", "agent", ""},
      {"scores", "moderation:", "agent", "federation_dimension_rejected"},
      {"scores", "moderation:harm", "agent", "federation_dimension_rejected"},  // stems still apply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dim.value_or("<none>")));
    auto r = admit_scores_dimension(p, c.type, c.dim, c.identity);
    // Success is mapped to the empty string, the table's mark for a row that passes.
    EXPECT_EQ(r ? std::string() : std::string(r.error().code()), c.code);
  }
  // The axis is the segment between the family and the version. A dimension that is only versions,
  // or blank, has none.
  EXPECT_EQ(axis_of_dimension("safety:harm_avoidance:v2"), "harm_avoidance");
  EXPECT_FALSE(axis_of_dimension("v1:v2"));
  EXPECT_FALSE(axis_of_dimension(" "));
}

TEST(DirectoryAdmissionRules, ScopeLocalTierConsentAndRoles) {
  // The writer belongs to one family, fam. Even so, a family write must name the family: without a
  // target it is refused as no membership. Labels are compared exactly, so Family with a capital
  // is an unknown label and not a membership failure.
  WriteScopeContext ctx{"w", "w", {"fam"}, {}};
  EXPECT_TRUE(check_write_cohort_scope(ctx, "federation", std::nullopt));
  EXPECT_EQ(check_write_cohort_scope(ctx, "family", std::nullopt).error().kind, ScopeErrorKind::NoFamilyMembership);
  EXPECT_TRUE(check_write_cohort_scope(ctx, "family", std::string_view("fam")));
  EXPECT_EQ(check_write_cohort_scope(ctx, "Family", std::nullopt).error().message,
            "cohort_scope label is not in the closed QJT vocabulary: Family");

  // The function answers with the reason a record may not stay local, so nullopt means it may. The
  // same withdrawal becomes ineligible once the list names w, the writer itself; a capacity
  // dimension and a scope other than self are further reasons.
  EXPECT_TRUE(local_tier_ineligibility("withdraws", std::nullopt, "w", {}, "self") == std::nullopt);
  EXPECT_TRUE(local_tier_ineligibility("withdraws", std::nullopt, "w", {"w"}, "self").has_value());
  EXPECT_TRUE(local_tier_ineligibility("scores", "capacity:x", "w", {}, "self").has_value());
  EXPECT_TRUE(local_tier_ineligibility("scores", "x:v1", "w", {}, "family")->find("got 'family'") != std::string::npos);

  // The stance has a leading space on purpose: it is compared untrimmed, and the message quotes it
  // so that the space can be seen. The same object is then given a valid stance, which leaves the
  // scope as the only difference between the last two checks.
  auto consent = obj(R"({"subject_kind":"consent_record","subject_key_id":"s","stance":" granted","asserted_at":"t"})");
  EXPECT_NE(check_consent_record("scores", consent, "federation").error().message.find("stance ' granted'"),
            std::string::npos);
  consent.set("stance", json::Value::string("revoked"));
  EXPECT_TRUE(check_consent_record("scores", consent, "federation"));
  EXPECT_FALSE(check_consent_record("scores", consent, "local"));

  // Role lists are split at commas and trimmed, then compared whole and by case, so neither users
  // nor User counts as user.
  EXPECT_TRUE(has_role(" agent , user ", "user"));
  EXPECT_FALSE(has_role("users,User", "user"));
  // In an array, entries that are not strings are skipped and duplicates collapse. A plain string
  // is one scope as it stands and, unlike a role list, is not split at commas.
  EXPECT_EQ(scope_set_of(obj(R"({"scope":["a",1,null,"a"]})")), (ScopeSet{"a"}));
  EXPECT_EQ(scope_set_of(obj(R"({"scope":"a,b"})")), (ScopeSet{"a,b"}));
  // The length is checked after decoding, so the message reports 31 raw bytes and not the length
  // of the base64 text.
  EXPECT_EQ(check_encryption_pubkey("x25519_base64", base64_encode(Bytes(31, 1)), 32).error().message,
            "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31");
  EXPECT_EQ(check_observed_region("EU").error().code(), "federation_region_rejected");
  EXPECT_EQ(check_device_class("tablet").error().code(), "federation_device_class_rejected");
}

// Grows one delegation graph step by step and asks after each step what the issuer can reach. The
// order matters: later expectations rely on edges put earlier, and a verdict changes only because
// of the edge just added. The steward signs the key records and takes no part in the delegations.
TEST(DirectoryDelegation, WalksAttenuationWithdrawalsAndVerdicts) {
  auto dir = open_directory();
  Signer steward{"steward", 1}, issuer{"issuer", 2}, x{"x", 3}, target{"target", 4}, y{"y", 5};
  ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)));
  // Only the issuer is registered as a user; the others are agents. The owner-binding checks at
  // the end turn on this difference.
  for (auto* s : {&issuer, &x, &target, &y}) ASSERT_TRUE(dir->put_public_key(key_record(*s, s == &issuer ? "user" : "agent", steward)));
  // The assertion sits in a lambda, so a failed put is recorded and leaves only the lambda; the
  // test itself goes on.
  auto put = [&](std::string id, const Signer& from, const std::string& to, const char* env) {
    ASSERT_TRUE(dir->put_attestation(attestation(std::move(id), from, to, "delegates_to", obj(env))));
  };
  using admission::ScopeVerdict;
  // The issuer has delegated nothing yet, which is reported apart from a target that its
  // delegations do not reach.
  EXPECT_EQ(admission::reachable_under_scope_with_reasons(*dir, "issuer", "target", "a", 5), ScopeVerdict::NoTrustRoots);
  // sub_delegation lets x pass on what it was given. Its own grants must then stay within {a, b}
  // to count.
  put("d1", issuer, "x", R"({"scope":["a","b"],"sub_delegation":true})");
  put("d2", x, "target", R"({"scope":["a","c"]})");
  // {a, c} is not within {a, b}: the edge is skipped.
  EXPECT_FALSE(*reachable_under_scope(*dir, "issuer", "target", "a", 5));
  EXPECT_EQ(admission::reachable_under_scope_with_reasons(*dir, "issuer", "target", "a", 5), ScopeVerdict::SignerUnreached);
  // d3 offers a alone, a subset of what x holds, so the path from issuer through x to target
  // opens. d2 remains stored and does not block it.
  put("d3", x, "target", R"({"scope":"a"})");
  EXPECT_TRUE(*reachable_under_scope(*dir, "issuer", "target", "a", 5));
  // The path has two edges, so a depth limit of 1 stops at x. A limit of 0 follows no edge at all,
  // yet the verdict is SignerUnreached and not NoTrustRoots, because the issuer does have
  // delegations.
  EXPECT_FALSE(*reachable_under_scope(*dir, "issuer", "target", "a", 1));
  EXPECT_EQ(admission::reachable_under_scope_with_reasons(*dir, "issuer", "target", "a", 0), ScopeVerdict::SignerUnreached);
  // Without attenuation (consent revocation form) the scope must still be carried.
  EXPECT_FALSE(*admission::consent_revocation_reachable(*dir, "issuer", {"target"}, 16));
  // The issuer's direct edge lacking the scope, then withdrawn.
  put("d4", issuer, "y", R"({"scope":"z"})");
  // The issuer delegates to y directly, only without scope a, so the verdict is more precise than
  // SignerUnreached.
  EXPECT_EQ(admission::reachable_under_scope_with_reasons(*dir, "issuer", "y", "a", 5), ScopeVerdict::MissingScope);
  // A second edge between the same two keys is enough; the scopeless d4 does not count against d5.
  put("d5", issuer, "y", R"({"scope":"a"})");
  EXPECT_EQ(admission::reachable_under_scope_with_reasons(*dir, "issuer", "y", "a", 5), ScopeVerdict::Reachable);
  // The envelope of w1 names no delegation. The withdrawal counts by its issuer and target, and
  // from here on the issuer's edges to y no longer carry anything.
  ASSERT_TRUE(dir->put_attestation(attestation("w1", issuer, "y", "withdraws", obj(R"({"n":1})"))));
  EXPECT_EQ(admission::reachable_under_scope_with_reasons(*dir, "issuer", "y", "a", 5), ScopeVerdict::RetractedAtRoot);
  // Owner binding: y holds a delegation from a user, but it was withdrawn; x's was not.
  EXPECT_FALSE(*is_owner_bound(*dir, "y"));
  EXPECT_TRUE(*is_owner_bound(*dir, "x"));
  // The issuer is itself a user and counts as bound without anyone having delegated to it.
  EXPECT_TRUE(*is_owner_bound(*dir, "issuer"));
  EXPECT_FALSE(*is_owner_bound(*dir, "target"));  // its granter x is not a user
}

// An expired delegation reaches nothing, yet the verdict still tells what
// the issuer wrote: that it delegates, and that its edge to the target lacks
// the scope or was withdrawn.
TEST(DirectoryDelegation, ExpiredEdgesReachNothingButShapeTheVerdict) {
  auto edge = [](std::string to, std::string type, const char* env) {
    Attestation a;
    // The id has to be composed first, since to and type are moved from further down.
    a.attestation_id = "I>" + to + ":" + type;
    a.attesting_key_id = "I";
    a.attested_key_id = std::move(to);
    a.attestation_type = std::move(type);
    a.asserted_at = t0();
    a.expires_at = UtcTime{1, 0};
    a.attestation_envelope = obj(env);
    return a;
  };
  using admission::ScopeVerdict;
  // The edges are equally expired and differ only in target, scope and withdrawal. An edge to T
  // with the right scope gives the same SignerUnreached as an edge to some other key X; the
  // lacking scope and the withdrawal each get their own verdict.
  const struct {
    std::vector<Attestation> by;
    ScopeVerdict want;
  } cases[] = {
      {{edge("T", "delegates_to", R"({"scope":"a"})")}, ScopeVerdict::SignerUnreached},
      {{edge("X", "delegates_to", R"({"scope":"a"})")}, ScopeVerdict::SignerUnreached},
      {{edge("T", "delegates_to", R"({"scope":"b"})")}, ScopeVerdict::MissingScope},
      {{edge("T", "delegates_to", R"({"scope":"a"})"), edge("T", "withdraws", "{}")}, ScopeVerdict::RetractedAtRoot},
  };
  for (const auto& c : cases) {
    // The records are supplied through by instead of being put, so the expired edges are exactly
    // what the walk reads for I.
    Scripted d{open_directory()};
    d.by["I"] = c.by;
    // The plain answer is false for each case, so only the verdict below tells them apart.
    EXPECT_FALSE(*reachable_under_scope(d, "I", "T", "a", 5));
    EXPECT_EQ(admission::reachable_under_scope_with_reasons(d, "I", "T", "a", 5), c.want)
        << c.by.front().attested_key_id << " " << json::to_compact_string(c.by.front().attestation_envelope);
  }
}

TEST(DirectoryRecordChecks, LocationCellsAndPubkeyShape) {
  // 85283473fffffff: a resolution-5 cell.
  EXPECT_EQ(*validate_location_cell_id("85283473fffffff", 5), 0x85283473fffffffULL);
  // The checks run in a fixed order: lowercase hex, parsing as a number, H3 validity, then the
  // stated resolution. Each text below passes the checks before the one it is meant to fail.
  EXPECT_EQ(validate_location_cell_id("85283473FFFFFFF", 5).error().message,
            "invalid argument: location_proof cell_id must be lowercase hex (got 85283473FFFFFFF)");
  EXPECT_NE(validate_location_cell_id("", 5).error().message.find("must be lowercase hex"), std::string::npos);
  // This text has 17 digits starting with 1 and needs 65 bits, one more than the index holds. The
  // valid id has 15 digits.
  EXPECT_EQ(validate_location_cell_id("1085283473fffffff", 5).error().message,
            "invalid argument: location_proof cell_id is not hex: number too large to fit in target type");
  // A plus or minus sign passes the first check and is left to the number parser. That parser
  // accepts one leading plus before digits, so + alone fails but the id with a plus in front,
  // below, is read normally.
  EXPECT_EQ(validate_location_cell_id("+", 5).error().message,
            "invalid argument: location_proof cell_id is not hex: invalid digit found in string");
  EXPECT_EQ(validate_location_cell_id("8528-473fffffff", 5).error().message,
            "invalid argument: location_proof cell_id is not hex: invalid digit found in string");
  EXPECT_EQ(*validate_location_cell_id("+85283473fffffff", 5), 0x85283473fffffffULL);
  // H3 fills the digit positions beyond a cell's resolution with ones. Ending in 0 instead of f
  // clears some of them, so the number parses but is not a cell.
  EXPECT_NE(validate_location_cell_id("85283473ffffff0", 5).error().message.find("not a valid H3 cell"), std::string::npos);
  // The resolution is part of the index: in these 15-digit ids it is the second digit, 5 in
  // 85283473fffffff and 4 in 8428347ffffffff.
  EXPECT_EQ(validate_location_cell_id("85283473fffffff", 4).error().message,
            "invalid argument: location_proof cell_resolution 4 disagrees with cell_id's encoded resolution 5");
  // Containment includes the cell itself and runs from fine to coarse: the resolution-5 cell lies
  // within its resolution-4 parent but not the reverse. An id that cannot be read gives false and
  // not an error.
  EXPECT_TRUE(h3_cell_is_within("85283473fffffff", "85283473fffffff"));
  EXPECT_TRUE(h3_cell_is_within("85283473fffffff", "8428347ffffffff"));
  EXPECT_FALSE(h3_cell_is_within("8428347ffffffff", "85283473fffffff"));
  EXPECT_FALSE(h3_cell_is_within("junk", "8428347ffffffff"));
  // The constraint is found only when the subkind matches by case and cell_id is a string;
  // otherwise there is no value. The id is not checked here, just returned.
  EXPECT_EQ(geographic_constraint_cell_id(obj(R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"8428347ffffffff"}})")),
            "8428347ffffffff");
  EXPECT_FALSE(geographic_constraint_cell_id(obj(R"({"cohort_subkind":"Geographic","geographic_constraint":{"cell_id":"x"}})")));
  EXPECT_FALSE(geographic_constraint_cell_id(obj(R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":5}})")));

  KeyRecord k;
  k.key_id = "k";
  // 32 bytes encode to 44 characters, the last being one padding sign. Removing it below leaves
  // the key bits intact, yet the text is refused, so padding is required.
  k.pubkey_ed25519_base64 = base64_encode(Bytes(32, 1));
  EXPECT_TRUE(validate_pubkey_ed25519_base64(k));
  k.pubkey_ed25519_base64.pop_back();  // padding removed
  EXPECT_NE(validate_pubkey_ed25519_base64(k).error().message.find("is not valid base64 (key_id k)"), std::string::npos);
}

// The H3 subset agrees with the reference library on random valid cells,
// pentagons and their children, bit-flipped cells and random 64-bit values.
TEST(DirectoryRecordChecks, H3SubsetMatchesTheReferenceLibrary) {
  const std::string python = std::string(ORVIM_SOURCE_DIR) + "/.venv/bin/python";
  const std::string script = std::string(ORVIM_SOURCE_DIR) + "/persist/tests/data/h3_reference.py";
  // The paths are quoted so that a source directory with spaces works. Error output is discarded
  // because a missing interpreter or package is an expected case, handled by the exit status.
  const std::string cmd = "'" + python + "' '" + script + "' 11 3000 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The status is known only after the pipe has been drained and closed. A failed script or empty
  // output skips the test, so machines without the reference package do not report a failure.
  const int status = pclose(pipe);
  if (status != 0 || out.empty()) GTEST_SKIP() << "the h3 reference package is not installed in .venv";
  std::istringstream lines(out);
  std::string hex, valid, res, pres, parent;
  std::size_t checked = 0, valid_count = 0;
  // Each row has five columns: the index in hex, whether it is valid, its resolution, a coarser
  // resolution and the parent at that resolution. They are read as words first, since the last
  // three are converted only for valid rows.
  while (lines >> hex >> valid >> res >> pres >> parent) {
    SCOPED_TRACE(hex);
    const std::uint64_t index = std::stoull(hex, nullptr, 16);
    // Fatal assertions stop at the first disagreement; with thousands of rows, one wrong rule
    // would otherwise flood the output. The trace above names the index.
    ASSERT_EQ(h3::is_valid_cell(index), valid == "1");
    if (valid == "1") {
      ++valid_count;
      ASSERT_EQ(h3::resolution(index), std::stoi(res));
      ASSERT_EQ(h3::parent(index, std::stoi(pres)), std::stoull(parent, nullptr, 16));
      // Feeds the reference parent back through the text-level check, so that function is covered
      // by the same data.
      ASSERT_TRUE(h3_cell_is_within(hex, parent));
    }
    ++checked;
  }
  // Lower bounds on the counts guard against output that ends early or contains few valid cells,
  // which would let the loop pass while checking little.
  EXPECT_GT(checked, 9000u);
  EXPECT_GT(valid_count, 3000u);
}

// A scorer that gives the same prepared answer, value or error, to each request regardless of key.
// The counter lets a test show that the gate did not ask at all.
class ScriptedScore final : public TrustScoring {
 public:
  explicit ScriptedScore(Result<double, Error> r) : r_(std::move(r)) {}
  Result<double, Error> score(std::string_view, std::uint8_t) override {
    ++calls;
    return r_;
  }
  int calls = 0;

 private:
  Result<double, Error> r_;
};

TEST(DirectoryTrustGate, ThresholdsUnknownKeysAndScorerFailures) {
  // An unknown key is treated as a score of 0 and refused by the threshold. A scorer that fails is
  // different: its error is passed on as a backend failure, so an outage is not mistaken for low
  // trust.
  auto unknown = std::make_shared<ScriptedScore>(
      orvim::unexpected(TrustScoring::Error{TrustScoring::ErrorKind::KeyNotFound, "k"}));
  EXPECT_EQ(trust_gate_admit({unknown, 0.1, 0}, "k").error().message, "trust score 0 for key_id=k is below threshold 0.1");
  auto failing = std::make_shared<ScriptedScore>(
      orvim::unexpected(TrustScoring::Error{TrustScoring::ErrorKind::Backend, "down"}));
  EXPECT_EQ(trust_gate_admit({failing, 0.5, 0}, "k").error().message, "backend: trust_scoring: backend: down");
  // The threshold is inclusive: a score equal to it is admitted.
  auto exact = std::make_shared<ScriptedScore>(0.5);
  EXPECT_TRUE(trust_gate_admit({exact, 0.5, 0}, "k"));
  // The lookup error's own texts, as every gate embeds them after "trust_scoring: ".
  EXPECT_EQ((TrustScoring::Error{TrustScoring::ErrorKind::KeyNotFound, "k9"}.message()), "key_id not found: k9");
  EXPECT_EQ((TrustScoring::Error{TrustScoring::ErrorKind::Backend, "down"}.message()), "backend: down");
  // The axis is quoted with escapes, so a quote inside it cannot end the field early in the
  // message, while the hash is printed bare.
  EXPECT_EQ(SchemaResolverError::blob_missing("a\"x", "ab").message,
            "axis schema not found in blob storage (axis=\"a\\\"x\", sha256=ab)");
  EXPECT_EQ(SchemaResolverError::not_json("ax", "ab", "eof").message,
            "axis schema bytes are not valid JSON (axis=\"ax\", sha256=ab): eof");
  EXPECT_EQ(SchemaResolverError::not_json("ax", "ab", "eof").code(), "schema_resolver_not_json");
  EXPECT_EQ(SchemaResolverError::backend("gone").message, "backend: gone");
  auto never = std::make_shared<ScriptedScore>(0.0);
  EXPECT_TRUE(trust_gate_admit({never, 0.0, 0}, "k"));
  EXPECT_EQ(never->calls, 0);  // a threshold of 0 admits without asking
}

// A scorer may answer with a value that is not a number: the gate refuses it
// (it is not at least the threshold) and the refusal prints it as "NaN", the
// way the blob store's gate and the error's debug fields print it; infinities
// print as "inf" and "-inf".
TEST(DirectoryTrustGate, NonFiniteScoresAndThresholdsInRefusals) {
  // Comparisons with NaN are false, so a gate written as score < threshold would let a NaN score
  // through. The cases below hold only if admission requires score >= threshold.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The expected text is used twice, for the error built directly and for the one the gate
  // returns. NaN prints without a sign even when negated, and finite numbers are written out in
  // full, so 1e-7 becomes 0.0000001 and 1e21 a 1 with 21 zeros.
  struct Case {
    double score, threshold;
    const char* message;
  } cases[] = {
      {nan, 0.5, "trust score NaN for key_id=k is below threshold 0.5"},
      {-nan, 1, "trust score NaN for key_id=k is below threshold 1"},
      {0.25, inf, "trust score 0.25 for key_id=k is below threshold inf"},
      {-inf, 0.5, "trust score -inf for key_id=k is below threshold 0.5"},
      {1e-7, 1e21, "trust score 0.0000001 for key_id=k is below threshold 1000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FederationError::trust_below_threshold("k", c.score, c.threshold).message, c.message);
    // The scorer is given the same number as the direct call above, so a difference can come only
    // from the gate.
    auto r = trust_gate_admit({std::make_shared<ScriptedScore>(c.score), c.threshold, 0}, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FederationErrorKind::TrustBelowThreshold);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(DirectoryRecordChecks, TrustGrantShape) {
  // The default grant is repaired one field at a time, so each refusal has a single new cause:
  // first the empty key, then a key trusted by itself.
  TrustGrant g;
  EXPECT_EQ(validate_trust_grant(g).error().message, "invalid argument: grant.key must be non-empty");
  g.key = "k";
  g.trusted_by = "k";
  EXPECT_NE(validate_trust_grant(g).error().message.find("no self-trust); got k"), std::string::npos);
  g.trusted_by = "t";
  EXPECT_TRUE(validate_trust_grant(g));
  // A list that is present but empty is not the same as no list: for a direct grant its mere
  // presence is refused.
  g.trust_domains = std::vector<std::string>{};
  EXPECT_FALSE(validate_trust_grant(g));  // direct grants carry no domain list at all
  // A registry grant turns the rule round: it needs a list with at least one domain, so the empty
  // list left over from above is still refused and {"d"} is accepted.
  g.trust_relationship = TrustRelationship::Registry;
  EXPECT_FALSE(validate_trust_grant(g));
  g.trust_domains = std::vector<std::string>{"d"};
  EXPECT_TRUE(validate_trust_grant(g));
}

TEST(DirectoryRecordChecks, AccordHolderEvidence) {
  const auto policy = HardwareAttestationPolicy::default_policy();
  const UtcTime now = t0();
  // Absent, JSON null and unreadable evidence share one message and differ in its last part:
  // missing, null or malformed with a reason.
  EXPECT_EQ(policy.check_evidence("k", std::nullopt, now).error().message,
            "accord_holder row requires non-null attestation_evidence (key_id=k): missing");
  EXPECT_NE(policy.check_evidence("k", json::Value(), now).error().message.find(": null"), std::string::npos);
  EXPECT_NE(policy.check_evidence("k", json::Value::string("x"), now).error().message.find(": malformed: "),
            std::string::npos);
  // The missing list names the fields that prove nothing: secure_enclave is present but false, and
  // app_attest is null. device_check_token has content and is not listed. Both gaps are reported
  // at once, not only the first.
  auto ios = obj(R"({"platform_attestation":{"Ios":{"secure_enclave":false,"app_attest":null,"device_check_token":[1]}},
                    "nonce_captured_at":"2025-12-31T00:00:00Z"})");
  EXPECT_EQ(policy.check_evidence("k", ios, now).error().message,
            "accord_holder attestation_evidence incomplete (hardware_type=IosSecureEnclave, missing=[\"secure_enclave\", "
            "\"app_attest\"])");
  // Captured 86,400 seconds before now, exactly at the age limit, which still counts as fresh. The
  // next check moves the clock on by one second and the same evidence is stale.
  auto good = obj(R"({"platform_attestation":{"Ios":{"secure_enclave":true,"app_attest":[1],"device_check_token":[1]}},
                     "nonce_captured_at":"2025-12-31T00:00:00Z"})");
  EXPECT_TRUE(policy.check_evidence("k", good, now));  // exactly one day old
  EXPECT_EQ(policy.check_evidence("k", good, UtcTime{now.seconds + 1, 0}).error().code(),
            "federation_attestation_evidence_stale");
  // This evidence is complete and as fresh as the good one, so the refusal rests on the Software
  // type alone.
  auto soft = obj(R"({"platform_attestation":{"Software":{"key_derivation":"a","storage":"b","security_warning":"c"}},
                     "nonce_captured_at":"2025-12-31T00:00:00Z"})");
  EXPECT_EQ(policy.check_evidence("k", soft, now).error().code(), "federation_hardware_type_not_accepted");

  // The evidence record also reads by position, as the platform records
  // inside it do: the same checks apply, and a short or long array is a
  // malformed record.
  auto good_array = obj(R"([{"Ios":{"secure_enclave":true,"app_attest":[1],"device_check_token":[1]}},
                           "2025-12-31T00:00:00Z"])");
  EXPECT_TRUE(policy.check_evidence("k", good_array, now));
  EXPECT_EQ(policy.check_evidence("k", good_array, UtcTime{now.seconds + 1, 0}).error().code(),
            "federation_attestation_evidence_stale");
  auto soft_array = obj(R"([{"Software":{"key_derivation":"a","storage":"b","security_warning":"c"}},
                           "2025-12-31T00:00:00Z"])");
  EXPECT_EQ(policy.check_evidence("k", soft_array, now).error().code(), "federation_hardware_type_not_accepted");
  // The two wrong lengths have different texts: a short array is told the expected struct and its
  // 2 elements, a long one that fewer elements were expected.
  EXPECT_EQ(policy.check_evidence("k", obj(R"([{"Ios":{"secure_enclave":true,"app_attest":[1],"device_check_token":[1]}}])"),
                                  now)
                .error()
                .message,
            "accord_holder row requires non-null attestation_evidence (key_id=k): malformed: invalid length 1, "
            "expected struct AttestationEvidence with 2 elements");
  EXPECT_EQ(policy.check_evidence("k", obj(R"([{"Ios":{"secure_enclave":true,"app_attest":[1],"device_check_token":[1]}},
                                              "2025-12-31T00:00:00Z", 1])"),
                                  now)
                .error()
                .message,
            "accord_holder row requires non-null attestation_evidence (key_id=k): malformed: invalid length 3, "
            "expected fewer elements in array");
}

TEST(DirectoryWitness, AdmissionRefusesBeforeStoring) {
  auto dir = open_directory();
  WholenessWitnessInput w;
  w.peer_id = "peer";
  w.claim_namespaces = {"corpus"};
  // The witness has neither signature nor leaves, yet version 2 is reported first. Once the
  // version is 1, the missing signatures become the reason.
  w.witness_version = 2;
  auto v2 = dir->put_wholeness_witness(w);
  EXPECT_EQ(v2.error().code(), "witness_admit_unsupported_version");
  w.witness_version = 1;
  EXPECT_EQ(dir->put_wholeness_witness(w).error().code(), "witness_admit_hybrid_required");
  // Neither refused call left a row behind. In the next line the star opens the result, and the
  // value tested is the empty optional inside it.
  EXPECT_TRUE(dir->list_wholeness_witnesses_for_peer("peer")->empty());
  EXPECT_FALSE(*dir->last_witness_epoch_for_peer("peer"));
}

TEST(DirectoryHybridVerify, PoliciesAndFieldChecks) {
  Signer s{"s", 9};
  const Bytes msg = {1, 2, 3};
  // Both halves come from one call because they do not sign the same bytes: the ML-DSA half covers
  // more than the message, as a later case shows.
  auto [ed, pq] = s.sign(msg);
  using verify::HybridPolicy;
  auto both = verify::verify_hybrid(msg, ed, std::string_view(pq), s.ed_pub_b64, std::string_view(s.pq_pub_b64),
                                    HybridPolicy::strict());
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->name(), "hybrid_verified");
  // Without an ML-DSA half the policy decides: strict refuses, while the fallback accepts and
  // names the weaker outcome, so a caller can still tell it from a full verification.
  EXPECT_EQ(verify::verify_hybrid(msg, ed, std::nullopt, s.ed_pub_b64, std::nullopt, HybridPolicy::strict()).error().code(),
            "verify_hybrid_pending_rejected");
  EXPECT_EQ(verify::verify_hybrid(msg, ed, std::nullopt, s.ed_pub_b64, std::nullopt, HybridPolicy::ed25519_fallback())->name(),
            "ed25519_fallback");
  // Allows a row without its ML-DSA half for 60 seconds. The limit is exclusive: 59.9 s is
  // accepted as pending and exactly 60 s is refused.
  auto soft = HybridPolicy::soft_freshness({60, 0});
  EXPECT_EQ(verify::verify_hybrid(msg, ed, std::nullopt, s.ed_pub_b64, std::nullopt, soft, verify::Duration{59, 900'000'000})
                ->name(),
            "ed25519_hybrid_pending");
  EXPECT_EQ(verify::verify_hybrid(msg, ed, std::nullopt, s.ed_pub_b64, std::nullopt, soft, verify::Duration{60, 0})
                .error()
                .message,
            "hybrid-pending row rejected by SoftFreshness (row_age Some(60s), window 60s)");
  EXPECT_EQ(verify::verify_hybrid(msg, "??", std::string_view("??"), "??", std::nullopt, HybridPolicy::strict()).error().code(),
            "verify_hybrid_pqc_fields_mismatch");
  // The strict policy would refuse this pending row too, but the classical fields are checked
  // first, so the wrong length is what the caller sees.
  EXPECT_EQ(verify::verify_hybrid(msg, base64_encode(Bytes(63, 0)), std::nullopt, s.ed_pub_b64, std::nullopt,
                                  HybridPolicy::strict())
                .error()
                .message,
            "invalid length for ed25519_sig: got 63, expected 64");
  // An ML-DSA half made over the message alone does not verify.
  auto pq_alone = base64_encode(crypto::mldsa65_sign(*s.pq, msg));
  // The fallback policy only excuses an absent ML-DSA half. One that is present must verify, even
  // when the classical half is good.
  EXPECT_EQ(verify::verify_hybrid(msg, ed, std::string_view(pq_alone), s.ed_pub_b64, std::string_view(s.pq_pub_b64),
                                  HybridPolicy::ed25519_fallback())
                .error()
                .code(),
            "verify_hybrid_crypto");
  EXPECT_EQ(verify::format_duration({1, 500'000'000}), "1.5s");
}

// Decoded keys are kept between calls: a key seen before, a tampered message
// under a kept key, and more keys than the table holds all give the answers
// and texts of the check that decodes every time.
TEST(DirectoryHybridVerify, KeptKeysGiveThePlainAnswers) {
  using verify::HybridPolicy;
  const Bytes msg = {4, 5, 6};
  const Bytes other = {4, 5, 7};
  // The reference answer: decodes the fields anew on each call, fills the signature structure and
  // calls the crypto function directly. The prefix is added because verify_hybrid puts it before
  // the crypto library's message. The inputs must be valid base64, as the decoded results are used
  // unchecked.
  auto plain = [](const Bytes& m, const std::string& ed, const std::string& pq, const Signer& s) {
    crypto::HybridSignature hs;
    hs.classical.signature = *base64_decode(ed);
    hs.classical.public_key = *base64_decode(s.ed_pub_b64);
    hs.pqc.signature = *base64_decode(pq);
    hs.pqc.public_key = *base64_decode(s.pq_pub_b64);
    auto ok = crypto::verify_hybrid_signature(hs.crypto_kind, m, hs);
    return ok ? std::string("ok") : "crypto: " + ok.error().message();
  };
  // The first round meets new keys, the second meets the same 70 again, some of which may have
  // been displaced from the table in between.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 70; ++i) {
      Signer s{"s", static_cast<std::uint8_t>(i)};
      auto [ed, pq] = s.sign(msg);
      auto good = verify::verify_hybrid(msg, ed, std::string_view(pq), s.ed_pub_b64, std::string_view(s.pq_pub_b64),
                                        HybridPolicy::strict());
      ASSERT_TRUE(good.has_value()) << round << " " << i;
      // Same key and signatures, but the last message byte differs. The key has just been used
      // successfully, so this shows that a kept key does not carry over an earlier verdict.
      auto bad = verify::verify_hybrid(other, ed, std::string_view(pq), s.ed_pub_b64, std::string_view(s.pq_pub_b64),
                                       HybridPolicy::strict());
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().message, plain(other, ed, pq, s)) << round << " " << i;
      // The ML-DSA half alone broken: the classical half passes first.
      auto pq_bytes = *base64_decode(pq);
      // One bit is flipped after decoding and the bytes are encoded again, so the length and the
      // base64 stay valid and only the signature check can fail.
      pq_bytes[100] ^= 1;
      const auto pq_broken = base64_encode(pq_bytes);
      auto broken = verify::verify_hybrid(msg, ed, std::string_view(pq_broken), s.ed_pub_b64,
                                          std::string_view(s.pq_pub_b64), HybridPolicy::strict());
      ASSERT_FALSE(broken.has_value());
      EXPECT_EQ(broken.error().message, plain(msg, ed, pq_broken, s));
    }
  }
  // A classical key that is not a curve point never enters the table and
  // keeps the plain check's text.
  Signer s{"s", 1};
  auto [ed, pq] = s.sign(msg);
  Signer not_a_point = s;
  // Ed25519 stores y little-endian with a sign in the top bit of byte 31. Using 0x7F there leaves
  // the sign clear and sets the remaining bits, so y is 2^255 - 1, above the field prime 2^255 -
  // 19. The length is right, so the key gets past the field checks.
  Bytes bad_point(32, 0xFF);
  bad_point[31] = 0x7F;
  not_a_point.ed_pub_b64 = base64_encode(bad_point);
  auto refused = verify::verify_hybrid(msg, ed, std::string_view(pq), not_a_point.ed_pub_b64,
                                       std::string_view(s.pq_pub_b64), HybridPolicy::strict());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, plain(msg, ed, pq, not_a_point));
}

// Changes the context and records which field it touched, so the test can see whether its effect
// outlives a later refusal.
struct Upper final : pipeline::Stage<pipeline::SpeakContext> {
  orvim::Result<void, pipeline::PipelineError> run(pipeline::SpeakContext& c) override {
    c.text = "CHANGED";
    c.fields_modified.push_back("text");
    return {};
  }
};
// Refuses without touching the context, giving a stage name and a reason that appear in that order
// in the message.
struct Refuse final : pipeline::Stage<pipeline::SpeakContext> {
  orvim::Result<void, pipeline::PipelineError> run(pipeline::SpeakContext&) override {
    return orvim::unexpected(pipeline::PipelineError::rejected("pii", "found a phone number"));
  }
};
// Placed after a refusing stage; the flag shows whether the run got this far.
struct Never final : pipeline::Stage<pipeline::SpeakContext> {
  bool ran = false;
  orvim::Result<void, pipeline::PipelineError> run(pipeline::SpeakContext&) override {
    ran = true;
    return {};
  }
};

TEST(StagePipeline, FirstRefusalStopsTheRunAndKeepsEarlierChanges) {
  // A pipeline without stages succeeds and leaves the context as it was.
  pipeline::Pipeline<pipeline::SpeakContext> p;
  pipeline::SpeakContext ctx{"hello", {}, {}, false};
  EXPECT_TRUE(p.run(ctx));
  EXPECT_EQ(ctx.text, "hello");
  // The test keeps its own pointer to this stage so that it can read the flag after the run; the
  // other two are handed over.
  auto never = std::make_shared<Never>();
  p.push(std::make_shared<Upper>());
  p.push(std::make_shared<Refuse>());
  p.push(never);
  auto r = p.run(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stage rejected envelope: pii: found a phone number");
  // Nothing is rolled back on refusal: the first stage's change is still there, so a caller must
  // not take the context of a failed run for the original.
  EXPECT_EQ(ctx.text, "CHANGED");
  EXPECT_FALSE(never->ran);
  EXPECT_EQ(pipeline::PipelineError::missing_dependency("a", "b").message(), "missing dependency: a requires b");
}

}  // namespace
}  // namespace orvim::persist::federation::testing

namespace orvim::persist::federation::testing {
namespace {

// Builds a witness that passes admission: the root is computed from the leaves, and both
// signatures cover the peer, epoch, time, namespaces, root, leaf count and version 1. Tests then
// alter one field of the finished witness to provoke a particular refusal.
WholenessWitnessInput signed_witness(const Signer& s, std::uint64_t epoch, std::uint64_t observed_ms,
                                     std::vector<std::string> leaves) {
  WholenessWitnessInput w;
  w.peer_id = "peer";
  w.epoch_id = epoch;
  w.observed_at_unix_ms = observed_ms;
  w.claim_namespaces = {"corpus"};
  const auto root = ::orvim::verify::ww_merkle_root(leaves);
  std::copy(root.begin(), root.end(), w.merkle_root.begin());
  w.leaf_count = static_cast<std::uint32_t>(leaves.size());
  ::orvim::verify::WholenessWitness ww{w.peer_id, epoch, observed_ms, w.claim_namespaces, root, w.leaf_count, 1};
  // The signed fields must equal those set on w. A later change to any of them leaves the
  // signature describing the old value.
  auto [ed, pq] = s.sign(::orvim::verify::wholeness_witness_preimage(ww));
  w.signature_ed25519 = ed;
  w.pubkey_ed25519 = s.ed_pub_b64;
  w.signature_ml_dsa_65 = pq;
  w.pubkey_ml_dsa_65 = s.pq_pub_b64;
  w.pqc_key_id = s.key_id;
  // Moved last, because the root and the leaf count are taken from the leaves above.
  w.leaves = std::move(leaves);
  return w;
}

TEST(DirectoryWitness, StoresVerifiedWitnessesAndKeepsTheNewestEight) {
  auto dir = open_directory();
  Signer s{"producer", 12};
  auto first = signed_witness(s, 1, 1000, {"a", "b"});
  // The second call after << runs only if the assertion fails, and serves just to fetch the
  // message.
  ASSERT_TRUE(dir->put_wholeness_witness(first)) << dir->put_wholeness_witness(first).error().message;
  ASSERT_TRUE(dir->put_wholeness_witness(first));  // same (peer, epoch, instant): kept once
  auto listed = *dir->list_wholeness_witnesses_for_peer("peer");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].merkle_root, hex_encode(first.merkle_root));
  EXPECT_EQ(listed[0].claim_namespaces, std::vector<std::string>{"corpus"});

  // Root and signature still agree with each other; only the disclosed leaves differ, so the
  // recomputed root no longer matches.
  auto wrong_root = first;
  wrong_root.leaves = std::vector<std::string>{"a", "c"};
  EXPECT_EQ(dir->put_wholeness_witness(wrong_root).error().code(), "witness_admit_root_mismatch");
  auto self_ns = signed_witness(s, 2, 2000, {"a"});
  // Changed after signing, so the signature no longer fits either; the error shows that the
  // namespace is judged before the signature.
  self_ns.claim_namespaces = {"My-Self"};
  EXPECT_EQ(dir->put_wholeness_witness(self_ns).error().code(), "witness_admit_namespace_invalid");
  auto forged = signed_witness(s, 2, 2000, {"a"});
  forged.epoch_id = 3;  // the signature covers epoch 2
  EXPECT_EQ(dir->put_wholeness_witness(forged).error().code(), "witness_admit_hybrid_verify");

  // With epoch 1 from above this makes ten accepted witnesses; the refused ones were not stored.
  // Eight are kept, so epochs 1 and 2 fall out and the listing runs from 10 down to 3.
  for (std::uint64_t i = 2; i <= 10; ++i) ASSERT_TRUE(dir->put_wholeness_witness(signed_witness(s, i, i * 1000, {"x"})));
  listed = *dir->list_wholeness_witnesses_for_peer("peer");
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed.front().epoch_id, 10);
  EXPECT_EQ(listed.back().epoch_id, 3);
  // An older witness is inserted and pruned at once.
  ASSERT_TRUE(dir->put_wholeness_witness(signed_witness(s, 11, 500, {"x"})));
  // That witness has the highest epoch, 11, but was observed at 500 ms. Age goes by the
  // observation time, so it is the one pruned although its put succeeded, and the last epoch
  // remains 10.
  EXPECT_EQ(dir->list_wholeness_witnesses_for_peer("peer")->back().epoch_id, 3);
  EXPECT_EQ(**dir->last_witness_epoch_for_peer("peer"), 10);
}

// A damaged stored witness fails the listing at its first bad column, the
// namespace list before the integers, the integers before the texts.
TEST(DirectoryWitness, DamagedStoredWitnessesFailTheListing) {
  // The directory is opened on a connection the test also holds, which lets plain SQL damage the
  // row behind the directory's back.
  auto conn = open_store();
  auto dir = open_directory(conn);
  Signer s{"producer", 12};
  ASSERT_TRUE(dir->put_wholeness_witness(signed_witness(s, 1, 1000, {"a"})));
  const std::string ctx = "backend: list_wholeness_witnesses_for_peer: ";
  struct Case {
    const char* set;
    std::string want;
  };
  // SQLite keeps a value that does not fit the column's type, so text, a blob or 2.5 can sit where
  // an integer or text belongs. Rows with two bad columns fix the reading order: the namespaces at
  // index 3 are reported before epoch_id at index 1, and epoch_id before merkle_root. For
  // namespaces that are not JSON, only the start of the message is given.
  const Case cases[] = {
      {"claim_namespaces = '{\"a\": 1}'", "Conversion error from type Text at index: 3, invalid type: expected a sequence"},
      {"claim_namespaces = '[\"a\", 1]'", "Conversion error from type Text at index: 3, invalid type: expected a string"},
      {"claim_namespaces = 'x', epoch_id = 'one'", "Conversion error from type Text at index: 3, "},
      {"epoch_id = 'one', merkle_root = X'00'", "Invalid column type Text at index: 1, name: epoch_id"},
      {"leaf_count = 2.5", "Invalid column type Real at index: 5, name: leaf_count"},
      {"signature = X'00'", "Invalid column type Blob at index: 7, name: signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    {
      // The inner block releases the lock before the listing below, which works on the same
      // connection. The intact row is copied to a temporary table before the update.
      auto db = conn->lock();
      ASSERT_TRUE(db->execute_batch("BEGIN; CREATE TEMP TABLE keep AS SELECT * FROM wholeness_witness_corpus; "
                                    "UPDATE wholeness_witness_corpus SET " + std::string(c.set) + "; COMMIT"));
    }
    auto listed = dir->list_wholeness_witnesses_for_peer("peer");
    ASSERT_FALSE(listed.has_value());
    // Only the beginning is compared, since the end of some messages is the JSON parser's own
    // wording.
    EXPECT_TRUE(listed.error().message.starts_with(ctx + c.want)) << listed.error().message;
    auto db = conn->lock();
    // Puts the saved row back so that each case starts from one intact witness, and drops the copy
    // because the next round creates a table of the same name.
    ASSERT_TRUE(db->execute_batch("DELETE FROM wholeness_witness_corpus; INSERT INTO wholeness_witness_corpus "
                                  "SELECT * FROM keep; DROP TABLE keep"));
  }
  // The restored row lists normally, so the failures above came from the damaged columns alone.
  EXPECT_EQ(dir->list_wholeness_witnesses_for_peer("peer")->size(), 1u);
}

}  // namespace
}  // namespace orvim::persist::federation::testing
