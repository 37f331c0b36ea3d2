// The provided directory operations that read stored records and record
// hard-case events: trusted publishers' content ratings, the consent
// deadline watcher, the witness equivocation scan and the batch local-tier
// writes; and the two envelope helpers. The reads are scripted; events go to
// a real SQLite store, so its one-row-per-event-id rule is exercised.
#include <gtest/gtest.h>

#include "persist/federation/admission.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

// Offsets count from t0 in whole seconds, and negative ones lie before it.
UtcTime at(std::int64_t offset_seconds) { return UtcTime{t0().seconds + offset_seconds, 0}; }

// Fills in only what the scripted reads need. Unlike attestation() in the fixture it computes no
// content hash and no signatures, so these rows are meant for the Scripted maps.
Attestation stated(std::string id, std::string by, std::string about, std::string type, std::string dimension,
                   UtcTime when) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = std::move(about);
  a.attestation_type = std::move(type);
  a.asserted_at = when;
  a.attestation_envelope = json::Value::object();
  a.attestation_envelope.set("dimension", json::Value::string(std::move(dimension)));
  return a;
}

// The references are JSON values, not strings, so that a test can mix in an entry of another type.
// The attested key is fixed to "content", which leaves the evidence_refs as the only place where
// the digest appears.
Attestation rating(std::string id, std::string by, std::string type, std::string dimension,
                   std::vector<json::Value> refs) {
  Attestation a = stated(std::move(id), std::move(by), "content", std::move(type), std::move(dimension), t0());
  json::Value arr = json::Value::array();
  for (auto& r : refs) arr.as_array().push_back(std::move(r));
  a.attestation_envelope.set("evidence_refs", std::move(arr));
  return a;
}

// Keeps the order of the list, so comparing the result with a vector checks the order as well as
// the membership.
std::vector<std::string> ids(const std::vector<Attestation>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.attestation_id);
  return out;
}

// Sets only the id and the identity type; the record has no key material.
KeyRecord publisher(std::string id) {
  KeyRecord k;
  k.key_id = std::move(id);
  k.identity_type = "trusted_publisher";
  return k;
}

// Both constants are 64 valid hex digits that differ only in letter case, so they name the same
// bytes but are different strings.
const std::string kDigest(64, 'a');
const std::string kDigestUpper(64, 'A');

TEST(DirectoryWatch, PublisherRatingsMatchTheDigestExactly) {
  Scripted d{open_directory()};
  d.publishers = {publisher("p2"), publisher("p1")};  // the directory's key order is kept
  auto s = [](const std::string& t) { return json::Value::string(t); };
  // One rating qualifies; its first reference is the number 5, so the search has to step over an
  // entry that is not a string. Each of the other four misses by a single property: digest case,
  // dimension, attestation type, and a dimension that lacks the colon after content_rating.
  d.by["p1"] = {rating("p1-kept", "p1", "scores", "content_rating:quality", {json::Value::from_u64(5), s(kDigest)}),
                rating("p1-upper", "p1", "scores", "content_rating:quality", {s(kDigestUpper)}),
                rating("p1-other-dim", "p1", "scores", "quality:v1", {s(kDigest)}),
                rating("p1-not-scores", "p1", "attests", "content_rating:quality", {s(kDigest)}),
                rating("p1-bare-prefix", "p1", "scores", "content_rating", {s(kDigest)})};
  d.by["p2"] = {rating("p2-kept", "p2", "scores", "content_rating:safety", {s(kDigest)})};

  // p2-kept comes first because p2 is listed first among the publishers; the result is not sorted
  // by key id.
  EXPECT_EQ(ids(*d.trusted_publisher_ratings_for_content(kDigest)), (std::vector<std::string>{"p2-kept", "p1-kept"}));
  // An upper-case digest is well formed and gets an answer, but it matches only the reference
  // written in upper case. Folding the case on either side would break this line or the one above.
  EXPECT_EQ(ids(*d.trusted_publisher_ratings_for_content(kDigestUpper)), (std::vector<std::string>{"p1-upper"}));

  // Malformed digests answer nothing without reading anything.
  d.reads = 0;
  // One digit short, right length with a character that is not hex, one digit long, and empty.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a'), std::string()}) {
    auto r = d.trusted_publisher_ratings_for_content(bad);
    ASSERT_TRUE(r.has_value()) << bad;
    EXPECT_TRUE(r->empty()) << bad;
  }
  // Zero also rules out the listing of the publishers, so the digest is checked before the first
  // read.
  EXPECT_EQ(d.reads, 0);

  // The publisher listing ignores read_failure, so the error arises while a publisher's
  // attestations are being read. It must come back as an error, not as an empty or partial list.
  d.read_failure = FederationError::backend("list_attestations_by", "disk I/O error");
  auto failed = d.trusted_publisher_ratings_for_content(kDigest);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "federation_backend");
}

