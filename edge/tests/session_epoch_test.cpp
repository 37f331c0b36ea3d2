// A/V session epochs: roster changes become single commits, every member
// lands on the same epoch key, and the errors carry their exact texts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "edge/av/session_epoch.hpp"
#include "orvim-crypto/symmetric.hpp"

namespace orvim::edge::av {
namespace {

// Every session in these tests uses this one stream id, so differing keys or epochs never come
// from the id.
StreamId stream() {
  StreamId s{};
  s.fill(0x5a);
  return s;
}

// Builds a roster entry with filler public keys of the right lengths, 32 bytes for X25519 and 1184
// for ML-KEM-768. Passing false leaves the ML-KEM key unset, which is how the refusal cases are
// made. No KeyPackage is set here, so a test whose peer must open a Welcome adds one from minted
// material.
Member peer(std::string id, bool mlkem = true) {
  Member m;
  m.key_id = std::move(id);
  m.kex_pubkeys.x25519_pub = Bytes(32, 9);
  if (mlkem) m.kex_pubkeys.mlkem768_pub = Bytes(1184, 3);
  return m;
}

std::string text_of(const AvSessionError& e) { return e.text(); }

TEST(AvSessionEpoch, CreateSetsEpochRosterAndKey) {
  auto alone = AvSession::create(stream(), "own", {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->first.epoch(), 0u);
  EXPECT_EQ(alone->first.roster_size(), 1u);
  EXPECT_EQ(alone->second.bytes().size(), 32u);
  EXPECT_EQ(alone->first.stream_id(), stream());

  // Two initial peers still give epoch 1, because both are added in one commit. With no peers
  // there is no commit and the epoch stays 0.
  auto three = AvSession::create(stream(), "own", {peer("a"), peer("b")});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->first.epoch(), 1u);
  EXPECT_EQ(three->first.roster_size(), 3u);
  EXPECT_FALSE(three->second == alone->second);

  // One unsuitable peer fails the whole creation even though "a" is acceptable, and the text names
  // the offender.
  auto bad = AvSession::create(stream(), "own", {peer("a"), peer("no-pq", false)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(text_of(bad.error()),
            "peer no-pq lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)");
}

TEST(AvSessionEpoch, RosterChangeErrorsLeaveTheEpoch) {
  auto s = AvSession::create(stream(), "own", {peer("a")});
  ASSERT_TRUE(s);
  AvSession& av = s->first;
  struct Case {
    RosterChange change;
    std::string text;
  };
  // The SetRoster case names exactly the current members, so nothing is left to change and it ends
  // in the same text as an empty Batch. The last case puts a valid Join before an unknown Leave,
  // so a roster still at 2 shows that a batch is refused as a whole.
  const Case cases[] = {
      {Join{peer("no-pq", false)}, "peer no-pq lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)"},
      {Leave{"ghost"}, "MLS layer error: member not found in group: ghost"},
      {SetRoster{{peer("own"), peer("a")}},
       "MLS layer error: commit_batch called with empty ops \u2014 no roster mutation requested"},
      {Batch{}, "MLS layer error: commit_batch called with empty ops \u2014 no roster mutation requested"},
      {Batch{{Join{peer("b")}, Leave{"ghost"}}}, "MLS layer error: member not found in group: ghost"},
  };
  // All cases share one session, so a refused change that still altered the group would also upset
  // the cases after it.
  for (const auto& c : cases) {
    auto r = av.advance_epoch(c.change);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.text);
    EXPECT_EQ(av.epoch(), 1u);
    EXPECT_EQ(av.roster_size(), 2u);
  }
  // Removing oneself is refused by the group.
  auto self = av.advance_epoch(Leave{"own"});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().mls->kind, AvMlsErrorKind::RemoveCommit);
}

TEST(AvSessionEpoch, BatchesAreOneCommitWithCopiedWelcome) {
  auto s = AvSession::create(stream(), "own", {peer("a")});
  ASSERT_TRUE(s);
  // The owner and "a" make 2 members; adding b and c and removing a gives 3. Three operations move
  // the epoch by one step only, from 1 to 2.
  auto r = s->first.advance_epoch(Batch{{Join{peer("b")}, Join{peer("c")}, Leave{"a"}}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->epoch, 2u);
  // There is one Welcome per joiner, with identical bytes, so either joiner can be handed either
  // copy.
  ASSERT_EQ(r->welcomes.size(), 2u);
  EXPECT_EQ(r->welcomes[0], r->welcomes[1]);
  EXPECT_EQ(s->first.roster_size(), 3u);
  auto leaves = s->first.advance_epoch(Batch{{Leave{"b"}, Leave{"c"}}});
  ASSERT_TRUE(leaves);
  EXPECT_TRUE(leaves->welcomes.empty());
  EXPECT_EQ(s->first.epoch(), 3u);
  EXPECT_EQ(s->first.roster_size(), 1u);
}

// Participants with their own key material join, leave and converge; every
// remaining member derives the same key and a removed one is shut out.
TEST(AvSessionEpoch, MembersAgreeAndRemovedMemberIsShutOut) {
  auto created = AvSession::create(stream(), "host", {});
  ASSERT_TRUE(created);
  // The two maps model the participants: each one's own session, and the epoch key it derived
  // last.
  std::map<std::string, AvSession> sessions;
  sessions.emplace("host", std::move(created->first));
  std::map<std::string, EpochDek> keys;

  // Splits one minted identity in two: the KeyPackage travels in the Member handed to the
  // committer, while the material stays with the joiner. Both must come from the same mint, or the
  // joiner cannot open its Welcome.
  auto own_member = [](const std::string& id, JoinerKeyMaterial& material) {
    auto m = realtime_av_mls::mint_joiner_key_material(id);
    EXPECT_TRUE(m);
    material = *m;
    Member member = peer(id);
    member.key_package = m->key_package;
    return member;
  };
  // Everyone but the maker applies the commit; joiners take the Welcome.
  auto distribute = [&](const std::string& maker, const EpochAdvance& adv,
                        std::map<std::string, JoinerKeyMaterial> joiners) {
    // The maker takes its key from the advance result, since it cannot process its own commit.
    keys[maker] = adv.dek;
    for (auto& [id, s] : sessions) {
      if (id == maker) continue;
      auto dek = s.process_commit(adv.commit);
      if (dek) {
        keys[id] = *dek;
      } else {
        // Dropping the key makes a wrong failure visible: if the session is still active, the
        // lookup in expect_agreement throws.
        keys.erase(id);
      }
    }
    // Joiners enter the map only after the loop above, so none of them is fed the commit that
    // added it.
    for (auto& [id, material] : joiners) {
      AvSession j = AvSession::new_joiner(stream(), material);
      auto dek = j.process_welcome(adv.welcomes.at(0));
      // A failed ASSERT inside a lambda leaves only the lambda, and the test goes on.
      ASSERT_TRUE(dek) << dek.error().text();
      keys[id] = *dek;
      sessions.emplace(id, std::move(j));
    }
  };
  auto expect_agreement = [&](std::size_t members) {
    const std::uint64_t epoch = sessions.at("host").epoch();
    for (const auto& [id, s] : sessions) {
      // A removed participant keeps its old epoch and roster, so only active sessions are
      // compared.
      if (!s.active()) continue;
      EXPECT_EQ(s.epoch(), epoch) << id;
      EXPECT_EQ(s.roster_size(), members) << id;
      EXPECT_TRUE(keys.at(id) == keys.at("host")) << id;
    }
  };

  // The host starts at epoch 0 and each join is its own commit, so p3 arrives at epoch 3 with four
  // members. The earlier joiners follow by processing the later commits.
  for (const char* id : {"p1", "p2", "p3"}) {
    JoinerKeyMaterial material;
    Member m = own_member(id, material);
    auto adv = sessions.at("host").advance_epoch(Join{m});
    ASSERT_TRUE(adv) << adv.error().text();
    distribute("host", *adv, {{id, material}});
  }
  expect_agreement(4);
  EXPECT_EQ(sessions.at("p3").epoch(), 3u);

  // p2 removes p1; p1 sees the commit fail at the key export and is out.
  const EpochDek before = keys.at("p1");
  auto leave = sessions.at("p2").advance_epoch(Leave{"p1"});
  ASSERT_TRUE(leave);
  auto removed = sessions.at("p1").process_commit(leave->commit);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().mls->kind, AvMlsErrorKind::ExporterSecret);
  EXPECT_FALSE(sessions.at("p1").active());
  EXPECT_EQ(sessions.at("p1").epoch(), 3u);  // the last epoch it holds a key for
  // The session is moved out and kept for a later check. Erasing p1 from both maps before
  // distributing keeps the commit from being applied to it a second time.
  AvSession gone = std::move(sessions.at("p1"));
  sessions.erase("p1");
  keys.erase("p1");
  distribute("p2", *leave, {});
  expect_agreement(3);

  // A chunk sealed under the new epoch key does not open with anything p1 holds.
  const Bytes nonce(12, 1);
  // Sealing and opening share the nonce and the empty associated data, so the key is the only
  // difference that can make the open fail.
  auto sealed = crypto::chacha20_poly1305_seal(keys.at("host").bytes(), nonce, {}, to_bytes("frame"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(crypto::chacha20_poly1305_open(before.bytes(), nonce, {}, *sealed));
  // The same commit offered again now fails while the message is processed, not at the key export
  // as it did the first time.
  auto later = gone.process_commit(leave->commit);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().mls->kind, AvMlsErrorKind::ProcessMessage);

  // One batch by p3: p4 joins, p2 leaves.
  JoinerKeyMaterial m4;
  Member p4 = own_member("p4", m4);
  auto batch = sessions.at("p3").advance_epoch(Batch{{Join{p4}, Leave{"p2"}}});
  ASSERT_TRUE(batch) << batch.error().text();
  // The result is ignored because p2 is the member being removed. Its session is erased next, so
  // distribute reaches only those who stay.
  sessions.at("p2").process_commit(batch->commit);
  sessions.erase("p2");
  distribute("p3", *batch, {{"p4", m4}});
  expect_agreement(3);

  // Converge to exactly {host, p4}.
  auto conv = sessions.at("host").advance_epoch(SetRoster{{peer("host"), peer("p4")}});
  ASSERT_TRUE(conv) << conv.error().text();
  sessions.erase("p3");
  distribute("host", *conv, {});
  expect_agreement(2);
  EXPECT_EQ(sessions.at("p4").epoch(), sessions.at("host").epoch());

  // The maker cannot apply its own commit; a Welcome or noise is no commit.
  auto own = sessions.at("host").process_commit(conv->commit);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().mls->kind, AvMlsErrorKind::ProcessMessage);
  auto welcome = sessions.at("p4").process_commit(batch->welcomes.at(0));
  ASSERT_FALSE(welcome);
  EXPECT_TRUE(text_of(welcome.error()).starts_with("MLS layer error: MLS wire deserialize failed: not a protocol message: "));
  // Noise, also noise whose third and fourth bytes read like a plaintext
  // handshake's wire format under another protocol version.
  for (const Bytes& junk : {to_bytes("not an MLS message"), Bytes{0xab, 0xcd, 0x00, 0x01, 0x11, 0x22}}) {
    // The second input has 00 01 where the wire format sits, but its version is ab cd instead of
    // 00 01, so it must count as undecodable.
    auto noise = sessions.at("p4").process_commit(junk);
    ASSERT_FALSE(noise);
    EXPECT_TRUE(text_of(noise.error()).starts_with("MLS layer error: MLS wire deserialize failed: commit decode: "))
        << text_of(noise.error());
  }
  // A plaintext handshake message is refused by the group's policy, not as noise.
  auto plain = sessions.at("p4").process_commit(Bytes{0x00, 0x01, 0x00, 0x01, 0x00});
  // Here the version and the wire format are both 00 01, an MLS 1.0 public message. The error kind
  // is therefore the processing one, not the decode text expected for noise.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().mls->kind, AvMlsErrorKind::ProcessMessage) << text_of(plain.error());
}

TEST(AvSessionEpoch, JoinerPendingRefusesUseAndWelcomeIsSingleShot) {
  auto material = realtime_av_mls::mint_joiner_key_material("j");
  ASSERT_TRUE(material);
  AvSession j = AvSession::new_joiner(stream(), *material);
  EXPECT_EQ(j.epoch(), 0u);
  EXPECT_EQ(j.stream_id(), stream());
  const std::string msg(kJoinerPendingMessage);
  // Only std::logic_error is caught. A call that returns normally is recorded as a failure, and
  // another exception type escapes and fails the test.
  auto expect_logic_error = [&](auto&& f) {
    try {
      f();
      ADD_FAILURE() << "no logic error";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), msg);
    }
  };
  // Using a joiner before its Welcome throws instead of returning an error, while epoch() and
  // stream_id() above already answer.
  expect_logic_error([&] { (void)j.advance_epoch(Leave{"x"}); });
  expect_logic_error([&] { (void)j.process_commit(to_bytes("x")); });
  expect_logic_error([&] { (void)j.roster_size(); });

