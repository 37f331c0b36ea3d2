// Two-layer sealing of audio/video chunks.
#include "edge/av/sealed_chunk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::edge::av {

namespace {

// The labels keep the hash inputs of the two layers apart. Changing either one changes every nonce
// of its layer, so chunks sealed before would no longer open.
constexpr std::string_view kInnerLabel = "orvim-av-inner/v2";
constexpr std::string_view kOuterLabel = "orvim-av-outer/v2";
static_assert(kInnerLabel.size() == 17 && kOuterLabel.size() == 17);

// Most significant byte first, so 258 is written as six zero bytes, then 1 and 2. get_u64() is its
// inverse.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads eight bytes without a bound of its own; from_bytes() checks the length before calling it.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Keeps the first 12 of the 32 digest bytes, the usual nonce size of AES-GCM.
Nonce12 first12(const Bytes& material) {
  auto d = crypto::sha256(material);
  Nonce12 n{};
  std::copy_n(d.begin(), 12, n.begin());
  return n;
}

// The two sizes stay zero, as only TooShort uses them.
AvSealError aead(AvSealError::Kind k, crypto::CryptoError e) { return AvSealError{k, std::move(e), 0, 0}; }

}  // namespace

std::array<std::uint8_t, kSealedHeaderLen> ChunkHeader::to_bytes() const {
  std::array<std::uint8_t, kSealedHeaderLen> out{};
  std::copy(stream_id.begin(), stream_id.end(), out.begin());
  for (int i = 0; i < 8; ++i) {
    // At i = 0 the shift is 56, so the highest byte comes first. The fields fill the header
    // exactly, 32 + 8 + 8 + 1 + 3 = 52 bytes, and from_bytes() reads them back at the same
    // offsets.
    out[32 + i] = static_cast<std::uint8_t>(epoch >> (8 * (7 - i)));
    out[40 + i] = static_cast<std::uint8_t>(chunk_seq >> (8 * (7 - i)));
  }
  out[48] = codec_id;
  out[49] = layer.spatial;
  out[50] = layer.temporal;
  out[51] = layer.quality;
  return out;
}

std::string AvSealError::display() const {
  switch (kind) {
    case Kind::InnerAead:
      return "inner AEAD failed: " + crypto.debug();
    case Kind::OuterAead:
      return "outer AEAD failed: " + crypto.debug();
    case Kind::TooShort:
      return fmt::format("sealed wire too short: got {} bytes, need at least {}", got, need);
  }
  return {};
}

std::string_view AvSealError::code() const {
  // Indexed by the value of Kind, so the order must follow the enumerators, and a new kind needs
  // an entry here.
  static constexpr std::string_view kCodes[] = {"inner_aead", "outer_aead", "too_short"};
  return kCodes[static_cast<std::size_t>(kind)];
}

Nonce12 av_inner_nonce(const StreamId& stream_id, std::uint64_t epoch, std::uint64_t chunk_seq) {
  Bytes m;
  m.reserve(kInnerLabel.size() + 32 + 16);
  m.insert(m.end(), kInnerLabel.begin(), kInnerLabel.end());
  m.insert(m.end(), stream_id.begin(), stream_id.end());
  put_u64(m, epoch);
  put_u64(m, chunk_seq);
  return first12(m);
}

// Despite its name the result is the nonce of the outer layer; the key is passed separately.
Nonce12 av_outer_key_material(ByteSpan link_id, std::uint64_t link_seq) {
  Bytes m;
  m.reserve(kOuterLabel.size() + link_id.size() + 8);
  m.insert(m.end(), kOuterLabel.begin(), kOuterLabel.end());
  m.insert(m.end(), link_id.begin(), link_id.end());
  put_u64(m, link_seq);
  return first12(m);
}

