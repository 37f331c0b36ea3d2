// The trust topology, the delegation graph and the owner-binding walks over
// scripted directory reads.
#include <gtest/gtest.h>

#include "persist/keys/topology.hpp"
#include "persist/keys/walks.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

using keys::delegates_to_graph;
using keys::federation_directory_query;
using keys::owner_binding_chain;
using keys::owner_bindings_of;

// A time the given number of seconds after t0, so at(7) prints as 2026-01-01T00:00:07Z in the
// expected texts.
UtcTime at(std::int64_t s) { return UtcTime{t0().seconds + s, 0}; }

// Builds what one key says about another. Without a weight the field stays unset, which is not the
// same as 0.
Attestation said(std::string by, std::string about, std::string type, std::string envelope, std::int64_t when = 0,
                 std::optional<double> weight = std::nullopt) {
  Attestation a;
  // The id must be put together before the moves below empty the strings. It reads like
  // "A>B:scores:20", so attestations that agree in both keys, type and time share one id.
  a.attestation_id = by + ">" + about + ":" + type + ":" + std::to_string(when);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = std::move(about);
  a.attestation_type = std::move(type);
  a.asserted_at = at(when);
  a.weight = weight;
  a.attestation_envelope = obj(envelope);
  return a;
}

// Sets just the fields that the topology and the walks are tested on. The id is copied, not moved,
// because identity_ref needs it again.
KeyRecord key(std::string id, std::string identity_type) {
  KeyRecord k;
  k.key_id = id;
  k.identity_type = std::move(identity_type);
  k.identity_ref = "ref:" + id;
  return k;
}

// Every field is passed on as given, so a test can also build a filter that the query must refuse.
FederationDirectoryFilter filter(std::optional<std::string> granter, std::optional<std::string> grantee,
                                 std::optional<std::string> purpose = std::nullopt, bool include_revoked = false) {
  FederationDirectoryFilter f;
  f.granter_key = std::move(granter);
  f.grantee_key = std::move(grantee);
  f.purpose = std::move(purpose);
  f.include_revoked = include_revoked;
  return f;
}

// Comparing the whole text also pins the order of nodes and edges and which fields are left out.
std::string json_of(const keys::TrustTopology& t) { return json::to_compact_string(t.to_json_value()); }

TEST(KeysTopology, FilterNeedsAGranterOrAGrantee) {
  Scripted d{open_directory()};
  // Neither a purpose nor the wish to see revoked edges names a side of the graph, so both filters
  // are refused.
  for (const auto& f : {filter(std::nullopt, std::nullopt, "skill:v1"), filter(std::nullopt, std::nullopt, {}, true)}) {
    auto r = federation_directory_query(d, f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "invalid argument: FederationDirectoryFilter must set at least one of granter_key or grantee_key");
  }
  // The refusal must come before the directory is touched.
  EXPECT_EQ(d.reads, 0);
}

TEST(KeysTopology, ScoresFoldIntoClassifiedEdges) {
  Scripted d{open_directory()};
  // C gets no key record on purpose: its node must still appear, with an empty identity_type and
  // no identity_ref.
  d.keys = {{"A", key("A", "steward")}, {"B", key("B", "agent")}};
  // The two skill:v1 scores for B fold into one edge: the missing weight counts as 1.0, so 1.0 +
  // 0.5 = 1.5, and the edge takes the earlier time, second 10. The score without a dimension keeps
  // an edge of its own with an empty purpose, and "attests" gives none.
  d.by["A"] = {said("A", "B", "scores", R"({"dimension":"skill:v1"})", 20),
               said("A", "B", "scores", R"({"dimension":"skill:v1"})", 10, 0.5),
               said("A", "C", "scores", R"({"dimension":"skill:v1"})", 5, 2.0),
               said("A", "B", "scores", R"({})", 7, 0.25),
               said("A", "B", "attests", R"({"dimension":"skill:v1"})", 8)};
  // Edges run from the scored key to the scorer, so A is the to_key throughout. They come ordered
  // by subject and then purpose, not in the order of the listing.
  EXPECT_EQ(json_of(*federation_directory_query(d, filter("A", std::nullopt))),
            R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"ref:A"},)"
            R"({"key_id":"B","identity_type":"agent","identity_ref":"ref:B"},{"key_id":"C","identity_type":""}],)"
            R"("edges":[{"from_key":"B","to_key":"A","purpose":"","scope":"","weight":0.25,"edge_type":"direct","granted_at":"2026-01-01T00:00:07Z"},)"
            R"({"from_key":"B","to_key":"A","purpose":"skill:v1","scope":"skill:v1","weight":1.5,"edge_type":"direct","granted_at":"2026-01-01T00:00:10Z"},)"
            R"({"from_key":"C","to_key":"A","purpose":"skill:v1","scope":"skill:v1","weight":2.0,"edge_type":"direct","granted_at":"2026-01-01T00:00:05Z"}]})");

  // Granter and grantee together narrow to the pair; a grantee alone reads about it.
  EXPECT_EQ(federation_directory_query(d, filter("A", "C"))->edges.size(), 1u);
  // Reuses A's whole listing as the answer for B, including the score about C, which a real
  // listing about B would not hold.
  d.about["B"] = d.by["A"];
  auto about_b = federation_directory_query(d, filter(std::nullopt, "B", "skill:v1"));
  // The purpose drops the undimensioned score and "attests" is no score. The two scores for B make
  // one edge and the score for C the other.
  ASSERT_EQ(about_b->edges.size(), 2u) << "the grantee listing is not narrowed by attested key";
}

