// Destinations, announces and the ratchet storage blob.
#include <gtest/gtest.h>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/destination/announce.hpp"
#include "test_util.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

// Makes an inbound SINGLE destination with a fresh identity drawn from the caller's generator. The
// aspects "a" and "b" are fixed here, so a test that rebuilds the same destination from its
// private key has to repeat them.
Destination make_in(TestRandom& rng, const char* app = "app") {
  auto d = Destination::create(Identity::generate(rng), Direction::IN, DestinationType::SINGLE, app, {"a", "b"});
  EXPECT_TRUE(d);
  return std::move(*d);
}

TEST(DestinationHashes, NameAndDestinationHash) {
  // The name hash is the leading part of the SHA-256 of the app name and aspects joined by dots.
  // An empty aspect keeps its dot: "x" with {"", "y"} hashes "x..y", not "x.y".
  const auto sha = crypto::sha256(as_bytes("x..y"));
  const NameHash nh = name_hash("x", {"", "y"});
  EXPECT_TRUE(std::equal(nh.begin(), nh.end(), sha.begin()));
  EXPECT_EQ(name_hash("app", {}), name_hash("app", std::vector<std::string>{}));

  auto plain = Destination::create(std::nullopt, Direction::IN, DestinationType::PLAIN, "rnstransport", {"path", "request"});
  ASSERT_TRUE(plain);
  const auto nh2 = name_hash("rnstransport", {"path", "request"});
  // Without an identity the destination hash is taken over the name hash alone; the SINGLE
  // destination below also mixes in the identity hash.
  EXPECT_EQ(plain->hash(), DestinationHash::from_span(crypto::sha256(nh2)));

  TestRandom rng(1);
  Destination d = make_in(rng);
  EXPECT_EQ(d.hash(), destination_hash(d.name_hash(), d.identity()->hash()));
}

TEST(DestinationCreate, RulesTable) {
  TestRandom rng(2);
  struct Case {
    bool with_identity;
    Direction dir;
    DestinationType type;
    std::optional<DestinationError> err;
  };
  // An identity is refused for PLAIN in either direction and demanded for outbound SINGLE and
  // GROUP. Inbound SINGLE may be created without one, and the lack only shows later, when
  // decrypting, announcing or loading ratchets.
  const Case cases[] = {
      {true, Direction::IN, DestinationType::PLAIN, DestinationError::PlainCannotHoldIdentity},
      {true, Direction::OUT, DestinationType::PLAIN, DestinationError::PlainCannotHoldIdentity},
      {false, Direction::OUT, DestinationType::SINGLE, DestinationError::OutboundRequiresIdentity},
      {false, Direction::OUT, DestinationType::GROUP, DestinationError::OutboundRequiresIdentity},
      {false, Direction::OUT, DestinationType::PLAIN, std::nullopt},
      {false, Direction::IN, DestinationType::SINGLE, std::nullopt},
      {true, Direction::OUT, DestinationType::SINGLE, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Identity> id;
    // Generated anew for each case because create takes the identity by move.
    if (c.with_identity) id = Identity::generate(rng);
    auto d = Destination::create(std::move(id), c.dir, c.type, "app", {"x"});
    if (c.err) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), *c.err);
    } else {
      EXPECT_TRUE(d);
    }
  }
  EXPECT_EQ(message(DestinationError::OutboundRequiresIdentity), "Outbound SINGLE/GROUP destinations require an identity");
}

TEST(DestinationCreate, ExplicitHashKeepsEverythingElse) {
  TestRandom rng(3);
  // Both destinations are rebuilt from the same private key, so the forced hash is the only input
  // that differs between them.
  const auto blob = Identity::generate(rng).private_key_bytes();
  auto a = Destination::create(Identity::from_private_key_bytes(blob->view()).value(), Direction::IN,
                               DestinationType::SINGLE, "app", {"x"});
  DestinationHash forced;
  forced.bytes[0] = 0x42;
  auto b = Destination::new_with_hash(Identity::from_private_key_bytes(blob->view()).value(), Direction::IN,
                                      DestinationType::SINGLE, "app", {"x"}, forced);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->hash(), forced);
  EXPECT_TRUE(b->explicit_hash());
  EXPECT_FALSE(a->explicit_hash());
  EXPECT_EQ(a->name_hash(), b->name_hash());
  // Validation recomputes the destination hash from the name hash and public key, so an announce
  // under a forced hash could not pass at the receiver. It is refused at the source instead.
  EXPECT_EQ(b->announce(std::nullopt, rng, 0).error(), AnnounceError::ExplicitHashCannotAnnounce);
}