// A consent revocation by the grantor "g" about the subject "s".
Attestation consent_revocation(UtcTime when, std::string tier = "federation",
                               std::optional<UtcTime> promoted = std::nullopt) {
  // The grantor is the attesting key and the subject the attested key. The default tier,
  // federation, keeps the promotion check out of tests that look only at deletion deadlines.
  Attestation r = stated("rev", "g", "s", "scores", "consent:state:revoked", when);
  r.tier = std::move(tier);
  r.promoted_at = promoted;
  return r;
}

TEST(DirectoryWatch, DeletionDeadlineBreaches) {
  struct Case {
    const char* name;
    std::vector<Attestation> about;
    std::int64_t now;  // seconds after the revocation
    std::uint64_t breaches;
    // Set just for the cases that expect a breach, where it names the number of days the event
    // must report.
    std::optional<std::uint32_t> sla_days;
  };
  const std::int64_t day = 86'400;
  // With the default time the deadline is stated at the same moment as the revocation.
  auto sla = [](std::string dim, std::int64_t when = 0) {
    return stated("sla-" + dim + std::to_string(when), "g", "s", "scores", std::move(dim), at(when));
  };
  // The completion is stated by the subject about itself, whereas the deadline comes from the
  // grantor.
  auto done = [](std::int64_t when) {
    return stated("done", "s", "s", "scores", "consent:deletion_complete:v1", at(when));
  };
  // The pieces after the prefix are tried from left to right. In x:+7:3 the x is no number and +7
  // reads as 7, so the 3 is never reached and day 8 is a breach of seven days. 4294967296 is 2 to
  // the 32nd, one more than 32 bits hold, so the next piece, 2, applies and day 3 is late. Of two
  // statements the later one rules: 30 days stated at -5 beats 1 day stated at -10, so day 2 is no
  // breach.
  const Case cases[] = {
      {"one day passed", {sla("consent:deletion_sla:1")}, day + 1, 1, 1},
      {"exactly at the deadline", {sla("consent:deletion_sla:1")}, day, 0, {}},
      {"no deadline stated", {sla("consent:state:granted")}, 100 * day, 0, {}},
      {"first piece that reads", {sla("consent:deletion_sla:x:+7:3")}, 8 * day, 1, 7},
      {"overflowing piece skipped", {sla("consent:deletion_sla:4294967296:2")}, 3 * day, 1, 2},
      {"no piece reads", {sla("consent:deletion_sla:++7:-1:")}, 100 * day, 0, {}},
      {"bare prefix", {sla("consent:deletion_sla:")}, 100 * day, 0, {}},
      {"latest statement wins", {sla("consent:deletion_sla:1", -10), sla("consent:deletion_sla:30", -5)}, 2 * day, 0, {}},
      {"later in list wins a tie", {sla("consent:deletion_sla:30", -5), sla("consent:deletion_sla:1", -5)}, 2 * day, 1, 1},
      {"completion at revocation time does not count", {sla("consent:deletion_sla:1"), done(0)}, 2 * day, 1, 1},
      {"completion after revocation", {sla("consent:deletion_sla:1"), done(1)}, 2 * day, 0, {}},
      {"huge deadline never passes", {sla("consent:deletion_sla:4294967295")}, 1000 * day, 0, {}},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps the event counts below independent of the cases before.
    Scripted d{open_directory()};
    d.revocations = {consent_revocation(t0())};
    d.about["s"] = c.about;
    // The revocation has the federation tier, so the one-hour window has no effect and
    // promotions_overdue must stay zero.
    auto report = d.consent_sla_watch(at(c.now), DirDuration{3600, 0});
    ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().message;
    EXPECT_EQ(report->revocations_scanned, 1u) << c.name;
    EXPECT_EQ(report->sla_breaches, c.breaches) << c.name;
    EXPECT_EQ(report->promotions_overdue, 0u) << c.name;
    auto events = d.events("consent_sla_breach");
    // The report and the store have to agree: a counted breach is also a recorded event, and none
    // is recorded when none is counted. The assertion also protects the access to events[0] below.
    ASSERT_EQ(events.size(), c.breaches) << c.name;
    if (c.sla_days) {
      EXPECT_EQ(events[0].detail.find("sla_days")->to_u64(), std::optional<std::uint64_t>(*c.sla_days)) << c.name;
    }
  }
}

