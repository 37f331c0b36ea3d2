// Sealed audio/video chunks: two AES-256-GCM layers around each media chunk.
// The inner layer is sealed once by the sender under the stream's epoch key
// and opened only by subscribers holding it (end to end); the outer layer is
// sealed per hop under one link's transit key with that link's running
// sequence number, so a relay forwards without the epoch key.
//
// Nonces are derived, never sent:
//   inner = SHA-256(inner label || stream_id || len16(sender) || sender ||
//                   epoch || chunk_seq)[0..12]
//   outer = SHA-256(outer label || stream_id || len16(link_id) || link_id ||
//                   link_seq)[0..12]
// The sender is part of the inner nonce because every member of a session
// seals under the same epoch key: two senders numbering their chunks alike
// on one stream must still never share a (key, nonce) pair. The stream is
// part of the outer nonce so a transit key reused across streams cannot
// repeat one either. Lengths are prefixed so no two inputs run together.
//
// Both layers take the 52-byte wire header as associated data, so the codec
// id and the layer bytes are authenticated along with stream, epoch and
// sequence number: a relay cannot relabel a chunk.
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

Nonce12 av_inner_nonce(const StreamId& stream_id, ByteSpan sender_id, std::uint64_t epoch, std::uint64_t chunk_seq);
Nonce12 av_outer_key_material(const StreamId& stream_id, ByteSpan link_id, std::uint64_t link_seq);

// Inner layer under the epoch key; ciphertext is plaintext + 16 bytes.
Result<InnerSealed, AvSealError> seal_av_inner(ByteSpan plaintext, ByteSpan epoch_dek, ByteSpan sender_id,
                                               const ChunkHeader& header);
InnerSealed inner_sealed_from_parts(Bytes ciphertext, const ChunkHeader& header);

struct SealedAvChunk {
  ChunkHeader header;
  Bytes ciphertext;

  static Result<SealedAvChunk, AvSealError> seal(ByteSpan plaintext, ByteSpan transit_key, ByteSpan link_id,
                                                 std::uint64_t link_seq, ByteSpan epoch_dek, ByteSpan sender_id,
                                                 const ChunkHeader& header);
  // Both layers, with the receiver's own link state and the chunk's sender.
  Result<Bytes, AvSealError> open(ByteSpan transit_key, ByteSpan link_id, std::uint64_t link_seq,
                                  ByteSpan epoch_dek, ByteSpan sender_id) const;
  Bytes to_bytes() const;
  // TooShort under 52 bytes; no field is checked otherwise.
  static Result<SealedAvChunk, AvSealError> from_bytes(ByteSpan bytes);
};

// Outer layer over an inner layer, for one link (the relay's operation).
Result<SealedAvChunk, AvSealError> seal_av_outer(const InnerSealed& inner, ByteSpan transit_key, ByteSpan link_id,
                                                 std::uint64_t link_seq);

}  // namespace orvim::edge::av
