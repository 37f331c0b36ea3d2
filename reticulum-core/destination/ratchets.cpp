// The signed storage blob of a destination's ratchet list.
//
// MessagePack, written byte for byte:
//   82                                  map of two entries
//   A9 "signature"  C4 40 <64-byte Ed25519 signature over the packed list>
//   A8 "ratchets"   C5 <u16 len> <packed list>   (C6 <u32 len> past 65535)
// Packed list: 9x (n <= 15) or DC <u16 n> (DD <u32 n> past 65535), then per
// ratchet, newest first, C4 20 <32-byte private key>.
//
// The writer always uses bin 16 for the list, as stored blobs of other nodes
// do, so a general MessagePack packer (which would pick bin 8 for short
// lists) cannot produce these bytes; the reader accepts exactly the forms
// listed in its comments and ignores trailing bytes.
#include <algorithm>

#include "reticulum-core/destination/destination.hpp"

namespace orvim::reticulum {
namespace {

void write_be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads a bin 8/16/32 header and body.
bool read_bin(ByteReader& r, ByteSpan& out) {
  std::uint8_t t = 0;
  if (!r.read_u8(t)) return false;
  std::uint32_t len = 0;
  if (t == 0xC4) {
    std::uint8_t l;
    if (!r.read_u8(l)) return false;
    len = l;
  } else if (t == 0xC5) {
    std::uint16_t l;
    if (!r.read_u16_be(l)) return false;
    len = l;
  } else if (t == 0xC6) {
    if (!r.read_u32_be(len)) return false;
  } else {
    return false;
  }
  return r.read_bytes(len, out);
}

// Reads a fixstr / str 8 / str 16 key.
bool read_key(ByteReader& r, ByteSpan& out) {
  std::uint8_t t = 0;
  if (!r.read_u8(t)) return false;
  std::size_t len = 0;
  if (t >= 0xA0 && t <= 0xBF) {
    len = t & 0x1F;
  } else if (t == 0xD9) {
    std::uint8_t l;
    if (!r.read_u8(l)) return false;
    len = l;
  } else if (t == 0xDA) {
    std::uint16_t l;
    if (!r.read_u16_be(l)) return false;
    len = l;
  } else {
    return false;
  }
  return r.read_bytes(len, out);
}

}  // namespace

std::optional<Bytes> Destination::serialize_ratchets() const {
  if (!identity_) return std::nullopt;
  Bytes list;
  const std::size_t n = ratchets_.size();
  list.reserve(5 + n * 34);
  if (n <= 15) {
    list.push_back(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xFFFF) {
    list.push_back(0xDC);
    write_be(list, n, 2);
  } else {
    list.push_back(0xDD);
    write_be(list, n, 4);
  }
  for (const RatchetEntry& e : ratchets_) {
    list.push_back(0xC4);
    list.push_back(0x20);
    list.insert(list.end(), e.private_key.view().begin(), e.private_key.view().end());
  }
  auto sig = identity_->sign(list);
  if (!sig) return std::nullopt;
  Bytes out;
  out.reserve(list.size() + 100);
  out.push_back(0x82);
  out.push_back(0xA9);
  for (char c : std::string_view("signature")) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0xC4);
  out.push_back(0x40);
  out.insert(out.end(), sig->begin(), sig->end());
  out.push_back(0xA8);
  for (char c : std::string_view("ratchets")) out.push_back(static_cast<std::uint8_t>(c));
  if (list.size() <= 0xFFFF) {
    out.push_back(0xC5);
    write_be(out, list.size(), 2);
  } else {
    out.push_back(0xC6);
    write_be(out, list.size(), 4);
  }
  out.insert(out.end(), list.begin(), list.end());
  // The private keys were copied through `list`; wipe it.
  secure_wipe(list.data(), list.size());
  return out;
}

Result<std::size_t, DestinationError> Destination::load_ratchets(ByteSpan blob) {
  if (!identity_) return unexpected(DestinationError::IdentityRequired);
  ByteReader r(blob);
  std::uint8_t header = 0;
  if (blob.size() < 2 || !r.read_u8(header) || header != 0x82) return unexpected(DestinationError::InvalidRatchetData);
  std::optional<ByteSpan> list, signature;
  for (int i = 0; i < 2; ++i) {
    ByteSpan key, value;
    if (!read_key(r, key) || !read_bin(r, value)) return unexpected(DestinationError::InvalidRatchetData);
    const std::string_view k = as_chars(key);
    if (k == "ratchets") list = value;
    else if (k == "signature") signature = value;
    else return unexpected(DestinationError::InvalidRatchetData);
  }
  if (!list || !signature) return unexpected(DestinationError::InvalidRatchetData);
  if (signature->size() != 64 || !identity_->verify(*list, *signature))
    return unexpected(DestinationError::SignatureVerificationFailed);

  ByteReader l(*list);
  std::uint8_t t = 0;
  std::uint32_t count = 0;
  if (!l.read_u8(t)) return unexpected(DestinationError::InvalidRatchetData);
  if (t >= 0x90 && t <= 0x9F) {
    count = t & 0x0F;
  } else if (t == 0xDC) {
    std::uint16_t c;
    if (!l.read_u16_be(c)) return unexpected(DestinationError::InvalidRatchetData);
    count = c;
  } else if (t == 0xDD) {
    if (!l.read_u32_be(count)) return unexpected(DestinationError::InvalidRatchetData);
  } else {
    return unexpected(DestinationError::InvalidRatchetData);
  }
  // Every element needs at least 34 bytes: a count the bytes cannot hold is
  // refused before anything is allocated for it.
  if (count > l.remaining() / 34) return unexpected(DestinationError::InvalidRatchetData);
  std::vector<RatchetEntry> loaded;
  loaded.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ByteSpan key;
    if (!read_bin(l, key) || key.size() != 32) return unexpected(DestinationError::InvalidRatchetData);
    loaded.push_back(RatchetEntry::from_private(key, 0));
  }
  ratchets_ = std::move(loaded);
  ratchets_dirty_ = false;
  if (!ratchets_.empty()) ratchets_enabled_ = true;
  return ratchets_.size();
}

}  // namespace orvim::reticulum