TEST(KeysTopology, RetractionsAndDelegations) {
  struct Case {
    const char* name;
    std::vector<Attestation> by_a;
    std::vector<Attestation> about_a;  // what is said about the scorer
    FederationDirectoryFilter f;
    std::vector<std::pair<std::string, std::string>> edges;  // (to_key of the subject B or C, edge_type)
    // Compared with the first edge only, so a case that expects a revocation should have that edge
    // in front.
    std::optional<UtcTime> revoked_at;
  };
  const Attestation score_b = said("A", "B", "scores", R"({"dimension":"skill:v1"})", 1);
  const Attestation score_c = said("A", "C", "scores", R"({"dimension":"skill:v1"})", 1);
  // Later than recant_old and listed ahead of it. The adversarial case expects second 30, so the
  // time comes from the first retraction in the listing, not from the earliest one.
  const Attestation withdraw_new = said("A", "B", "withdraws", R"({"dimension":"skill:v1"})", 30);
  const Attestation recant_old = said("A", "B", "recants", R"({"dimension":"skill:v1"})", 20);
  // Has no dimension, so a query for skill:v1 filters it out before it can retract the score.
  const Attestation withdraw_undimensioned = said("A", "B", "withdraws", R"({})", 30);
  const Attestation delegation_to_a = said("R", "A", "delegates_to", R"({"scope":"rate"})", 2);
  // A names itself here, and the attestation sits in A's own listing. It must mark A as delegated
  // even when nothing is listed about A.
  const Attestation a_delegates_to_a = said("A", "A", "delegates_to", R"({"dimension":"skill:v1"})", 2);
  const Case cases[] = {
      {"plain", {score_b, score_c}, {}, filter("A", std::nullopt), {{"B", "direct"}, {"C", "direct"}}, {}},
      {"retracted pair hidden", {withdraw_new, score_b, score_c}, {}, filter("A", std::nullopt), {{"C", "direct"}}, {}},
      {"retracted pair adversarial, first retraction's time", {withdraw_new, recant_old, score_b}, {},
       filter("A", std::nullopt, {}, true), {{"B", "adversarial"}}, at(30)},
      {"purpose filter drops an undimensioned retraction", {withdraw_undimensioned, score_b}, {},
       filter("A", std::nullopt, "skill:v1"), {{"B", "direct"}}, {}},
      {"scorer delegated by someone", {score_b}, {delegation_to_a}, filter("A", std::nullopt), {{"B", "delegated"}}, {}},
      {"scorer delegated in the listing", {a_delegates_to_a, score_b}, {}, filter("A", std::nullopt),
       {{"B", "delegated"}}, {}},
      {"retraction wins over delegation", {withdraw_new, score_b}, {delegation_to_a},
       filter("A", std::nullopt, {}, true), {{"B", "adversarial"}}, at(30)},
  };
  for (const auto& c : cases) {
    Scripted d{open_directory()};
    d.by["A"] = c.by_a;
    d.about["A"] = c.about_a;
    auto t = federation_directory_query(d, c.f);
    ASSERT_TRUE(t.has_value()) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    // The pairs are compared in order, so each case fixes the sequence of its edges too.
    for (const auto& e : t->edges) got.emplace_back(e.from_key, e.edge_type);
    EXPECT_EQ(got, c.edges) << c.name;
    // Keeps edges[0] from being read when the query gave no edges, which the comparison above has
    // already reported.
    if (!t->edges.empty()) {
      EXPECT_EQ(t->edges[0].revoked_at, c.revoked_at) << c.name;
    }
  }

  Scripted failing{open_directory()};
  failing.by["A"] = {score_b};
  // There is a score to return, so the expected backend error shows that a failed read is passed
  // on and not turned into an empty or partial topology.
  failing.read_failure = FederationError::backend("list_attestations_by", "disk I/O error");
  EXPECT_EQ(federation_directory_query(failing, filter("A", std::nullopt)).error().code(), "federation_backend");
}