TEST(DestinationDecrypt, RatchetEnforcement) {
  TestRandom rng(4);
  Destination d = make_in(rng);
  const Bytes pt{1, 2, 3};
  // Encrypted straight to the identity key with no ratchet involved, which is why the same bytes
  // decrypt at first and are refused once enforcement is on.
  const Bytes ct = *d.identity()->encrypt(pt, rng);
  EXPECT_EQ(*d.decrypt(ct), pt);
  d.set_enforce_ratchets(true);
  EXPECT_EQ(d.decrypt(ct).error(), DestinationError::RatchetRequired);
  // Cut to 95 bytes, the ciphertext is reported as a plain decryption failure even while
  // enforcement is on, so RatchetRequired is kept apart from malformed input.
  EXPECT_EQ(d.decrypt(ByteSpan(ct).first(95)).error(), DestinationError::DecryptionFailed);
  auto none = Destination::create(std::nullopt, Direction::IN, DestinationType::SINGLE, "app", {});
  EXPECT_EQ(none->decrypt(ct).error(), DestinationError::IdentityRequired);
  auto out = Destination::create(Identity::generate(rng), Direction::OUT, DestinationType::SINGLE, "app", {});
  EXPECT_EQ(out->set_ratchets_enabled(true).error(), DestinationError::CannotEnableRatchetsOnOut);
}

TEST(Announce, BuildParseValidateRoundTrip) {
  TestRandom rng(5);
  Destination d = make_in(rng);
  const Bytes app{'h', 'e', 'y'};
  auto pkt = d.announce(ByteSpan(app), rng, 123'456);
  ASSERT_TRUE(pkt);
  EXPECT_FALSE(pkt->context_flag);
  // Without a ratchet the fixed part is 64 bytes of public key, 10 of name hash, 10 of random hash
  // and 64 of signature, 148 in all; the app data follows.
  EXPECT_EQ(pkt->payload.size(), 148u + app.size());
  EXPECT_EQ(pkt->flags(), 0x01);
  // Through the wire and back.
  auto raw = packet_pack_mtu(*pkt);
  ASSERT_TRUE(raw);
  auto back = packet_unpack(*raw);
  ASSERT_TRUE(back);
  auto a = ReceivedAnnounce::parse(*back);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->validate());
  EXPECT_EQ(a->app_data, app);
  // The announce was made at 123,456 ms, and the random hash carries whole seconds, rounded down
  // to 123.
  EXPECT_EQ(emission_time(a->random_hash), 123u);
  EXPECT_EQ(a->identity()->hash(), d.identity()->hash());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a->debug().rfind("ReceivedAnnounce { destination_hash: [", 0), 0u);
}

TEST(Announce, TamperingTable) {
  TestRandom rng(6);
  Destination d = make_in(rng);
  ASSERT_TRUE(d.set_ratchets_enabled(true));
  // Announcing at exactly one interval is late enough to create the first ratchet. That sets the
  // context flag and adds 32 bytes, so the fixed part grows from 148 to 180.
  const Packet pkt = *d.announce(ByteSpan(Bytes{9, 9}), rng, kRatchetIntervalMs);
  ASSERT_TRUE(pkt.context_flag);
  ASSERT_EQ(pkt.payload.size(), 180u + 2);
  struct Case {
    const char* name;
    std::size_t offset;  // byte of the payload to flip; SIZE_MAX: destination hash
    AnnounceError err;
  };
  // With a ratchet the payload holds the public key at 0-63, name hash at 64-73, random hash at
  // 74-83, ratchet at 84-115, signature at 116-179 and app data from 180. The public key and name
  // hash feed the destination hash, so changing them, or that hash itself, gives HashMismatch.
  // Damage to the other fields is caught only by the signature.
  const Case cases[] = {
      {"public key", 3, AnnounceError::HashMismatch},
      {"name hash", 64, AnnounceError::HashMismatch},
      {"random hash", 75, AnnounceError::InvalidSignature},
      {"ratchet", 90, AnnounceError::InvalidSignature},
      {"signature", 120, AnnounceError::InvalidSignature},
      {"app data", 181, AnnounceError::InvalidSignature},
      {"destination hash", SIZE_MAX, AnnounceError::HashMismatch},
  };
  for (const Case& c : cases) {
    Packet p = pkt;
    if (c.offset == SIZE_MAX) p.destination_hash.bytes[0] ^= 1;
    else p.payload[c.offset] ^= 1;
    auto a = ReceivedAnnounce::parse(p);
    // Parsing splits the fields without judging them, so every tampered packet must still parse;
    // finding the damage is left to validate.
    ASSERT_TRUE(a) << c.name;
    auto v = a->validate();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), c.err) << c.name;
  }
}

