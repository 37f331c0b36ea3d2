// Link record: handshake between two records, key agreement, link packets,
// refusals of malformed handshake input and the timer values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/link/link.hpp"
#include "reticulum-core/tests/test_util.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

// A fixed hash, bytes 0xA0 to 0xAF. Both ends of a link in these tests are built with the same
// one.
DestinationHash dest() {
  Hash16 h{};
  for (std::size_t i = 0; i < 16; ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return DestinationHash(h);
}

// Skips the 19-byte header of a header-type-1 packet: flags, hops, a 16-byte hash and the context.
// The result points into the request, which must outlive it; a header-type-2 request is 16 bytes
// longer and would be cut wrongly.
ByteSpan request_data(const Bytes& request) { return ByteSpan(request).subspan(19); }

// Holds both ends of one link over a shared seeded random source. Member order matters: rng must
// be declared before server and initiator, whose initialisers draw from it. The responder is
// optional because it can only be made from a request.
struct Pair {
  TestRandom rng{7};
  Identity server = Identity::generate(rng);
  Link initiator = Link::new_initiator(dest(), rng);
  std::optional<Link> responder;
  Bytes request;
  Bytes proof;

  // Runs request and proof; the initiator ends Active, the responder in
  // Handshake.
  void handshake() {
    // validate_proof needs this key to check the responder's signature; without it the proof is
    // refused with NoDestination.
    ASSERT_TRUE(initiator.set_destination_keys(server.ed25519_public()));
    request = initiator.build_link_request(std::nullopt, 1, std::nullopt);
    // The id is worked out from the packet bytes, not copied from the initiator, so comparing the
    // two ids later is a real check.
    auto r = Link::from_request(request_data(request), link_id_from_request(request), dest(), rng, false, 0);
    ASSERT_TRUE(r) << r.error().message();
    responder.emplace(std::move(*r));
    auto p = responder->build_proof_packet(server, responder->mtu, 1);
    ASSERT_TRUE(p) << p.error().message();
    proof = *p;
    ASSERT_TRUE(initiator.validate_proof(ByteSpan(proof).subspan(19)));
  }
  // Runs the third packet as well, which moves the responder from Handshake to Active. 0.25 has an
  // exact binary form, so it survives the trip unchanged and is stored as 250000 us.
  void complete() {
    handshake();
    auto rtt = initiator.build_rtt_packet(rng, 0.25);
    ASSERT_TRUE(rtt);
    auto got = responder->process_rtt_packet(ByteSpan(*rtt).subspan(19));
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(*got, 0.25);
  }
};

TEST(Link, ThreePacketHandshakeAgreesOnKeyAndCarriesData) {
  Pair p;
  p.complete();
  // 19 header bytes, two 32-byte public keys and 3 signalling bytes.
  EXPECT_EQ(p.request.size(), 86u);
  // 19 header bytes, a 64-byte signature, a 32-byte public key and 3 signalling bytes.
  EXPECT_EQ(p.proof.size(), 118u);
  EXPECT_EQ(p.proof[0], 0x0F);
  EXPECT_EQ(p.proof[18], 0xFF);
  EXPECT_EQ(p.initiator.link_id, p.responder->link_id);
  EXPECT_EQ(p.initiator.state, LinkState::Active);
  EXPECT_EQ(p.responder->state, LinkState::Active);
  EXPECT_EQ(*p.responder->rtt_us, 250000u);
  // The responder keeps its proof packet only until the RTT packet shows that the initiator got
  // it.
  EXPECT_FALSE(p.responder->proof_packet);
  EXPECT_FALSE(p.initiator.own_x25519_secret);  // given up after the proof
  ASSERT_TRUE(p.initiator.derived_key && p.responder->derived_key);
  EXPECT_TRUE(*p.initiator.derived_key == *p.responder->derived_key);

  const Bytes msg = to_bytes("hello over the link");
  auto pkt = p.initiator.build_data_packet(msg, 0x00, p.rng);
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)[0], 0x0C);
  // The 19-byte message is padded to 32, and the token adds a 16-byte IV and a 32-byte HMAC: 80
  // bytes, so the packet has 99.
  EXPECT_EQ(pkt->size(), 19 + token_length(msg.size()));
  auto plain = p.responder->decrypt(ByteSpan(*pkt).subspan(19));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, msg);
  auto ctx_pkt = p.responder->build_data_packet(msg, PacketContext::Channel, p.rng);
  // This is 0x0C with bit 0x20 added: a context of 0x00 leaves that bit clear and Channel sets it.
  EXPECT_EQ((*ctx_pkt)[0], 0x2C);

  // Explicit packet proof signed by the responder's destination key.
  const Hash32 h = Packet::hash(*pkt);
  auto key = SigningKey::from_identity(p.server);
  ASSERT_TRUE(key);
  auto proof = p.responder->build_signed_packet_proof(h, *key);
  ASSERT_TRUE(proof);
  // 19 header bytes, the 32-byte packet hash and a 64-byte signature.
  EXPECT_EQ(proof->size(), 115u);
  EXPECT_TRUE(p.initiator.validate_packet_proof(ByteSpan(*proof).subspan(19), h));
  Hash32 other = h;
  other[0] ^= 1;
  EXPECT_FALSE(p.initiator.validate_packet_proof(ByteSpan(*proof).subspan(19), other));

  // Close: a flipped bit is refused, the real packet closes.
  auto close = p.initiator.build_close_packet(p.rng);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->size(), 99u);
  Bytes bad = *close;
  // The last byte belongs to the token's HMAC, so the packet fails before its content counts. The
  // link stays Active, which lets the genuine packet close it afterwards.
  bad.back() ^= 1;
  EXPECT_EQ(p.responder->process_close_packet(ByteSpan(bad).subspan(19)).error().kind, LinkErrorKind::InvalidProof);
  EXPECT_EQ(p.responder->state, LinkState::Active);
  EXPECT_TRUE(p.responder->process_close_packet(ByteSpan(*close).subspan(19)));
  EXPECT_EQ(p.responder->state, LinkState::Closed);
}