std::string graph_json(const keys::DelegationGraph& g) { return json::to_compact_string(g.to_json_value()); }

TEST(KeysDelegationGraph, WalksBreadthFirstAndAnnotatesRetractions) {
  Scripted d{open_directory()};
  // Both retractions name X. The edge to X stays in the graph and carries the first one listed, at
  // second 50. Entries that are not texts drop out of the arrays: the scope becomes
  // "moderate,review" and the evidence e1 and e2. For Y the scope 7 is no text, so the dimension
  // stands in.
  d.by["R"] = {said("R", "X", "withdraws", R"({})", 50), said("R", "X", "recants", R"({})", 40),
               said("R", "X", "delegates_to", R"({"scope":["moderate",3,"review"],"evidence_refs":["e1",2,"e2"]})", 1),
               said("R", "Y", "delegates_to", R"({"scope":7,"dimension":"self:delegates_to:v1"})", 2)};
  // The walk goes on through X although its delegation was withdrawn, so this edge is expected at
  // depth 2.
  d.by["X"] = {said("X", "Z", "delegates_to", R"({"scope":"moderate"})", 3)};
  // Neither the scope array nor the dimension holds a text, which leaves the scope empty. Z is
  // already reached through X, but this second edge to it is still reported.
  d.by["Y"] = {said("Y", "Z", "delegates_to", R"({"scope":[1],"dimension":5})", 4)};
  d.by["Z"] = {said("Z", "W", "delegates_to", R"({})", 5)};

  // A request for 100 levels is cut to 16, the max_depth in the expected text.
  auto g = delegates_to_graph(d, "R", 100);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(graph_json(*g),
            R"({"root_key":"R","max_depth":16,"edges":[)"
            R"({"from_key":"R","to_key":"X","scope":"moderate,review","granted_at":"2026-01-01T00:00:01Z","evidence_refs":["e1","e2"],)"
            R"("withdrawn_by":{"key_id":"R","withdrawn_at":"2026-01-01T00:00:50Z","kind":"withdraws"},"depth":1},)"
            R"({"from_key":"R","to_key":"Y","scope":"self:delegates_to:v1","granted_at":"2026-01-01T00:00:02Z","evidence_refs":[],"depth":1},)"
            R"({"from_key":"X","to_key":"Z","scope":"moderate","granted_at":"2026-01-01T00:00:03Z","evidence_refs":[],"depth":2},)"
            R"({"from_key":"Y","to_key":"Z","scope":"","granted_at":"2026-01-01T00:00:04Z","evidence_refs":[],"depth":2},)"
            R"({"from_key":"Z","to_key":"W","scope":"","granted_at":"2026-01-01T00:00:05Z","evidence_refs":[],"depth":3}]})");
  // Has to be checked before the loop below, which walks the same directory again and reads Z once
  // more.
  EXPECT_EQ(d.reads_by["Z"], 1) << "two paths to Z, one expansion";

  struct Depth {
    std::uint64_t requested;
    std::uint32_t reported;
    std::size_t edges;
  };
  // Depth 0 gives no edges, depth 1 the two from R, depth 2 adds the two into Z, and 16 adds Z to
  // W for five in all.
  for (const Depth c : {Depth{0, 0, 0}, Depth{1, 1, 2}, Depth{2, 2, 4}, Depth{16, 16, 5}}) {
    auto r = delegates_to_graph(d, "R", c.requested);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->max_depth, c.reported) << c.requested;
    EXPECT_EQ(r->edges.size(), c.edges) << c.requested;
  }
  // An array that holds texts gives them joined, empty ones included; only
  // an array without any text falls back to the dimension.
  Scripted blank{open_directory()};
  blank.by["R"] = {said("R", "X", "delegates_to", R"({"scope":[""],"dimension":"d"})", 1),
                   said("R", "Y", "delegates_to", R"({"scope":["",""],"dimension":"d"})", 2),
                   said("R", "Z", "delegates_to", R"({"scope":[null],"dimension":"d"})", 3)};
  auto scopes = delegates_to_graph(blank, "R", 1);
  ASSERT_TRUE(scopes.has_value());
  ASSERT_EQ(scopes->edges.size(), 3u);
  EXPECT_EQ(scopes->edges[0].scope, "");
  EXPECT_EQ(scopes->edges[1].scope, ",");
  EXPECT_EQ(scopes->edges[2].scope, "d");

  auto empty = delegates_to_graph(d, "", 3);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "invalid argument: from_key must be non-empty");
}