TEST(Announce, ParseMalformedTable) {
  Packet p;
  p.packet_type = PacketType::Announce;
  struct Case {
    PacketType type;
    bool ctx;
    std::size_t len;
    std::optional<AnnounceError> err;
  };
  // The lengths sit on both sides of the two minimums, 148 without the context flag and 180 with
  // it. The flag alone picks the layout: 180 bytes without it are valid and leave 32 bytes of app
  // data.
  const Case cases[] = {
      {PacketType::Data, false, 200, AnnounceError::NotAnnounce},
      {PacketType::Announce, false, 147, AnnounceError::PayloadTooShort},
      {PacketType::Announce, false, 148, std::nullopt},
      {PacketType::Announce, true, 148, AnnounceError::PayloadTooShort},
      {PacketType::Announce, true, 179, AnnounceError::PayloadTooShort},
      {PacketType::Announce, true, 180, std::nullopt},
      {PacketType::Announce, false, 180, std::nullopt},
  };
  for (const Case& c : cases) {
    p.packet_type = c.type;
    p.context_flag = c.ctx;
    p.payload.assign(c.len, 0);
    // Each byte holds its own offset, so the first byte of a parsed field tells where the parser
    // took it from. The longest case is 200 bytes, so no value wraps.
    for (std::size_t i = 0; i < c.len; ++i) p.payload[i] = static_cast<std::uint8_t>(i);
    auto a = ReceivedAnnounce::parse(p);
    if (c.err) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), *c.err);
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->app_data.size(), c.len - (c.ctx ? 180 : 148));
      // Without the flag, the bytes after the random hash start the signature.
      EXPECT_EQ(a->signature[0], c.ctx ? 116 : 84);
    }
  }
  // A public key that is not a curve point.
  p.packet_type = PacketType::Announce;
  p.context_flag = false;
  p.payload.assign(148, 0);
  // Offset 32 starts the second of the two 32-byte keys that make up the public key.
  p.payload[32] = 2;
  auto a = ReceivedAnnounce::parse(p);
  // The destination hash is recomputed to fit the altered key. Otherwise validate would stop at
  // HashMismatch and never reach the key check.
  a->destination_hash = destination_hash(a->name_hash, identity_hash_from_keys(ByteSpan(a->public_key).first(32),
                                                                                ByteSpan(a->public_key).subspan(32)));
  EXPECT_EQ(a->validate().error(), AnnounceError::InvalidPublicKey);
}