TEST(Link, KeepaliveByteAndTransportHeader) {
  Pair p;
  p.complete();
  // A keepalive is the header plus one byte, and that byte tells which end sent it: 0xFF for the
  // initiator, 0xFE for the responder.
  EXPECT_EQ(p.initiator.build_keepalive_packet()->back(), 0xFF);
  EXPECT_EQ(p.responder->build_keepalive_packet()->back(), 0xFE);
  EXPECT_EQ(p.initiator.build_keepalive_packet()->size(), 20u);

  // Header type 2 and header type 1 requests for the same keys share an id;
  // the signalling bytes never count.
  TestRandom rng(3);
  Link a = Link::new_initiator(dest(), rng);
  Hash16 hop{};
  hop.fill(0x55);
  const Bytes via = a.build_link_request(hop, 3, std::nullopt);
  const LinkId id_via = a.link_id;
  // The transport header adds the 16-byte hash of the next hop to the 86 bytes of a plain request.
  EXPECT_EQ(via.size(), 102u);
  EXPECT_EQ(via[0], 0x52);
  EXPECT_EQ(a.hops, 3);
  // The same record builds again with its keys unchanged; only the header form, hop count and
  // signalled MTU differ, none of which may alter the id.
  a.build_link_request(std::nullopt, 0, 8192);
  EXPECT_EQ(a.link_id, id_via);
}

