// Packet codec: header bits, sizes, malformed inputs and the packet hash.
#include <gtest/gtest.h>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/link/link_id.hpp"
#include "reticulum-core/packet/packet.hpp"

namespace orvim::reticulum {
namespace {

// Checks the packet codec by building wire bytes by hand and comparing them with what unpacking,
// packing and hashing give. raw_packet lays out flags, hops, one or two 16-byte addresses, context
// and payload, so the offsets used in the tests follow from it: the context sits at byte 18 with
// one address and at byte 34 with two. The pack tests start from Packet structs instead and hold
// the buffer and vector forms to the same output. The hash and link id tests alter or rewrite a
// base packet and check whether its identity survives. Each test builds its own data, so their
// order does not matter.
Bytes raw_packet(std::uint8_t flags, std::size_t payload_len, std::uint8_t context = 0, std::uint8_t hops = 3) {
  Bytes b;
  b.push_back(flags);
  b.push_back(hops);
  const std::size_t addr = (flags & 0x40) ? 32 : 16;
  // The address bytes count up without a break, so with two addresses the transport id starts at
  // 0xA0 and the destination at 0xA0 + 16 = 0xB0. A swap of the two would show.
  for (std::size_t i = 0; i < addr; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  b.push_back(context);
  for (std::size_t i = 0; i < payload_len; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(PacketFlags, WorkedExamples) {
  Packet p;
  p.destination_type = DestinationType::LINK;
  p.packet_type = PacketType::Data;
  // LINK puts 3 in bits 2-3, giving 0x0C, and Data adds nothing. The context flag then adds 0x20,
  // and Proof fills the two lowest bits with 3.
  EXPECT_EQ(p.flags(), 0x0C);
  p.context_flag = true;
  EXPECT_EQ(p.flags(), 0x2C);
  p.packet_type = PacketType::Proof;
  EXPECT_EQ(p.flags(), 0x2F);
  p.context_flag = false;
  EXPECT_EQ(p.flags(), 0x0F);
  // Every field lands in its own bit range.
  Packet q;
  q.ifac = true;
  // The field holds the raw header bit: 1 here is what the case names below call header 2, the
  // form with a transport id.
  q.header_type = 1;
  q.transport_type = 1;
  q.destination_type = DestinationType::PLAIN;
  q.packet_type = PacketType::Announce;
  EXPECT_EQ(q.flags(), 0x80 | 0x40 | 0x10 | 0x08 | 0x01);
}

TEST(PacketUnpack, SplitsFieldsAndRoundTrips) {
  // The flags add up to 0x76, which sets every field except the IFAC bit, so a field read from the
  // wrong bits gives a wrong value below.
  const Bytes raw = raw_packet(0x40 | 0x20 | 0x10 | 0x04 | 0x02, 7, PacketContext::Channel);
  auto p = packet_unpack(raw);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header_type, 1);
  EXPECT_TRUE(p->context_flag);
  EXPECT_EQ(p->transport_type, 1);
  EXPECT_EQ(p->destination_type, DestinationType::GROUP);
  EXPECT_EQ(p->packet_type, PacketType::LinkRequest);
  EXPECT_EQ(p->hops, 3);
  ASSERT_TRUE(p->transport_id);
  EXPECT_EQ((*p->transport_id)[0], 0xA0);
  EXPECT_EQ(p->destination_hash.bytes[0], 0xB0);
  EXPECT_EQ(p->context, PacketContext::Channel);
  EXPECT_EQ(p->payload.size(), 7u);
  auto back = packet_pack_to_vec(*p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, raw);
}

TEST(PacketUnpack, MalformedTable) {
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<PacketError> error;  // nullopt: parses
  };
  // A full header 2 packet without payload is 2 + 32 + 1 = 35 bytes. Dropping the last one removes
  // the context and leaves 34, one short of the minimum.
  Bytes ht2_34 = raw_packet(0x40, 0);
  ht2_34.pop_back();
  // Sizes are tried on both sides of each header's minimum, 19 and 35 bytes. The context cases
  // probe the edges of the refused range, 0x0F and 0xF9, plus a value inside it, and the accepted
  // neighbours 0x0E and 0xFA.
  const Case cases[] = {
      {"empty", {}, PacketError::TooShort},
      {"18 bytes", Bytes(18, 0), PacketError::TooShort},
      {"19 bytes, empty payload", raw_packet(0x00, 0), std::nullopt},
      {"header 2 with 34 bytes", ht2_34, PacketError::TooShort},
      {"header 2 with 35 bytes", raw_packet(0x40, 0), std::nullopt},
      {"context 0x0E", raw_packet(0x00, 1, 0x0E), std::nullopt},
      {"context 0xFA", raw_packet(0x00, 1, 0xFA), std::nullopt},
      {"context 0x0F", raw_packet(0x00, 1, 0x0F), PacketError::InvalidContext},
      {"context 0xF9", raw_packet(0x00, 1, 0xF9), PacketError::InvalidContext},
      {"context 0x80", raw_packet(0x00, 1, 0x80), PacketError::InvalidContext},
  };
  for (const Case& c : cases) {
    auto p = packet_unpack(c.raw);
    if (c.error) {
      // ASSERT leaves the test here, so error() is not read from a result that holds a packet.
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->payload.size(), c.raw.size() - (p->header_type ? 35u : 19u)) << c.name;
    }
  }
  EXPECT_EQ(message(PacketError::TooShort), "packet too short");
  EXPECT_EQ(message(PacketError::InvalidContext), "invalid context byte");
}

TEST(PacketPack, BufferRuleAndTransportId) {
  Packet p;
  p.header_type = 1;
  p.transport_id = Hash16{};
  std::array<std::uint8_t, kMtu> buf{};
  // The buffer needs three bytes more than are written: 35 + 463 = 498 asks for 501 and fails,
  // while 462 writes 497 and just fits.
  p.payload.assign(463, 1);
  auto r = packet_pack(p, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PacketError::TooShort);  // needs 501
  p.payload.assign(462, 1);
  r = packet_pack(p, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 497u);

  Packet q;
  // The same limit with the 19-byte header: 19 + 478 = 497 fits, and one more payload byte does
  // not.
  q.payload.assign(478, 1);
  r = packet_pack(q, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 497u);
  q.payload.assign(479, 1);
  EXPECT_FALSE(packet_pack(q, buf));

  // Header type 1 promises a transport id on the wire, so packing without one is refused rather
  // than filled in.
  Packet missing;
  missing.header_type = 1;
  r = packet_pack(missing, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PacketError::InvalidFlags);
}

// The vector form appends the fields itself: it must write what
// packet_pack writes, byte for byte, and refuse what it refuses.
TEST(PacketPack, VectorFormMatchesPackIntoBuffer) {
  Packet plain;
  plain.hops = 4;
  plain.context = PacketContext::Resource;
  plain.destination_hash.bytes.fill(0xB1);
  Packet relayed = plain;
  relayed.header_type = 1;
  relayed.transport_type = 1;
  relayed.transport_id = Hash16{};
  relayed.transport_id->fill(0xA2);
  Packet empty;
  Packet big = plain;
  // Far larger than the kMtu buffer used above, so this also shows that neither form caps a packet
  // at that size.
  big.payload.assign(262'108, 0x5a);
  for (const Packet* p : {&plain, &relayed, &empty, &big}) {
    Bytes buf(pack_room(*p));
    auto n = packet_pack(*p, buf);
    ASSERT_TRUE(n);
    // pack_room may give more room than is written, so the unused end is cut off before the
    // comparison.
    buf.resize(*n);
    auto v = packet_pack_to_vec(*p);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, buf);
  }
  Packet missing;
  missing.header_type = 1;
  auto r = packet_pack_to_vec(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PacketError::InvalidFlags);
}

TEST(PacketHash, IgnoresHopsTransportIdAndHighFlags) {
  const Bytes base = raw_packet(0x00, 20, 0, 0);
  const Hash32 h = Packet::hash(base);

  Bytes hops = base;
  hops[1] = 77;
  EXPECT_EQ(Packet::hash(hops), h);

  Bytes ifac = base;
  ifac[0] |= 0x80;
  EXPECT_EQ(Packet::hash(ifac), h);

  // Rewritten to header type 2 by a relay: transport id inserted.
  Bytes ht2;
  // 0x50 sets the header and transport bits and keeps the low four flag bits, which do count
  // towards the hash.
  ht2.push_back(static_cast<std::uint8_t>(0x50 | (base[0] & 0x0F)));
  ht2.push_back(base[1]);
  ht2.insert(ht2.end(), 16, 0x99);
  ht2.insert(ht2.end(), base.begin() + 2, base.end());
  EXPECT_EQ(Packet::hash(ht2), h);

  Bytes other = base;
  other.back() ^= 1;
  EXPECT_NE(Packet::hash(other), h);

  // A packet held as a head and a tail (a resource part sent without a
  // copy) hashes as the whole, wherever it is cut, the header included.
  for (const Bytes* whole : std::initializer_list<const Bytes*>{&base, &ht2}) {
    // The cuts fall around field borders: after the flags, after the hops, and at 17 and 18, which
    // in ht2 are one byte before the end of the transport id and exactly at its end. The first and
    // last leave the head or the tail empty.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{18},
                            std::size_t{19}, whole->size() - 1, whole->size()}) {
      EXPECT_EQ(Packet::hash(ByteSpan(*whole).first(cut), ByteSpan(*whole).subspan(cut)), h) << cut;
    }
  }

