// Identity keys, signatures, proofs and decryption; see identity.hpp.
#include "reticulum-core/crypto/identity.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"
#include "reticulum-core/crypto/hkdf_impl.hpp"
#include "reticulum-core/crypto/token.hpp"

namespace orvim::reticulum {

// Builds identities from key bytes and uses them to sign, prove, encrypt and decrypt. An identity
// made from public keys can verify and encrypt; signing needs the private half, which
// from_private_key_bytes and generate supply. Both kinds compute the same hash from the two public
// keys, and that hash salts the key derivation, so sender and receiver arrive at the same token
// key. Encryption uses a new ephemeral key for each message and puts its public half in front of
// the token, where decrypt reads it back.
std::string_view message(IdentityError e) {
  switch (e) {
    case IdentityError::InvalidKeyLength: return "Invalid key length";
    case IdentityError::InvalidSignature: return "Invalid signature";
    case IdentityError::DecryptionFailed: return "Decryption failed";
    case IdentityError::NoPrivateKey: return "No private key available";
    case IdentityError::EncryptionFailed: return "Encryption failed";
  }
  // Reached only if e holds a value outside the enumerators, since each listed case returns.
  return "Decryption failed";
}

std::string_view kind_code(IdentityError e) {
  switch (e) {
    case IdentityError::InvalidKeyLength: return "invalid_key_length";
    case IdentityError::InvalidSignature: return "invalid_signature";
    case IdentityError::DecryptionFailed: return "decryption_failed";
    case IdentityError::NoPrivateKey: return "no_private_key";
    case IdentityError::EncryptionFailed: return "encryption_failed";
  }
  return "decryption_failed";
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> to_array(ByteSpan s) {
  // Longer input is cut to N bytes and shorter input is padded with zeros, so callers that need an
  // exact length check it first.
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N && i < s.size(); ++i) a[i] = s[i];
  return a;
}
}  // namespace

RatchetEntry RatchetEntry::from_private(ByteSpan secret, std::uint64_t created_at_ms) {
  RatchetEntry e;
  e.private_key = SecretBytes(secret);
  e.public_key = to_array<32>(crypto::x25519_public_key(secret));
  e.created_at_ms = created_at_ms;
  return e;
}

// The first 10 bytes of the key's SHA-256. decrypt returns this id to tell which ratchet opened a
// message.
RatchetId ratchet_id(ByteSpan ratchet_public_key) {
  return to_array<10>(crypto::sha256(ratchet_public_key));
}

bool ed25519_public_key_valid(ByteSpan key) { return crypto::ed25519_point_decodes(key); }

// Hashes the X25519 key and then the Ed25519 key and keeps 16 bytes. Swapping the order would
// change every identity hash, and with it the salt used by encrypt and decrypt_with_key.
Hash16 identity_hash_from_keys(ByteSpan x25519_public, ByteSpan ed25519_public) {
  crypto::Sha256 h;
  h.update(x25519_public);
  h.update(ed25519_public);
  return to_array<16>(h.finish());
}

Result<Identity, IdentityError> Identity::from_public_keys(ByteSpan x25519_public, ByteSpan ed25519_public) {
  if (x25519_public.size() != 32 || ed25519_public.size() != 32) return unexpected(IdentityError::InvalidKeyLength);
  // A 32-byte string that is not a curve point gets the same error as a wrong length, so callers
  // cannot tell the two apart.
  if (!ed25519_public_key_valid(ed25519_public)) return unexpected(IdentityError::InvalidKeyLength);
  Identity id;
  id.x25519_public_ = to_array<32>(x25519_public);
  id.ed25519_public_ = to_array<32>(ed25519_public);
  id.hash_ = identity_hash_from_keys(x25519_public, ed25519_public);
  return id;
}

Result<Identity, IdentityError> Identity::from_public_key_bytes(ByteSpan blob) {
  if (blob.size() != 64) return unexpected(IdentityError::InvalidKeyLength);
  return from_public_keys(blob.first(32), blob.subspan(32));
}

// The blob is the X25519 private key followed by the Ed25519 seed, the layout private_key_bytes
// writes. Both public keys are derived here, so they cannot disagree with the private ones.
Result<Identity, IdentityError> Identity::from_private_key_bytes(ByteSpan blob) {
  if (blob.size() != 64) return unexpected(IdentityError::InvalidKeyLength);
  Identity id;
  id.x25519_private_ = SecretBytes(blob.first(32));
  id.x25519_public_ = to_array<32>(crypto::x25519_public_key(blob.first(32)));
  id.ed25519_seed_ = SecretBytes(blob.subspan(32));
  auto pub = crypto::ed25519_public_key(blob.subspan(32));
  if (!pub || pub->size() != 32) return unexpected(IdentityError::InvalidKeyLength);
  id.ed25519_public_ = to_array<32>(*pub);
  id.hash_ = identity_hash_from_keys(id.x25519_public_, id.ed25519_public_);
  return id;
}

Identity Identity::generate(RandomSource& rng) {
  SecretBytes blob(64);
  // One draw of 64 bytes supplies both private keys.
  rng.fill(blob.span());
  auto id = from_private_key_bytes(blob.view());
  if (!id) {
    // Key derivation of 64 fresh bytes cannot fail unless the crypto
    // library is broken; continuing would hand out an unusable identity.
    std::fputs("identity key derivation failed\n", stderr);
    std::abort();
  }
  return std::move(*id);
}

std::array<std::uint8_t, 64> Identity::public_key_bytes() const {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = x25519_public_[i];
    out[32 + i] = ed25519_public_[i];
  }
  return out;
}