TEST(Link, RequestParsingTable) {
  TestRandom rng(9);
  Link a = Link::new_initiator(dest(), rng);
  const Bytes req = a.build_link_request(std::nullopt, 1, std::nullopt);
  const Bytes base(req.begin() + 19, req.end());  // 67 data bytes
  struct Case {
    const char* name;
    // Signalling is read only from a full 67 bytes; 64 and 66 are accepted as requests without it
    // and get an MTU of 500.
    std::size_t len;
    // The top three bits hold the mode and the other 21 the MTU: {0x20, 0x03, 0xE8} is mode 1 with
    // 1000, while 0x1F and 0x40 in the first byte give modes 0 and 2.
    std::array<std::uint8_t, 3> sig;
    bool cap;
    // Counts only when cap is true. The cap may go below the 500 floor that raises small requests:
    // 1000 capped by 300 ends at 300.
    std::uint32_t iface_mtu;
    std::optional<LinkErrorKind> err;
    std::uint32_t mtu;
  };
  const Case cases[] = {
      {"63 bytes", 63, {0x20, 0x01, 0xF4}, false, 0, LinkErrorKind::InvalidRequest, 0},
      {"64 bytes", 64, {0x20, 0x01, 0xF4}, false, 0, std::nullopt, 500},
      {"66 bytes", 66, {0x20, 0x01, 0xF4}, false, 0, std::nullopt, 500},
      {"mode 0", 67, {0x1F, 0x01, 0xF4}, false, 0, LinkErrorKind::UnsupportedMode, 0},
      {"mode 2", 67, {0x40, 0x01, 0xF4}, false, 0, LinkErrorKind::UnsupportedMode, 0},
      {"raised to 500", 67, {0x20, 0x00, 0x10}, false, 0, std::nullopt, 500},
      {"8192", 67, {0x20, 0x20, 0x00}, false, 0, std::nullopt, 8192},
      {"capped", 67, {0x20, 0x03, 0xE8}, true, 300, std::nullopt, 300},
      {"no cap entry", 67, {0x20, 0x03, 0xE8}, false, 300, std::nullopt, 1000},
  };
  for (const auto& c : cases) {
    Bytes d(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(std::min(c.len, base.size())));
    // Shorter cases have no room for signalling bytes, so their sig column has no effect.
    if (c.len >= 67) std::memcpy(d.data() + 64, c.sig.data(), 3);
    auto r = Link::from_request(d, LinkId{}, dest(), rng, c.cap, c.iface_mtu);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.err) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->mtu, c.mtu) << c.name;
    }
  }
  EXPECT_EQ(LinkError(LinkErrorKind::UnsupportedMode).message(), "unsupported link encryption mode");
  // An Ed25519 key that is not a curve point.
  Bytes bad_key = base;
  std::fill(bad_key.begin() + 32, bad_key.begin() + 64, 0xFF);
  auto r = Link::from_request(bad_key, LinkId{}, dest(), rng, false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LinkErrorKind::InvalidRequest);
}

TEST(Link, ProofCannotRaiseTheMtuPastTheRequest) {
  for (std::uint32_t asked : {500u, 1000u}) {
    TestRandom rng(21);
    Identity server = Identity::generate(rng);
    Link a = Link::new_initiator(dest(), rng);
    ASSERT_TRUE(a.set_destination_keys(server.ed25519_public()));
    // The 500 case passes no MTU at all, so the default is held to the same limit as an explicit
    // 1000.
    const Bytes req = a.build_link_request(std::nullopt, 1, asked == 500 ? std::nullopt : std::optional(asked));
    auto b = Link::from_request(request_data(req), a.link_id, dest(), rng, false, 0);
    ASSERT_TRUE(b);
    // The inflated value is covered by a genuine signature, so the proof is accepted and the
    // initiator itself must hold the MTU down.
    auto proof = b->build_proof_packet(server, 1u << 20, 1);  // a responder claiming 1 MiB
    ASSERT_TRUE(proof);
    ASSERT_TRUE(a.validate_proof(ByteSpan(*proof).subspan(19)));
    EXPECT_EQ(a.mtu, asked);
  }
}