  // One byte holds flags but nothing to hash after them, so the hashable part is empty and the
  // hash is that of empty input.
  const Bytes one{0x00};
  EXPECT_EQ(Packet::hash(one), crypto::sha256({}));
  EXPECT_TRUE(Packet::hashable_part(one).empty());
  const Hash16 t = Packet::truncated_hash(base);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), h.begin()));
}

// The comparison that stands in for hashing two packets must answer
// exactly as comparing their hashes would.
TEST(PacketHash, SameHashablePartAgreesWithTheHashes) {
  const Bytes base = raw_packet(0x00, 20, 0, 0);
  Bytes hops = base, ifac = base, low_flag = base, context = base, payload = base, longer = base;
  hops[1] = 77;
  ifac[0] |= 0x80;
  low_flag[0] |= 0x01;
  // Byte 18 is the context: two bytes of flags and hops, then the 16-byte destination.
  context[18] ^= 1;
  payload.back() ^= 1;
  // base is a full prefix of this one, so a comparison that stops at the shorter length would
  // wrongly call them equal.
  longer.push_back(0);
  Bytes ht2{static_cast<std::uint8_t>(0x50 | (base[0] & 0x0F)), base[1]};
  ht2.insert(ht2.end(), 16, 0x99);
  ht2.insert(ht2.end(), base.begin() + 2, base.end());
  // short_ht2 claims a transport id but has four bytes, too few to hold one. Skipping past it must
  // not read beyond the end.
  const Bytes short_ht2{0x40, 0, 1, 2}, one{0x00}, none;
  struct Case {
    const char* name;
    // These are views, so the byte vectors above must outlive the table.
    ByteSpan a, b;
  };
  const Case cases[] = {
      {"hops", base, hops},           {"ifac flag", base, ifac},         {"header type 2", base, ht2},
      {"low flag", base, low_flag},   {"context", base, context},        {"payload", base, payload},
      {"longer", base, longer},       {"short vs empty", one, none},     {"short header 2", short_ht2, one},
      {"short vs packet", one, base},
  };
  for (const Case& c : cases) {
    // The expected answer comes from the hashes themselves, so the table needs no verdict per case
    // and cannot drift from the hash rule.
    EXPECT_EQ(Packet::same_hashable_part(c.a, c.b), Packet::hash(c.a) == Packet::hash(c.b)) << c.name;
    EXPECT_EQ(Packet::same_hashable_part(c.a, c.b), Packet::same_hashable_part(c.b, c.a)) << c.name;
  }
}