TEST(DirectoryWatch, PromotionDeadlines) {
  struct Case {
    const char* name;
    Attestation revocation;
    std::int64_t now;
    DirDuration window;
    std::uint64_t overdue;
  };
  // Has the same seconds as t0 and differs only in the fraction, so a comparison by whole seconds
  // would miss it.
  const UtcTime half_past{t0().seconds, 500'000'000};
  // Overdue means strictly more time than the window. With 3600 seconds gone, a window of
  // 3599.999999999 is exceeded by one nanosecond, while a revocation at 0.5 plus 3600.5 seconds
  // falls exactly on 3601 and is not late. The largest window kept is 9223372036854775.807
  // seconds, which is 2 to the 63rd minus 1 microseconds. One nanosecond more and a day, 86400
  // seconds, is used instead, so 86401 is late.
  const Case cases[] = {
      {"local, one second past the window", consent_revocation(t0(), "local"), 3601, {3600, 0}, 1},
      {"local, exactly the window", consent_revocation(t0(), "local"), 3600, {3600, 0}, 0},
      {"nanoseconds decide at equal seconds", consent_revocation(t0(), "local"), 3600, {3599, 999'999'999}, 1},
      {"fraction of the revocation time", consent_revocation(half_past, "local"), 3601, {3600, 500'000'000}, 0},
      {"federation tier is never overdue", consent_revocation(t0(), "federation"), 100'000, {3600, 0}, 0},
      {"promoted", consent_revocation(t0(), "local", at(10)), 100'000, {3600, 0}, 0},
      {"dated after now", consent_revocation(at(10'000), "local"), 0, {0, 0}, 0},
      {"window too large: one day", consent_revocation(t0(), "local"), 86'401, {UINT64_MAX, 0}, 1},
      {"largest window kept", consent_revocation(t0(), "local"), 86'401, {9'223'372'036'854'775ULL, 807'000'000}, 0},
      {"just over the largest: one day", consent_revocation(t0(), "local"), 86'401,
       {9'223'372'036'854'775ULL, 807'000'001}, 1},
  };
  for (const auto& c : cases) {
    Scripted d{open_directory()};
    d.revocations = {c.revocation};
    // Nothing is scripted about the subject, so no deletion deadline is found and only the
    // promotion check can produce events.
    auto report = d.consent_sla_watch(at(c.now), c.window);
    ASSERT_TRUE(report.has_value()) << c.name;
    EXPECT_EQ(report->promotions_overdue, c.overdue) << c.name;
    auto events = d.events("consent_revocation_promotion_overdue");
    ASSERT_EQ(events.size(), c.overdue) << c.name;
    if (c.overdue) {  // the requested seconds, even when a day was used
      EXPECT_EQ(events[0].detail.find("promotion_window_secs")->to_u64(), std::optional(c.window.seconds)) << c.name;
    }
  }
}

TEST(DirectoryWatch, ConsentEventsAreExactAndRecordedOnce) {
  Scripted d{open_directory()};
  // The quarter second must survive in the times of the event details, whereas the event id uses
  // whole seconds only.
  const UtcTime revoked{t0().seconds, 250'000'000};
  d.revocations = {consent_revocation(revoked, "local")};
  d.about["s"] = {stated("sla", "g", "s", "scores", "consent:deletion_sla:1", t0())};
  // Two days exceed both the one-day deletion deadline and the one-hour promotion window, so a
  // single run reports both kinds of event.
  const UtcTime now = at(2 * 86'400);
  for (int run = 0; run < 2; ++run) {
    auto report = d.consent_sla_watch(now, DirDuration{3600, 0});
    ASSERT_TRUE(report.has_value());
    // Each run counts the events it handed over, whether new or not.
    EXPECT_EQ(report->sla_breaches, 1u);
    EXPECT_EQ(report->promotions_overdue, 1u);
  }
  auto breach = d.events("consent_sla_breach");
  // Two runs leave one row because the event id is built from the kind, the subject and the second
  // of the revocation, none of which changes between runs.
  ASSERT_EQ(breach.size(), 1u);
  EXPECT_EQ(breach[0].event_id, "consent_sla_breach:s:1767225600");
  // The target is the key the revocation is about, and the subject field holds the grantor who
  // stated it. The names are easily swapped.
  EXPECT_EQ(breach[0].target_key_id, "s");
  EXPECT_EQ(breach[0].subject_key_id, "g");
  EXPECT_EQ(breach[0].emitted_at, now);
  // The deadline is the revocation time plus one day with its fraction kept: January 1 at
  // 00:00:00.250 becomes January 2 at 00:00:00.250. The exact text also pins the member order and
  // the time format.
  EXPECT_EQ(json::to_compact_string(breach[0].detail),
            R"({"deadline":"2026-01-02T00:00:00.250+00:00","revocation_at":"2026-01-01T00:00:00.250+00:00","sla_days":1})");
  auto overdue = d.events("consent_revocation_promotion_overdue");
  ASSERT_EQ(overdue.size(), 1u);
  EXPECT_EQ(overdue[0].event_id, "consent_revocation_promotion_overdue:s:1767225600");
  EXPECT_EQ(json::to_compact_string(overdue[0].detail),
            R"({"promotion_window_secs":3600,"revocation_at":"2026-01-01T00:00:00.250+00:00"})");

  // The revocation listing ignores read_failure and still answers, so the error comes from reading
  // the statements about the subject. The watch gives up with that error and returns no partial
  // report.
  d.read_failure = FederationError::backend("list_attestations_for", "disk I/O error");
  EXPECT_EQ(d.consent_sla_watch(now, DirDuration{3600, 0}).error().code(), "federation_backend");
}

// The peer is fixed to peer-1, the id the scans ask for, because the scripted listing does not
// filter by peer.
StoredWholenessWitness witness(std::int64_t epoch, std::vector<std::string> namespaces, std::string root) {
  StoredWholenessWitness w;
  w.peer_id = "peer-1";
  w.epoch_id = epoch;
  w.claim_namespaces = std::move(namespaces);
  w.merkle_root = std::move(root);
  return w;
}

TEST(DirectoryWatch, WitnessEquivocationScan) {
  const std::string r1(64, '1'), r2(64, '2');
  Scripted d{open_directory()};
  // The result has two layers: the outer one tells whether the scan worked, the inner optional
  // whether it found anything. No witnesses means success with an empty optional.
  auto none = d.scan_witness_equivocations("peer-1", t0());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Different roots in different epochs, or for different namespaces, are no equivocation.
  d.witnesses = {witness(7, {"a"}, r1), witness(8, {"a"}, r2), witness(7, {"b"}, r2)};
  EXPECT_FALSE(d.scan_witness_equivocations("peer-1", t0())->has_value());
  EXPECT_TRUE(d.events("witness_equivocation").empty());

  // Same epoch, same namespace set (order and repeats aside), upper-case hex accepted.
  d.witnesses = {witness(7, {"b", "a"}, r1), witness(7, {"a", "b", "a"}, std::string(64, 'F')),
                 witness(7, {"a", "b"}, r1)};
  // The upper-case root is expected back in lower case in both the event id and the detail.
  const std::string rf(64, 'f');
  for (int run = 0; run < 2; ++run) {
    auto found = d.scan_witness_equivocations("peer-1", at(5));
    ASSERT_TRUE(found.has_value() && found->has_value());
    // Three witnesses make one finding: the first and third carry the same root, so there is just
    // one pair of different roots.
    ASSERT_EQ((*found)->size(), 1u);
  }
  auto events = d.events("witness_equivocation");
  // The second run builds the same event id from peer, epoch and roots, so the store still holds
  // one row.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, "witness_equivocation:peer-1:7:" + r1 + ":" + rf);
  EXPECT_EQ(events[0].target_key_id, "peer-1");
  // An equivocation concerns the peer alone, so no second key is named.
  EXPECT_EQ(events[0].subject_key_id, std::nullopt);
  EXPECT_EQ(events[0].emitted_at, at(5));
  // The namespaces appear sorted and without repeats, although the witnesses listed them as b,a
  // and a,b,a.
  EXPECT_EQ(json::to_compact_string(events[0].detail),
            R"({"peer_id":"peer-1","epoch_id":7,"claim_namespaces":["a","b"],"root_a":")" + r1 + R"(","root_b":")" +
                rf + R"("})");

  // One digit short, one character that is not hex, and 66 digits, which is an even count but 33
  // bytes instead of 32.
  for (const std::string& bad : {std::string(63, '1'), std::string(63, '1') + "g", std::string(66, '1')}) {
    Scripted m{open_directory()};
    // The first two witnesses already conflict, and the malformed root comes last. Recording
    // events while walking the list would leave a row behind before the error is noticed.
    m.witnesses = {witness(9, {"a"}, r1), witness(9, {"a"}, r2), witness(9, {"a"}, bad)};
    auto r = m.scan_witness_equivocations("peer-1", t0());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), "witness_admit_malformed_root");
    EXPECT_TRUE(m.events("witness_equivocation").empty()) << "nothing is recorded before the roots are checked";
  }
}

TEST(DirectoryWatch, BatchLocalWritesStopAtTheFirstFailure) {
  // Kept apart from the wrapper so that the written rows can be looked up directly in the store at
  // the end.
  auto sqlite = open_directory();
  Signer owner{"owner", 1};
  // The attesting key is registered, signed by itself, before any attestation is written in its
  // name.
  ASSERT_TRUE(sqlite->put_public_key(key_record(owner, "user", owner)));
  Scripted d{sqlite};
  // Only the envelope varies between inputs, so the missing dimension is the one reason for a
  // refusal.
  auto input = [&](const char* envelope) {
    LocalAttestationInput in;
    in.attesting_key_id = owner.key_id;
    in.attestation_type = "scores";
    in.attestation_envelope = obj(envelope);
    return in;
  };
  // An empty batch succeeds with an empty list and makes no write call.
  EXPECT_TRUE(d.insert_local_attestation_many({})->empty());
  EXPECT_EQ(d.local_writes, 0);

  auto first = d.insert_local_attestation(input(R"({"dimension":"memory:v1"})"));
  ASSERT_TRUE(first.has_value());
  // Clears the count left by the single insert above, which showed that this kind of input is
  // accepted.
  d.local_writes = 0;
  auto r = d.insert_local_attestation_many(
      {input(R"({"dimension":"memory:v2"})"), input(R"({"note":"no dimension"})"), input(R"({"dimension":"memory:v3"})")});
  ASSERT_FALSE(r.has_value());
  // The batch returns the failing write's own message.
  EXPECT_EQ(r.error().message, "invalid argument: local attestation envelope must carry a \"dimension\" string");
  // The first write and the refused second one are counted, since the counter goes up before the
  // store answers.
  EXPECT_EQ(d.local_writes, 2) << "the third input is never attempted";

  auto ok = d.insert_local_attestation_many({input(R"({"dimension":"memory:v4"})"), input(R"({"dimension":"memory:v5"})")});
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  // Looks each returned id up in the store, so the ids must belong to rows that were really
  // written.
  for (const auto& id : *ok) EXPECT_TRUE(sqlite->get_attestation(id)->has_value());
}

// The watcher over the SQLite store itself: a local consent revocation that
// was never promoted is overdue once the window has passed.
TEST(DirectoryWatch, UnpromotedLocalRevocationOnTheStore) {
  auto dir = open_directory();
  // Different tags give the two identities different keys.
  Signer grantor{"grantor", 1}, subject{"subject", 2};
  ASSERT_TRUE(dir->put_public_key(key_record(grantor, "user", grantor)));
  ASSERT_TRUE(dir->put_public_key(key_record(subject, "user", subject)));
  LocalAttestationInput in;
  in.attesting_key_id = grantor.key_id;
  in.attested_key_id = subject.key_id;
  in.attestation_type = "scores";
  // The dimension carries a version suffix here, and the store must still list it as a consent
  // revocation.
  in.attestation_envelope = obj(R"({"dimension":"consent:state:revoked:v1"})");
  auto id = dir->insert_local_attestation(in);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The input states no time, so the test works from the real clock and not from t0. Two hours
  // against a one-hour window leaves plenty of room for the time the test itself takes.
  const UtcTime later{utc_now().seconds + 7200, 0};

  auto early = dir->consent_sla_watch(utc_now(), DirDuration{3600, 0});
  ASSERT_TRUE(early.has_value()) << early.error().message;
  // Being scanned but not overdue shows that the revocation was found and judged by its age; a
  // zero for overdue alone could also mean that the listing missed it.
  EXPECT_EQ(early->revocations_scanned, 1u);
  EXPECT_EQ(early->promotions_overdue, 0u);
  auto late = dir->consent_sla_watch(later, DirDuration{3600, 0});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->promotions_overdue, 1u);
  auto events = *dir->list_hard_case_events("consent_revocation_promotion_overdue", std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target_key_id, subject.key_id);
  EXPECT_EQ(events[0].subject_key_id, grantor.key_id);
}

TEST(DirectoryConsentState, LatestLiveStatementOfTheGrantorDecides) {
  // Both times are seconds after t0. A statement without an expiry leaves expires_at unset.
  auto say = [](std::string by, std::string dim, std::int64_t when, std::optional<std::int64_t> expires = {}) {
    Attestation a = stated(dim + std::to_string(when), std::move(by), "s", "scores", dim, at(when));
    if (expires) a.expires_at = at(*expires);
    return a;
  };
  using S = ConsentState;
  // All cases ask about second 100. An expiry at 50 or at exactly 100 removes a statement, so the
  // older grant decides in the second of these. A statement asserted at 500 still counts. The word
  // is read only after the latest statement is chosen: "paused" wins with its time of 5 and gives
  // no answer, without falling back to the grant at 0.
  const struct {
    const char* name;
    std::vector<Attestation> about;
    std::optional<S> expected;
  } cases[] = {
      {"nothing stated", {}, std::nullopt},
      {"granted", {say("g", "consent:state:granted", 0)}, S::Granted},
      {"other grantor ignored", {say("h", "consent:state:revoked", 5), say("g", "consent:state:granted", 0)}, S::Granted},
      {"later revocation with a version suffix",
       {say("g", "consent:state:granted", 0), say("g", "consent:state:revoked:v2", 5)}, S::Revoked},
      {"expired word", {say("g", "consent:state:expired", 0)}, S::Expired},
      {"latest expired, no older live", {say("g", "consent:state:granted", 0, 50)}, std::nullopt},
      {"expiring exactly at the time is no candidate",
       {say("g", "consent:state:granted", 0), say("g", "consent:state:revoked", 5, 100)}, S::Granted},
      {"asserted after the time still counts", {say("g", "consent:state:revoked", 500)}, S::Revoked},
      {"unknown word wins and answers nothing",
       {say("g", "consent:state:granted", 0), say("g", "consent:state:paused", 5)}, std::nullopt},
      {"tie: later in the list wins", {say("g", "consent:state:revoked", 5), say("g", "consent:state:granted", 5)},
       S::Granted},
      {"not a consent statement", {say("g", "consent:deletion_complete", 5)}, std::nullopt},
  };
  for (const auto& c : cases) {
    Scripted d{open_directory()};
    d.about["s"] = c.about;
    auto r = d.consent_state_at("s", "g", at(100));
    // Having no state is a successful empty answer, so success is checked apart from the value.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(DirectoryWriteScope, BroadWordsReadNothing) {
  Scripted d{open_directory()};
  // These words pass without a target, and the counter at the end shows that they cost no
  // membership read.
  for (const char* word : {"self", "species", "biosphere", "federation", "affiliations"})
    EXPECT_TRUE(d.enforce_write_cohort_scope("w", "put_attestation", word, std::nullopt).has_value()) << word;
  // Words are matched by exact case, so "Family" is an unknown word even with a target named. It
  // is refused before any membership is read.
  auto refused = d.enforce_write_cohort_scope("w", "put_attestation", "Family", "fam-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "federation_write_scope_refused");
  // The outer error has the general code, and the nested scope error tells which rule refused the
  // write.
  ASSERT_TRUE(refused.error().scope.has_value());
  EXPECT_EQ(refused.error().scope->code(), "scope_invalid_cohort_scope");
  EXPECT_TRUE(refused.error().message.starts_with("write-path cohort_scope refused: ")) << refused.error().message;
  // Covers the accepted words and the refused one together, as they share the same directory.
  EXPECT_EQ(d.membership_reads, 0);
}

// The cohort words read the writer's families and communities even when no
// target is named: the refusal follows the reads, and a failed read is
// returned as it is.
TEST(DirectoryWriteScope, CohortWordsReadTheMembershipsFirst) {
  // The scripted writer belongs to nothing, so each word must be refused with the code of its own
  // kind of group.
  const struct {
    const char* word;
    const char* refusal;
  } cases[] = {{"family", "scope_no_family_membership"}, {"community", "scope_no_community_membership"}};
  for (const auto& c : cases) {
    Scripted d{open_directory()};
    auto refused = d.enforce_write_cohort_scope("w", "put_attestation", c.word, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << c.word;
    ASSERT_TRUE(refused.error().scope.has_value()) << c.word;
    EXPECT_EQ(refused.error().scope->code(), c.refusal);
    // One read of the families and one of the communities, whichever of the two words was given.
    EXPECT_EQ(d.membership_reads, 2) << c.word;

    Scripted failing{open_directory()};
    // With the failure set, the first membership read ends the check. The caller must see the
    // backend error, since a refusal would wrongly say that the writer has no membership.
    failing.read_failure = FederationError::backend("list_families_for_member: disk I/O error");
    auto failed = failing.enforce_write_cohort_scope("w", "put_attestation", c.word, std::nullopt);
    ASSERT_FALSE(failed.has_value()) << c.word;
    EXPECT_EQ(failed.error().message, "backend: list_families_for_member: disk I/O error");
  }
}

TEST(DirectoryEnvelopes, HelpersReadAndBuildTheirMembers) {
  // Comparing the whole text fixes the member names, their order and the constant kind and
  // dimension. An empty scope is written as an empty array and not left out.
  EXPECT_EQ(json::to_compact_string(delegates_to_envelope("k2", {}, false)),
            R"({"delegate_key_id":"k2","dimension":"self:delegates_to:v1","kind":"delegates_to","scope":[],"sub_delegation":false})");
  EXPECT_EQ(json::to_compact_string(delegates_to_envelope("k2", {"moderate", "review"}, true)),
            R"({"delegate_key_id":"k2","dimension":"self:delegates_to:v1","kind":"delegates_to","scope":["moderate","review"],"sub_delegation":true})");

  // Only a string member of an object counts. A number under the right name, an array holding the
  // same words and an object without the member all answer nothing.
  const struct {
    const char* envelope;
    std::optional<std::string_view> expected;
  } cases[] = {
      {R"({"references_attestation_id":"a-1"})", "a-1"},
      {R"({"references_attestation_id":7})", std::nullopt},
      {R"(["references_attestation_id","a-1"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_references_attestation_id(obj(c.envelope)), c.expected) << c.envelope;

  // Sixteen bytes are five groups of three plus one left over, so base64 gives 20 characters, then
  // two more and two padding signs, 24 in all. The expected text shows that the hash is written
  // with padding and not as hex.
  BlackholeRecord zero;
  zero.identity_hash = Bytes(16, 0);
  EXPECT_EQ(zero.to_json_value().find("identity_hash")->as_string(), "AAAAAAAAAAAAAAAAAAAAAA==");
}

}  // namespace
}  // namespace orvim::persist::federation::testing