TEST(Link, ProofRefusals) {
  Pair p;
  ASSERT_TRUE(p.initiator.set_destination_keys(p.server.ed25519_public()));
  p.request = p.initiator.build_link_request(std::nullopt, 1, std::nullopt);
  auto r = Link::from_request(request_data(p.request), p.initiator.link_id, dest(), p.rng, false, 0);
  ASSERT_TRUE(r);
  Link& resp = *r;
  const Bytes proof = *resp.build_proof_packet(p.server, 500, 1);
  const ByteSpan data = ByteSpan(proof).subspan(19);

  // Cuts off the 3 signalling bytes at the end of the 99-byte proof data.
  EXPECT_EQ(p.initiator.validate_proof(data.first(96)).error().kind, LinkErrorKind::InvalidProof);
  Bytes flipped(data.begin(), data.end());
  // Byte 3 lies inside the signature, which comes first in the data.
  flipped[3] ^= 1;
  EXPECT_EQ(p.initiator.validate_proof(flipped).error().kind, LinkErrorKind::InvalidProof);
  // A proof signed by another identity.
  Identity other = Identity::generate(p.rng);
  Link l2 = Link::new_initiator(dest(), p.rng);
  ASSERT_TRUE(l2.set_destination_keys(other.ed25519_public()));
  // Giving this link the matching id leaves the signing key as the reason for the refusal.
  l2.link_id = p.initiator.link_id;
  EXPECT_EQ(l2.validate_proof(data).error().kind, LinkErrorKind::InvalidProof);
  Link no_key = Link::new_initiator(dest(), p.rng);
  EXPECT_EQ(no_key.validate_proof(data).error().kind, LinkErrorKind::NoDestination);

  // The refusals above must leave the link able to accept the real proof. Once accepted, it cannot
  // be taken a second time.
  ASSERT_TRUE(p.initiator.validate_proof(data));
  EXPECT_EQ(p.initiator.validate_proof(data).error().kind, LinkErrorKind::InvalidState);
  EXPECT_EQ(resp.build_proof_packet(p.server, 500, 1).error().kind, LinkErrorKind::InvalidState);

  // A responder whose identity holds no private key cannot prove.
  auto pub_only = Identity::from_public_key_bytes(p.server.public_key_bytes());
  ASSERT_TRUE(pub_only);
  // A new responder is needed because resp has already built its proof and would answer
  // InvalidState before its identity mattered.
  auto r2 = Link::from_request(request_data(p.request), p.initiator.link_id, dest(), p.rng, false, 0);
  EXPECT_EQ(r2->build_proof_packet(*pub_only, 500, 1).error().kind, LinkErrorKind::NoIdentity);
}

// Encrypts an RTT plaintext under the initiator's key, as a peer could.
Bytes rtt_token(Pair& p, ByteSpan plain) {
  std::uint8_t iv[16] = {};
  return *token_encrypt_vec(p.initiator.derived_key->view(), iv, plain);
}

TEST(Link, RttPacketRefusesMalformedAndImplausibleValues) {
  // Encodes a MessagePack float 64: marker 0xCB, then the eight bytes high byte first. For 0.5 the
  // bits are 0x3FE0000000000000, so 3F comes right after the marker.
  auto f64 = [](double v) {
    Bytes b{0xCB};
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (56 - 8 * i)));
    return b;
  };
  // The first row is a well-formed 0.25, refused because only the 64-bit form is taken; the last
  // has one of the eight bytes its marker promises.
  const Bytes cases[] = {
      {0xCA, 0x3E, 0x80, 0x00, 0x00},  // float 32
      f64(std::numeric_limits<double>::quiet_NaN()),
      f64(std::numeric_limits<double>::infinity()),
      f64(-0.5),
      f64(1e300),
      {0xCB, 0x00},
  };
  for (const auto& c : cases) {
    Pair p;
    p.handshake();
    auto r = p.responder->process_rtt_packet(rtt_token(p, c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkErrorKind::InvalidRtt);
    // A refused value must change nothing: the responder still waits in Handshake with no RTT
    // stored.
    EXPECT_EQ(p.responder->state, LinkState::Handshake);
    EXPECT_FALSE(p.responder->rtt_us);
  }
  Pair p;
  p.handshake();
  Bytes tok = rtt_token(p, f64(0.1));
  // Byte 20 is in the ciphertext, after the 16-byte IV, so the HMAC no longer matches.
  tok[20] ^= 1;
  EXPECT_EQ(p.responder->process_rtt_packet(tok).error().kind, LinkErrorKind::InvalidProof);
  // The smallest token is 64 bytes: IV, one 16-byte block and HMAC. One byte less is reported as a
  // different error from a failed HMAC.
  EXPECT_EQ(p.responder->process_rtt_packet(ByteSpan(tok).first(63)).error().kind, LinkErrorKind::KeyExchangeFailed);
  EXPECT_EQ(p.initiator.process_rtt_packet(rtt_token(p, f64(0.1))).error().kind, LinkErrorKind::InvalidState);
}

