// Sealed audio/video chunks: two AES-256-GCM layers around each media chunk.
// The inner layer is sealed once by the sender under the stream's epoch key
// and opened only by subscribers holding it (end to end); the outer layer is
// sealed per hop under one link's transit key with that link's running
// sequence number, so a relay forwards without the epoch key.
//
// Nonces are derived, never sent:
//   inner = SHA-256(inner label || stream_id || epoch || chunk_seq)[0..12]
//   outer = SHA-256(outer label || link_id || link_seq)[0..12]
// (integers 8 bytes big-endian, the link id whole and unprefixed: the
// sequence number after it has a fixed width, so two inputs never run
// together). Neither layer has associated data: stream, epoch and sequence
// number are bound through the inner nonce, the link through the outer one,
// and the codec id and layer bytes by nothing, so a relay may relabel them.
//
// Nonce uniqueness is the callers' to keep: under one epoch key the triple
// (stream_id, epoch, chunk_seq) must never repeat, which means one sender
// per stream; under one transit key the pair (link_id, link_seq) must never
// repeat.
//
// Wire form: stream_id (32) | epoch (8, BE) | chunk_seq (8, BE) | codec_id |
// spatial | temporal | quality | outer ciphertext (plaintext + 32 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::edge::av {

inline constexpr std::uint8_t kCodecAv1Svc = 1;
inline constexpr std::uint8_t kCodecJpegXs = 2;
inline constexpr std::uint8_t kCodecMdc = 3;
inline constexpr std::uint8_t kCodecOpaque = 255;
inline constexpr std::size_t kSealedHeaderLen = 52;

using StreamId = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

struct AvLayer {
  std::uint8_t spatial = 0;
  std::uint8_t temporal = 0;
  std::uint8_t quality = 0;
  friend bool operator==(const AvLayer&, const AvLayer&) = default;
};

struct ChunkHeader {
  StreamId stream_id{};
  std::uint64_t epoch = 0;
  std::uint64_t chunk_seq = 0;
  std::uint8_t codec_id = kCodecOpaque;
  AvLayer layer;
  std::array<std::uint8_t, kSealedHeaderLen> to_bytes() const;
  friend bool operator==(const ChunkHeader&, const ChunkHeader&) = default;
};

struct AvSealError {
  enum class Kind : std::uint8_t { InnerAead, OuterAead, TooShort };
  Kind kind = Kind::InnerAead;
  crypto::CryptoError crypto;  // InnerAead, OuterAead
  std::size_t got = 0, need = 0;
  // "inner AEAD failed: {debug}", "outer AEAD failed: {debug}",
  // "sealed wire too short: got {} bytes, need at least {}".
  std::string display() const;
  std::string_view code() const;  // "inner_aead", "outer_aead", "too_short"
};

// The inner layer with the header it was sealed under.
struct InnerSealed {
  ChunkHeader header;
  Bytes ciphertext;
};

Nonce12 av_inner_nonce(const StreamId& stream_id, std::uint64_t epoch, std::uint64_t chunk_seq);
Nonce12 av_outer_key_material(ByteSpan link_id, std::uint64_t link_seq);

// Inner layer under the epoch key; ciphertext is plaintext + 16 bytes.
Result<InnerSealed, AvSealError> seal_av_inner(ByteSpan plaintext, ByteSpan epoch_dek, const ChunkHeader& header);
InnerSealed inner_sealed_from_parts(Bytes ciphertext, const ChunkHeader& header);

struct SealedAvChunk {
  ChunkHeader header;
  Bytes ciphertext;

  static Result<SealedAvChunk, AvSealError> seal(ByteSpan plaintext, ByteSpan transit_key, ByteSpan link_id,
                                                 std::uint64_t link_seq, ByteSpan epoch_dek, const ChunkHeader& header);
  // Both layers, with the receiver's own state of the link.
  Result<Bytes, AvSealError> open(ByteSpan transit_key, ByteSpan link_id, std::uint64_t link_seq,
                                  ByteSpan epoch_dek) const;
  Bytes to_bytes() const;
  // TooShort under 52 bytes; no field is checked otherwise.
  static Result<SealedAvChunk, AvSealError> from_bytes(ByteSpan bytes);
};

// Outer layer over an inner layer, for one link (the relay's operation).
Result<SealedAvChunk, AvSealError> seal_av_outer(const InnerSealed& inner, ByteSpan transit_key, ByteSpan link_id,
                                                 std::uint64_t link_seq);

}  // namespace orvim::edge::av
