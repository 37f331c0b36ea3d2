// Sealed audio/video chunks: both layers, what each binds, and the wire form.
#include <gtest/gtest.h>

#include "edge/av/sealed_chunk.hpp"

namespace orvim::edge::av {
namespace {

struct Bed {
  Bytes dek = Bytes(32, 0x11);
  Bytes transit = Bytes(32, 0x22);
  Bytes link = Bytes(16, 0x33);
  ChunkHeader header{StreamId{}, 7, 42, kCodecAv1Svc, AvLayer{1, 2, 0}};
  SealedAvChunk seal(ByteSpan plain, std::uint64_t link_seq = 5) const {
    return *SealedAvChunk::seal(plain, transit, link, link_seq, dek, header);
  }
};

TEST(SealedChunk, RoundTripAndWireForm) {
  Bed b;
  const Bytes plain = {1, 2, 3};
  const SealedAvChunk c = b.seal(plain);
  const Bytes wire = c.to_bytes();
  EXPECT_EQ(wire.size(), plain.size() + 84);
  EXPECT_EQ(wire[39], 7);
  EXPECT_EQ(wire[47], 42);
  EXPECT_EQ(wire[48], kCodecAv1Svc);
  auto back = SealedAvChunk::from_bytes(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header, b.header);
  EXPECT_EQ(*back->open(b.transit, b.link, 5, b.dek), plain);
  // Deterministic; the two-step relay path gives the same bytes.
  EXPECT_EQ(b.seal(plain).to_bytes(), wire);
  auto inner = *seal_av_inner(plain, b.dek, b.header);
  EXPECT_EQ(seal_av_outer(inner_sealed_from_parts(inner.ciphertext, b.header), b.transit, b.link, 5)->to_bytes(), wire);

  // Empty plaintext: 84 bytes.
  const SealedAvChunk empty = b.seal({});
  EXPECT_EQ(empty.to_bytes().size(), 84u);
  EXPECT_TRUE(empty.open(b.transit, b.link, 5, b.dek)->empty());

  EXPECT_EQ(SealedAvChunk::from_bytes(Bytes(51, 0)).error().display(),
            "sealed wire too short: got 51 bytes, need at least 52");
  auto bare = *SealedAvChunk::from_bytes(Bytes(52, 0));
  EXPECT_EQ(bare.open(b.transit, b.link, 5, b.dek).error().display(),
            "outer AEAD failed: AesGcm { operation: \"decrypt\", reason: \"AES-256-GCM open failed (tag mismatch or "
            "malformed ciphertext)\" }");
}

TEST(SealedChunk, WhatEachLayerBinds) {
  Bed b;
  const Bytes plain = {9, 9};
  const SealedAvChunk c = b.seal(plain);
  using K = AvSealError::Kind;
  const Bytes other_key(32, 0x99), other_id(16, 0x98);
  EXPECT_EQ(c.open(other_key, b.link, 5, b.dek).error().kind, K::OuterAead);
  EXPECT_EQ(c.open(b.transit, other_id, 5, b.dek).error().kind, K::OuterAead);
  EXPECT_EQ(c.open(b.transit, b.link, 6, b.dek).error().kind, K::OuterAead);
  EXPECT_EQ(c.open(b.transit, b.link, 5, other_key).error().kind, K::InnerAead);

  // Stream, epoch and sequence number are bound through the inner nonce (the
  // outer layer still opens); codec id and layer bytes are bound by nothing.
  const Bytes wire = c.to_bytes();
  for (std::size_t at : {0u, 31u, 39u, 47u}) {
    Bytes changed = wire;
    changed[at] ^= 1;
    auto r = SealedAvChunk::from_bytes(changed)->open(b.transit, b.link, 5, b.dek);
    ASSERT_FALSE(r.has_value()) << "header byte " << at;
    EXPECT_EQ(r.error().kind, K::InnerAead) << "header byte " << at;
  }
  for (std::size_t at : {48u, 49u, 50u, 51u}) {
    Bytes changed = wire;
    changed[at] ^= 0x5a;
    EXPECT_EQ(SealedAvChunk::from_bytes(changed)->open(b.transit, b.link, 5, b.dek), plain) << "header byte " << at;
  }

  // One inner ciphertext for two links: equal headers, different ciphertexts.
  auto inner = *seal_av_inner(plain, b.dek, b.header);
  auto to_a = *seal_av_outer(inner, b.transit, b.link, 0);
  auto to_b = *seal_av_outer(inner, other_key, b.link, 0);
  EXPECT_EQ(to_a.header, to_b.header);
  EXPECT_NE(to_a.ciphertext, to_b.ciphertext);
}

TEST(SealedChunk, NoncesDependOnTheirInputsOnly) {
  StreamId s1{}, s2{};
  s2[0] = 1;
  EXPECT_NE(av_inner_nonce(s1, 3, 10), av_inner_nonce(s2, 3, 10));
  EXPECT_NE(av_inner_nonce(s1, 3, 10), av_inner_nonce(s1, 3, 11));
  EXPECT_NE(av_inner_nonce(s1, 3, 10), av_inner_nonce(s1, 4, 10));
  // The link id is hashed whole: ids that share a prefix still differ.
  const Bytes ab = {0x61, 0x62}, a = {0x61};
  EXPECT_NE(av_outer_key_material(ab, 0), av_outer_key_material(a, 0));
  EXPECT_NE(av_outer_key_material(a, 0), av_outer_key_material(a, 1));
}

}  // namespace
}  // namespace orvim::edge::av