  // A malformed Welcome does not use up the joiner: the same object accepts a real one below.
  auto bad = j.process_welcome(to_bytes("junk"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AvSessionErrorKind::WelcomeMalformed);

  auto host = AvSession::create(stream(), "host", {});
  ASSERT_TRUE(host);
  Member m = peer("j");
  m.key_package = material->key_package;
  auto adv = host->first.advance_epoch(Join{m});
  ASSERT_TRUE(adv);
  auto dek = j.process_welcome(adv->welcomes.at(0));
  ASSERT_TRUE(dek);
  EXPECT_TRUE(*dek == adv->dek);
  // An application message of the group is no commit: refused, and the
  // host's epoch and key stay where they were.
  auto welcome_msg = mls::MlsMessage::decode(adv->welcomes.at(0));
  ASSERT_TRUE(welcome_msg);
  // A second member state is built from the same Welcome and key bundle, directly at the group
  // level, to produce an application message that the host can decrypt.
  auto twin = mls::Group::join(std::get<mls::Welcome>(welcome_msg->body), *material->bundle);
  ASSERT_TRUE(twin);
  auto app = twin->protect_application(to_bytes("frame"));
  ASSERT_TRUE(app);
  auto not_commit = host->first.process_commit(*app);
  ASSERT_FALSE(not_commit);
  EXPECT_EQ(text_of(not_commit.error()), "MLS layer error: expected a Commit message, got a different MLS content type");
  EXPECT_EQ(host->first.epoch(), adv->epoch);
  // The Welcome that worked before is refused now because the session is already initialized,
  // whatever the message contains.
  auto again = j.process_welcome(adv->welcomes.at(0));
  ASSERT_FALSE(again);
  EXPECT_EQ(text_of(again.error()), "session already initialized \u2014 process_welcome is single-shot");

  // Empty material is accepted by new_joiner, and the lack of it is reported only when a Welcome
  // arrives.
  JoinerKeyMaterial empty;
  AvSession none = AvSession::new_joiner(stream(), empty);
  auto no = none.process_welcome(adv->welcomes.at(0));
  ASSERT_FALSE(no);
  EXPECT_EQ(text_of(no.error()),
            "joiner has no pre-staged KeyPackage material \u2014 construct via AvSession::new_joiner");
  // A Welcome made for another participant's KeyPackage is rejected.
  auto other = realtime_av_mls::mint_joiner_key_material("k");
  AvSession k = AvSession::new_joiner(stream(), *other);
  // The bytes decode as a Welcome but are not meant for k, hence WelcomeRejected and not
  // WelcomeMalformed.
  auto rej = k.process_welcome(adv->welcomes.at(0));
  ASSERT_FALSE(rej);
  EXPECT_EQ(rej.error().kind, AvSessionErrorKind::WelcomeRejected);
}

}  // namespace
}  // namespace orvim::edge::av