Result<SecretBytes, IdentityError> Identity::private_key_bytes() const {
  if (!has_private_keys()) return unexpected(IdentityError::NoPrivateKey);
  SecretBytes out(64);
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = (*x25519_private_)[i];
    out[32 + i] = (*ed25519_seed_)[i];
  }
  return out;
}

Result<Signature, IdentityError> Identity::sign(ByteSpan msg) const {
  if (!ed25519_seed_) return unexpected(IdentityError::NoPrivateKey);
  auto sig = crypto::ed25519_sign(ed25519_seed_->view(), msg);
  // With a seed present a failure comes from the library and not from the caller, so it stops the
  // process; a missing seed is an ordinary error.
  if (!sig || sig->size() != 64) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return to_array<64>(*sig);
}

bool Identity::verify(ByteSpan msg, ByteSpan signature) const {
  if (signature.size() != 64) return false;
  auto ok = crypto::verify_ed25519(ed25519_public_, msg, signature);
  // An error from the library counts as an invalid signature.
  return ok.has_value() && *ok;
}

// The proof is 96 bytes: the 32-byte packet hash, then the 64-byte signature over it.
Result<Bytes, IdentityError> Identity::prove(const Hash32& packet_hash) const {
  auto sig = sign(packet_hash);
  if (!sig) return unexpected(sig.error());
  Bytes out;
  out.reserve(96);
  out.insert(out.end(), packet_hash.begin(), packet_hash.end());
  out.insert(out.end(), sig->begin(), sig->end());
  return out;
}

bool Identity::validate_proof(ByteSpan proof, const Hash32& expected_hash) const {
  if (proof.size() != 96) return false;
  // Without this comparison a genuine proof for another packet would pass, because its signature
  // does match the hash it carries.
  if (!std::equal(expected_hash.begin(), expected_hash.end(), proof.begin())) return false;
  return verify(proof.first(32), proof.subspan(32));
}

Result<Bytes, IdentityError> Identity::encrypt(ByteSpan plaintext, RandomSource& rng,
                                               std::optional<ByteSpan> ratchet_public) const {
  // A ratchet key replaces only the key agreement target; the salt below remains the identity
  // hash, as decrypt_with_key expects.
  const ByteSpan target = ratchet_public ? *ratchet_public : ByteSpan(x25519_public_);
  if (target.size() != 32) return unexpected(IdentityError::EncryptionFailed);
  // The ephemeral key is drawn before the IV, so a scripted random source must supply its bytes in
  // that order.
  SecretBytes eph(32);
  rng.fill(eph.span());
  const Bytes eph_pub = crypto::x25519_public_key(eph.view());
  const SecretBytes shared = crypto::x25519_shared_secret(eph.view(), target);
  const SecretBytes key = hkdf(kTokenKeyLen, shared.view(), hash_);
  std::array<std::uint8_t, kTokenIvLen> iv{};
  rng.fill(iv);
  // Sized for the ephemeral key and the whole token up front, then trimmed to the length
  // token_encrypt reports.
  Bytes out(32 + token_length(plaintext.size()));
  std::copy(eph_pub.begin(), eph_pub.end(), out.begin());
  auto n = token_encrypt(key.view(), iv, plaintext, std::span<std::uint8_t>(out).subspan(32));
  if (!n) return unexpected(IdentityError::EncryptionFailed);
  out.resize(32 + *n);
  return out;
}

Result<Bytes, IdentityError> Identity::decrypt_with_key(ByteSpan x25519_private, ByteSpan ephemeral_public,
                                                        ByteSpan token) const {
  if (x25519_private.size() != 32 || ephemeral_public.size() != 32) return unexpected(IdentityError::DecryptionFailed);
  // The private key and the sender's ephemeral public key give the same shared secret that encrypt
  // got from the opposite halves.
  const SecretBytes shared = crypto::x25519_shared_secret(x25519_private, ephemeral_public);
  const SecretBytes key = hkdf(kTokenKeyLen, shared.view(), hash_);
  auto pt = token_decrypt(key.view(), token);
  if (!pt) return unexpected(IdentityError::DecryptionFailed);
  return std::move(*pt);
}

Result<DecryptResult, IdentityError> Identity::decrypt(ByteSpan ciphertext, const std::vector<RatchetEntry>& ratchets,
                                                       bool allow_identity_key) const {
  // This check also guarantees that the 32-byte split below stays within the input.
  if (ciphertext.size() < 32 + kTokenMinLen) return unexpected(IdentityError::DecryptionFailed);
  const ByteSpan eph = ciphertext.first(32);
  const ByteSpan token = ciphertext.subspan(32);
  // Ratchets are tried in the order given and the first that opens the token wins. A failure just
  // moves on to the next, since the message does not say which key it was made for. This works
  // even for an identity without private keys of its own.
  for (const RatchetEntry& r : ratchets) {
    auto pt = decrypt_with_key(r.private_key.view(), eph, token);
    if (pt) return DecryptResult{std::move(*pt), ratchet_id(r.public_key)};
  }
  // The identity key is the last resort and only used when allowed; an empty ratchet id in the
  // result marks this case. With no usable key at all the outcome is DecryptionFailed, not
  // NoPrivateKey.
  if (allow_identity_key && x25519_private_) {
    auto pt = decrypt_with_key(x25519_private_->view(), eph, token);
    if (pt) return DecryptResult{std::move(*pt), std::nullopt};
  }
  return unexpected(IdentityError::DecryptionFailed);
}

}  // namespace orvim::reticulum