TEST(Announce, RefusalsAndEmissionTime) {
  TestRandom rng(7);
  // Each of the three destinations breaks just one rule, so the expected errors do not depend on
  // the order in which announce checks them.
  auto out = Destination::create(Identity::generate(rng), Direction::OUT, DestinationType::SINGLE, "a", {});
  EXPECT_EQ(out->announce(std::nullopt, rng, 0).error(), AnnounceError::WrongDirection);
  auto group = Destination::create(Identity::generate(rng), Direction::IN, DestinationType::GROUP, "a", {});
  EXPECT_EQ(group->announce(std::nullopt, rng, 0).error(), AnnounceError::OnlySingleCanAnnounce);
  auto noid = Destination::create(std::nullopt, Direction::IN, DestinationType::SINGLE, "a", {});
  EXPECT_EQ(noid->announce(std::nullopt, rng, 0).error(), AnnounceError::NoIdentity);

  EXPECT_EQ(max_emission_time({}), 0u);
  RandomHash r1{}, r2{};
  // Bytes 5 to 9 of the random hash hold the emission time in seconds, big-endian. Byte 9 is the
  // lowest, so this reads as 5.
  r1[9] = 5;
  r2[5] = 1;  // 2^32
  EXPECT_EQ(max_emission_time({r1}), 5u);
  EXPECT_EQ(max_emission_time({r1, r2}), 1ull << 32);
  // The time wraps at 2^40 seconds.
  Destination d = make_in(rng);
  // Five bytes hold values below 2^40, so 2^40 + 7 seconds comes back as 7.
  const std::uint64_t secs = (1ull << 40) + 7;
  auto a = ReceivedAnnounce::parse(*d.announce(std::nullopt, rng, secs * 1000));
  EXPECT_EQ(emission_time(a->random_hash), 7u);
}

TEST(Ratchets, RotationOncePerIntervalAndCap) {
  TestRandom rng(8);
  Destination d = make_in(rng);
  ASSERT_TRUE(d.set_ratchets_enabled(true));
  // A node younger than the interval announces without a ratchet.
  auto early = d.announce(std::nullopt, rng, 1000);
  EXPECT_FALSE(early->context_flag);
  EXPECT_TRUE(d.ratchets().empty());
  (void)d.announce(std::nullopt, rng, kRatchetIntervalMs);
  (void)d.announce(std::nullopt, rng, kRatchetIntervalMs + 10);
  // The first of the two calls creates a ratchet; the second, 10 ms later, reuses it.
  EXPECT_EQ(d.ratchets().size(), 1u);
  EXPECT_TRUE(d.ratchets_dirty());
  // Exactly one interval after the first ratchet was created, so the interval check has to include
  // equality.
  auto p = d.announce(std::nullopt, rng, 2 * kRatchetIntervalMs);
  EXPECT_EQ(d.ratchets().size(), 2u);
  auto a = ReceivedAnnounce::parse(*p);
  EXPECT_EQ(a->ratchet, d.ratchets().front().public_key);
  EXPECT_EQ(d.ratchets().front().created_at_ms, 2 * kRatchetIntervalMs);
  // Filling to 512 and rotating keeps 512, newest first, oldest dropped.
  std::uint64_t t = 2 * kRatchetIntervalMs;
  // Each step moves the clock a full interval, so each announce adds one ratchet and the loop ends
  // after 510 rounds, starting from two.
  while (d.ratchets().size() < 512) {
    t += kRatchetIntervalMs;
    (void)d.announce(std::nullopt, rng, t);
  }
  // Index 511 is the oldest and is about to be dropped. The entry at 510 then moves to the back,
  // where it is compared below.
  const Key32 oldest_kept = d.ratchets()[510].public_key;
  t += kRatchetIntervalMs;
  (void)d.announce(std::nullopt, rng, t);
  EXPECT_EQ(d.ratchets().size(), 512u);
  EXPECT_EQ(d.ratchets().back().public_key, oldest_kept);
  EXPECT_EQ(d.ratchets().front().created_at_ms, t);
}