// The nonce comes from the header, so the same header has to travel with the ciphertext. An
// altered stream id, epoch or sequence number makes open() derive another nonce and fail on the
// inner layer.
Result<InnerSealed, AvSealError> seal_av_inner(ByteSpan plaintext, ByteSpan epoch_dek, const ChunkHeader& header) {
  auto ct = crypto::aes256_gcm_seal(epoch_dek, av_inner_nonce(header.stream_id, header.epoch, header.chunk_seq),
                                    plaintext);
  if (!ct) return unexpected(aead(AvSealError::Kind::InnerAead, std::move(ct.error())));
  return InnerSealed{header, std::move(*ct)};
}

// Pairs an existing inner ciphertext with its header so that seal_av_outer() can wrap it for a
// link. Nothing is checked.
InnerSealed inner_sealed_from_parts(Bytes ciphertext, const ChunkHeader& header) {
  return InnerSealed{header, std::move(ciphertext)};
}

// Only the inner ciphertext is encrypted again; the header is copied in the clear, since the
// receiver needs it to derive the inner nonce.
Result<SealedAvChunk, AvSealError> seal_av_outer(const InnerSealed& inner, ByteSpan transit_key, ByteSpan link_id,
                                                 std::uint64_t link_seq) {
  auto ct = crypto::aes256_gcm_seal(transit_key, av_outer_key_material(link_id, link_seq), inner.ciphertext);
  if (!ct) return unexpected(aead(AvSealError::Kind::OuterAead, std::move(ct.error())));
  return SealedAvChunk{inner.header, std::move(*ct)};
}

Result<SealedAvChunk, AvSealError> SealedAvChunk::seal(ByteSpan plaintext, ByteSpan transit_key, ByteSpan link_id,
                                                       std::uint64_t link_seq, ByteSpan epoch_dek,
                                                       const ChunkHeader& header) {
  auto inner = seal_av_inner(plaintext, epoch_dek, header);
  if (!inner) return unexpected(inner.error());
  return seal_av_outer(*inner, transit_key, link_id, link_seq);
}

// Undoes the layers in reverse order. The error kind tells which one failed: OuterAead points to
// the link's key, id or sequence number or to a changed ciphertext, InnerAead to the epoch key or
// the header.
Result<Bytes, AvSealError> SealedAvChunk::open(ByteSpan transit_key, ByteSpan link_id, std::uint64_t link_seq,
                                               ByteSpan epoch_dek) const {
  auto inner = crypto::aes256_gcm_open(transit_key, av_outer_key_material(link_id, link_seq), ciphertext);
  if (!inner) return unexpected(aead(AvSealError::Kind::OuterAead, std::move(inner.error())));
  auto plain =
      crypto::aes256_gcm_open(epoch_dek, av_inner_nonce(header.stream_id, header.epoch, header.chunk_seq), *inner);
  if (!plain) return unexpected(aead(AvSealError::Kind::InnerAead, std::move(plain.error())));
  return std::move(*plain);
}

Bytes SealedAvChunk::to_bytes() const {
  Bytes out;
  out.reserve(kSealedHeaderLen + ciphertext.size());
  const auto h = header.to_bytes();
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

Result<SealedAvChunk, AvSealError> SealedAvChunk::from_bytes(ByteSpan bytes) {
  // This check covers every fixed offset read below. Exactly 52 bytes pass and give an empty
  // ciphertext, which is left for open() to judge.
  if (bytes.size() < kSealedHeaderLen) {
    return unexpected(AvSealError{AvSealError::Kind::TooShort, {}, bytes.size(), kSealedHeaderLen});
  }
  SealedAvChunk c;
  std::copy_n(bytes.begin(), 32, c.header.stream_id.begin());
  c.header.epoch = get_u64(bytes.data() + 32);
  c.header.chunk_seq = get_u64(bytes.data() + 40);
  c.header.codec_id = bytes[48];
  c.header.layer = AvLayer{bytes[49], bytes[50], bytes[51]};
  c.ciphertext.assign(bytes.begin() + kSealedHeaderLen, bytes.end());
  return c;
}

}  // namespace orvim::edge::av