TEST(Link, TimerValues) {
  TestRandom rng(1);
  Link l = Link::new_initiator(dest(), rng);
  // The interval grows with the RTT by about 205.7 per second, drops the fraction and stays within
  // 5 to 360: 0.01 would give 2 and becomes 5, 2.0 would give 411 and becomes 360.
  const std::pair<double, std::uint64_t> ka[] = {{0.0, 5}, {0.01, 5}, {1.0, 205}, {2.0, 360}, {-1.0, 5}};
  for (auto [rtt, want] : ka) {
    l.update_keepalive_from_rtt(rtt);
    EXPECT_EQ(l.keepalive_s, want) << rtt;
    EXPECT_EQ(l.stale_time_s, 2 * want) << rtt;
  }
  l.update_keepalive_from_rtt(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(l.keepalive_s, 5u);

  EXPECT_EQ(l.rtt_estimate_ms(), 500u);
  EXPECT_EQ(l.rtt_retry_interval_ms(), 10000u);
  // The retry interval is three times the RTT but at least 10000 ms: 3333 ms gives 9999 and is
  // raised, while 3334 ms gives 10002 and stands.
  l.rtt_us = 3333000;
  EXPECT_EQ(l.rtt_retry_interval_ms(), 10000u);
  l.rtt_us = 3334000;
  EXPECT_EQ(l.rtt_retry_interval_ms(), 10002u);
  // Ten microseconds would round down to 0 ms; the estimate never goes below 1.
  l.rtt_us = 10;
  EXPECT_EQ(l.rtt_estimate_ms(), 1u);

  l.hops = 0;
  EXPECT_EQ(l.establishment_timeout_ms(), 12000u);
  l.hops = 3;
  l.establishment_allowance_ms = 3333;
  // Three hops add 6000 ms each. The allowance of 3333 counts for the initiator only; the
  // responder's sum below has no trace of it.
  EXPECT_EQ(l.establishment_timeout_ms(), 3333u + 18000 + 6000);
  l.initiator = false;
  EXPECT_EQ(l.establishment_timeout_ms(), 18000u + 54000);
  // 431 bytes pad to 432; with 48 bytes of IV and HMAC and the 19-byte header that makes 499. One
  // byte more would pad to 448 and reach 515, over the MTU.
  EXPECT_EQ(link_mdu(500), 431u);
}

TEST(Link, BuildersRespectState) {
  TestRandom rng(2);
  // This link has sent no request and holds no key, so every builder must refuse instead of
  // producing a packet.
  Link l = Link::new_initiator(dest(), rng);
  EXPECT_FALSE(l.build_data_packet(to_bytes("x"), 0, rng));
  EXPECT_FALSE(l.build_plain_data_packet(to_bytes("x"), 1));
  EXPECT_FALSE(l.build_close_packet(rng));
  EXPECT_FALSE(l.build_keepalive_packet());
  EXPECT_FALSE(l.build_rtt_packet(rng, 0.5));
  // 80 bytes is long enough for a token, so the state is what causes the refusal.
  EXPECT_EQ(l.decrypt(Bytes(80)).error().kind, LinkErrorKind::InvalidState);
  EXPECT_EQ(LinkError(LinkErrorKind::PacingDelay, 42).message(), "pacing delay until 42ms");
  EXPECT_EQ(LinkPhase::pending_outgoing(5).debug(), "PendingOutgoing { created_at_ms: 5 }");
}

}  // namespace
}  // namespace orvim::reticulum