TEST(Ratchets, BlobRoundTripAndWireForm) {
  TestRandom rng(9);
  Destination d = make_in(rng);
  ASSERT_TRUE(d.set_ratchets_enabled(true));
  for (int i = 1; i <= 3; ++i) (void)d.announce(std::nullopt, rng, i * kRatchetIntervalMs);
  auto blob = d.serialize_ratchets();
  ASSERT_TRUE(blob);
  // The blob is a MessagePack map of two entries. The key "signature" starts at 1, its 64-byte
  // binary value has its header at 11, and the data fills 13-76. The key "ratchets" starts at 77
  // and its binary value at 86, with two length bytes, so the inner array of three begins at 89.
  EXPECT_EQ((*blob)[0], 0x82);
  EXPECT_EQ((*blob)[1], 0xA9);
  EXPECT_EQ((*blob)[11], 0xC4);
  EXPECT_EQ((*blob)[12], 0x40);
  EXPECT_EQ((*blob)[77], 0xA8);
  EXPECT_EQ((*blob)[86], 0xC5);  // bin 16 even for a short list
  EXPECT_EQ((*blob)[89], 0x93);

  // Load into a fresh destination of the same identity.
  const auto priv = d.identity()->private_key_bytes();
  auto e = Destination::create(Identity::from_private_key_bytes(priv->view()).value(), Direction::IN,
                               DestinationType::SINGLE, "app", {"a", "b"});
  auto n = e->load_ratchets(*blob);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(e->ratchets_enabled());
  EXPECT_FALSE(e->ratchets_dirty());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e->ratchets()[i].public_key, d.ratchets()[i].public_key);
    // Creation times do not survive the round trip; loaded ratchets start at 0.
    EXPECT_EQ(e->ratchets()[i].created_at_ms, 0u);
  }

  // Keys in the other order load the same.
  Bytes swapped{0x82};
  // Bytes from 77 on are the whole "ratchets" entry and bytes 1-76 the whole "signature" entry, so
  // exchanging the two ranges behind the map header leaves a well-formed map.
  swapped.insert(swapped.end(), blob->begin() + 77, blob->end());
  swapped.insert(swapped.end(), blob->begin() + 1, blob->begin() + 77);
  EXPECT_EQ(*e->load_ratchets(swapped), 3u);
}

TEST(Ratchets, MalformedBlobTable) {
  TestRandom rng(10);
  Destination d = make_in(rng);
  const Identity& id = *d.identity();
  // Wraps a raw list in the blob layout and signs it with the destination's own identity. A
  // malformed list therefore carries a valid signature, and its refusal must come from its
  // structure. Without good_sig the signature is 64 zero bytes, and map replaces the header that
  // states the entry count.
  auto make = [&](const Bytes& list, bool good_sig = true, std::uint8_t map = 0x82) {
    Bytes sig(64, 0);
    if (good_sig) {
      auto s = id.sign(list);
      sig.assign(s->begin(), s->end());
    }
    Bytes b{map, 0xA9};
    for (char c : std::string_view("signature")) b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0xC4);
    b.push_back(0x40);
    b.insert(b.end(), sig.begin(), sig.end());
    b.push_back(0xA8);
    for (char c : std::string_view("ratchets")) b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0xC5);
    b.push_back(static_cast<std::uint8_t>(list.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(list.size()));
    b.insert(b.end(), list.begin(), list.end());
    return b;
  };
  Bytes short_elem{0x91, 0xC4, 0x1F};
  short_elem.insert(short_elem.end(), 31, 1);
  // An array header claiming 4,294,967,295 elements with none behind it. The count has to be held
  // against the bytes present, not used to size anything.
  Bytes count_too_big{0xDD, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    Bytes blob;
    DestinationError err;
  };
  const Case cases[] = {
      {"empty", {}, DestinationError::InvalidRatchetData},
      {"map of three", make({0x90}, true, 0x83), DestinationError::InvalidRatchetData},
      {"31-byte element", make(short_elem), DestinationError::InvalidRatchetData},
      {"count past the bytes", make(count_too_big), DestinationError::InvalidRatchetData},
      {"bad signature", make({0x90}, false), DestinationError::SignatureVerificationFailed},
      {"truncated", Bytes{0x82, 0xA9, 's'}, DestinationError::InvalidRatchetData},
  };
  for (const Case& c : cases) {
    auto r = d.load_ratchets(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.err) << c.name;
  }
  // An empty array empties the list and leaves ratchets_enabled alone.
  EXPECT_EQ(*d.load_ratchets(make({0x90})), 0u);
  EXPECT_FALSE(d.ratchets_enabled());
  auto noid = Destination::create(std::nullopt, Direction::IN, DestinationType::SINGLE, "a", {});
  // The blob itself is well formed and signed; what is lacking is an identity to verify it with.
  EXPECT_EQ(noid->load_ratchets(make({0x90})).error(), DestinationError::IdentityRequired);
}

}  // namespace
}  // namespace orvim::reticulum