TEST(PacketProof, NewProofFields) {
  Hash16 dest{};
  dest[0] = 5;
  const Bytes data(96, 7);
  const Packet p = Packet::new_proof(dest, data);
  // Proof alone gives 0x03, so the destination type and header bits are zero, which fits the
  // absent transport id.
  EXPECT_EQ(p.flags(), 0x03);
  EXPECT_EQ(p.context, PacketContext::None);
  EXPECT_EQ(p.destination_hash.bytes, dest);
  EXPECT_EQ(p.payload, data);
  EXPECT_FALSE(p.transport_id);
}

TEST(Ids, DisplayAndDebugForms) {
  Hash16 b{};
  b[0] = 0xAB;
  b[15] = 0x01;
  const DestinationHash d(b);
  EXPECT_EQ(d.hex(), "ab000000000000000000000000000001");
  EXPECT_EQ(d.debug(), "DestinationHash(ab000000000000000000000000000001)");
  EXPECT_EQ(LinkId(b).debug(), "LinkId(ab000000000000000000000000000001)");
  Hash16 c = b;
  // Ordering follows the bytes from the front: 0xAB sorts before 0xAC although the rest is equal.
  c[0] = 0xAC;
  EXPECT_LT(d, DestinationHash(c));
}

TEST(LinkId, SameForBothHeaderTypesAndSignalling) {
  Bytes req = raw_packet(0x02, 64, 0, 0);  // LinkRequest, header type 1
  const LinkId id = link_id_from_request(req);
  Bytes with_mtu = req;
  // The request carries 64 payload bytes, and these three come after them. The id must leave them
  // out, or the two ends could disagree about the same link.
  with_mtu.insert(with_mtu.end(), {0x20, 0x01, 0xF4});
  EXPECT_EQ(link_id_from_request(with_mtu), id);
  Bytes ht2;
  // 0x52 is the request's 0x02 with the header and transport bits added. The hops change from 0 to
  // 4 as well, so the id must ignore both along with the inserted transport id.
  ht2.push_back(0x52);
  ht2.push_back(4);
  ht2.insert(ht2.end(), 16, 0x11);
  ht2.insert(ht2.end(), req.begin() + 2, req.end());
  EXPECT_EQ(link_id_from_request(ht2), id);
  Bytes changed = req;
  // Byte 30 is payload byte 11 (30 - 19), inside the 64 bytes that count, so the id must change.
  changed[30] ^= 1;
  EXPECT_NE(link_id_from_request(changed), id);
}

}  // namespace
}  // namespace orvim::reticulum