TEST(KeysOwnerBinding, RulesAndTheirPaths) {
  Scripted d{open_directory()};
  // V holds two roles in one comma-separated text and must still count as a user. G, K, O and T
  // are agents and cannot anchor a binding themselves.
  d.keys = {{"U", key("U", "user")}, {"V", key("V", "user, agent")}, {"A", key("A", "user")},
            {"B", key("B", "user")}, {"K", key("K", "agent")}, {"O", key("O", "agent")},
            {"G", key("G", "agent")}, {"T", key("T", "agent")}};
  d.occurrence_identity["O"] = "U";
  // The expiry lies at second 1, long before t0, so this delegation has run out whenever the test
  // is run.
  const Attestation expired = [] {
    Attestation a = said("A", "T", "delegates_to", R"({"scope":"x"})");
    a.expires_at = UtcTime{1, 0};
    return a;
  }();
  // U is bound to itself by its role and to V by this delegation, yet its chain is just U, because
  // a user key needs no other anchor.
  d.about["U"] = {said("V", "U", "delegates_to", R"({"scope":"x"})")};
  // B is listed before A, while the expected bindings are A and then B: the result is sorted and
  // does not follow the listing.
  d.about["K"] = {said("B", "K", "delegates_to", R"({"scope":"x"})"), said("A", "K", "delegates_to", R"({"scope":"x"})"),
                  said("G", "K", "delegates_to", R"({"scope":"x"})")};
  d.about["T"] = {expired, said("B", "T", "delegates_to", R"({"scope":"x"})")};
  // The retraction is found among the granter's own attestations, not among those about T. Without
  // it, B would bind T.
  d.by["B"] = {said("B", "T", "withdraws", R"({})", 5)};

  using V = std::vector<std::string>;
  const struct {
    const char* key;
    V bindings;
    // Runs from the user key that anchors the binding down to the key asked for, and is empty when
    // nothing binds it.
    V chain;
  } cases[] = {
      {"U", {"U", "V"}, {"U"}},           // a user key, also delegated to by another user key
      {"O", {"U"}, {"U", "O"}},           // an occurrence of a user identity
      {"K", {"A", "B"}, {"A", "K"}},      // two user granters: the smaller anchors the path; G is no user
      {"T", {}, {}},                      // expired and retracted delegations bind nothing
      {"nobody", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*owner_bindings_of(d, c.key), c.bindings) << c.key;
    EXPECT_EQ(*owner_binding_chain(d, c.key), c.chain) << c.key;
  }
  // A granter's own attestations are read only when it holds the user role.
  EXPECT_EQ(d.reads_by.count("G"), 0u);
  // Set last, since it makes the reads fail from here on. K has bindings, so an error must come
  // back and not an empty answer, which would look like a key without an owner.
  d.read_failure = FederationError::backend("lookup_public_key", "disk I/O error");
  EXPECT_FALSE(owner_bindings_of(d, "K").has_value());
  EXPECT_FALSE(owner_binding_chain(d, "K").has_value());
}

// Who delegated to a key: only "delegates_to" attestations, each once even
// when the listing names it twice.
TEST(KeysDelegationsTo, KeepsDelegationsOnceAndDropsOtherTypes) {
  Scripted d{open_directory()};
  const Attestation from_a = said("A", "K", "delegates_to", R"({"scope":"x"})", 3);
  const Attestation from_b = said("B", "K", "delegates_to", R"({"scope":"x"})", 2);
  // The same attestation stands at both ends with a score in between. It is expected once, at its
  // first place, ahead of from_b.
  d.about["K"] = {from_a, said("A", "K", "scores", R"({"dimension":"skill:v1"})", 4), from_b, from_a};
  auto got = d.delegations_to("K");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::vector<std::string> ids;
  for (const auto& a : *got) ids.push_back(a.attestation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{from_a.attestation_id, from_b.attestation_id}));
  // A key that nobody mentions gives an empty list, not an error.
  EXPECT_TRUE(d.delegations_to("nobody")->empty());
}

}  // namespace
}  // namespace orvim::persist::federation::testing
