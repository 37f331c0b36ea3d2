// What replication started on an edge lists as its own: the records of the
// peers it was started with, and of its own key only when that is a peer.
#include <gtest/gtest.h>

#include "edge/replication/edge_replication.hpp"
#include "edge/tests/edge_support.hpp"

namespace orvim::edge::testing {
namespace {

namespace repl = replication;

TEST(ReplicationStart, SubjectsAreThePeersOnly) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
  const auto row_hash_of = [&](const std::string& key_id) {
    return *repl::row_hash_bytes((*a.dir->lookup_public_key(key_id))->persist_row_hash);
  };
  struct Case {
    std::vector<repl::ReplicationPair> pairs;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {{{s.b.key_id, repl::EnvelopeKind::Key}}, {s.b.key_id}},
      {{{s.b.key_id, repl::EnvelopeKind::Key}, {s.a.key_id, repl::EnvelopeKind::Key}}, {s.b.key_id, s.a.key_id}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    repl::ReplicationOptions slow;
    slow.cadence_seconds = 3600;
    auto rt = repl::start_replication(*a.edge, c.pairs, slow);
    ASSERT_TRUE(rt.has_value());
    std::vector<repl::Hash32> want;
    for (const auto& k : c.listed) want.push_back(row_hash_of(k));
    std::vector<repl::Hash32> got;
    for (const auto& r : (*rt)->bridge()->summarize(repl::EnvelopeKind::Key)) got.push_back(r.envelope_hash);
    EXPECT_EQ(got, want) << c.pairs.size();
    (*rt)->stop();
  }
}

}  // namespace
}  // namespace orvim::edge::testing
