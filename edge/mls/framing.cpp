/*
 * Seals a member's authenticated group content into a private message and opens it again. Two
 * layers are nested: the content is sealed under a key from the sender's ratchet, and the sender
 * data needed to find that key (leaf, generation and guard) is sealed under a key derived from the
 * content ciphertext. Encryption therefore does the content first and decryption the sender data
 * first. Both directions rebuild the same additional data from the message's header fields, so a
 * changed header makes opening fail.
 */
#include "edge/mls/framing.hpp"

#include <array>

#include "edge/mls/tls.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::mls {
namespace {

constexpr std::size_t kReuseGuardLen = 4;

// Field order is part of the format: sealing and opening must produce identical bytes. The
// authenticated data is sent in the clear and is protected only by being included here.
Bytes content_aad(const PrivateMessage& m) {
  ByteWriter w;
  write_opaque(w, m.group_id);
  w.write_u64_be(m.epoch);
  w.write_u8(static_cast<std::uint8_t>(m.content_type));
  write_opaque(w, m.authenticated_data);
  return w.take();
}
// Leaves out authenticated_data, which the content layer already covers.
Bytes sender_data_aad(const PrivateMessage& m) {
  ByteWriter w;
  write_opaque(w, m.group_id);
  w.write_u64_be(m.epoch);
  w.write_u8(static_cast<std::uint8_t>(m.content_type));
  return w.take();
}
// XORs the guard into the first four nonce bytes and leaves the rest; a byte 0x10 with guard 0x03
// becomes 0x13. Both directions call it with the ratchet's nonce, which must have at least four
// bytes.
SecretBytes guarded_nonce(const SecretBytes& nonce, ByteSpan guard) {
  SecretBytes n = nonce;
  for (std::size_t i = 0; i < kReuseGuardLen; ++i) n[i] ^= guard[i];
  return n;
}
RatchetType ratchet_for(ContentType t) {
  return t == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
}

}  // namespace

Result<PrivateMessage, MlsError> encrypt_private(EpochKeys keys, const AuthenticatedContent& ac, std::uint32_t leaf) {
  const FramedContent& c = ac.content;
  PrivateMessage m;
  // The header fields are filled before any sealing, because both additional-data helpers read
  // them from m.
  m.group_id = c.group_id;
  m.epoch = c.epoch;
  m.content_type = c.content_type;
  m.authenticated_data = c.authenticated_data;

  auto kn = keys.secret_tree.next_key_nonce(leaf, ratchet_for(c.content_type));
  if (!kn) return unexpected(kn.error());
  // A fresh random guard keeps nonces apart if a restored or copied state uses the same generation
  // twice, so a failed random source ends the call.
  std::array<std::uint8_t, kReuseGuardLen> guard{};
  if (!crypto::os_rng_fill_checked(guard)) return unexpected(mls_error(MlsErrorKind::Crypto, "random source failed"));

  ByteWriter pt;
  c.write_body(pt);
  ac.write_auth(pt);
  auto ct = keys.cs.seal(kn->key.view(), guarded_nonce(kn->nonce, guard).view(), content_aad(m), pt.bytes());
  if (!ct) return unexpected(ct.error());
  m.ciphertext = std::move(*ct);

  ByteWriter sd;
  // Twelve bytes in all: leaf, generation and guard, four each. decrypt_private reads them in this
  // order and refuses any surplus.
  sd.write_u32_be(leaf);
  sd.write_u32_be(kn->generation);
  sd.write_bytes(guard);
  // Needs the finished ciphertext in m, as the key is derived from it.
  auto sdk = sender_data_key_nonce(keys.cs, keys.sender_data_secret, m.ciphertext);
  if (!sdk) return unexpected(sdk.error());
  auto esd = keys.cs.seal(sdk->first.view(), sdk->second.view(), sender_data_aad(m), sd.bytes());
  if (!esd) return unexpected(esd.error());
  m.encrypted_sender_data = std::move(*esd);
  return m;
}

Result<AuthenticatedContent, MlsError> decrypt_private(EpochKeys keys, const PrivateMessage& m) {
  auto sdk = sender_data_key_nonce(keys.cs, keys.sender_data_secret, m.ciphertext);
  if (!sdk) return unexpected(sdk.error());
  auto sd = keys.cs.open(sdk->first.view(), sdk->second.view(), sender_data_aad(m), m.encrypted_sender_data);
  if (!sd) return unexpected(mls_error(MlsErrorKind::Crypto, "sender data does not decrypt"));
  ByteReader sr(*sd);
  std::uint32_t leaf, generation;
  ByteSpan guard;
  if (!sr.read_u32_be(leaf) || !sr.read_u32_be(generation) || !sr.read_bytes(kReuseGuardLen, guard) || !sr.empty()) {
    return unexpected(malformed("sender data"));
  }
  auto kn = keys.secret_tree.key_nonce(leaf, ratchet_for(m.content_type), generation);
  if (!kn) return unexpected(kn.error());
  // The guard is a view into the opened sender data, so sd must stay alive up to here.
  auto pt = keys.cs.open(kn->key.view(), guarded_nonce(kn->nonce, guard).view(), content_aad(m), m.ciphertext);
  if (!pt) return unexpected(mls_error(MlsErrorKind::Crypto, "message content does not decrypt"));

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = m.group_id;
  ac.content.epoch = m.epoch;
  // The sender is the leaf from the decrypted sender data, the same one that selected the key.
  ac.content.sender = Sender{SenderType::Member, leaf};
  ac.content.authenticated_data = m.authenticated_data;
  ByteReader r(*pt);
  // The content type comes from the outer header and decides how the plaintext is parsed; it was
  // bound by both layers' additional data.
  if (!FramedContent::read_body(r, m.content_type, ac.content) ||
      !AuthenticatedContent::read_auth(r, m.content_type, ac)) {
    return unexpected(malformed("message content"));
  }
  // Padding must be all zeros.
  for (auto b : r.rest()) {
    if (b != 0) return unexpected(malformed("message padding"));
  }
  return ac;
}

}  // namespace orvim::mls
