// ECDSA over P-256 with SHA-256; signatures in the fixed 64-byte r ‖ s form
// (IEEE P1363), public keys as 65-byte uncompressed SEC1 points.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

struct EcdsaP256KeyPair {
  SecretBytes private_scalar;  // 32 bytes, big-endian
  Bytes public_key;            // 65 bytes, 0x04 ‖ X ‖ Y
};

Result<EcdsaP256KeyPair, CryptoError> ecdsa_p256_generate();
Result<Bytes, CryptoError> ecdsa_p256_public_key(ByteSpan private_scalar);
Result<Bytes, CryptoError> ecdsa_p256_sign(ByteSpan private_scalar, ByteSpan message);
// true / false for well-formed inputs; an error for a key that is not a
// point on the curve. A signature of another length is false.
Result<bool, CryptoError> ecdsa_p256_verify(ByteSpan public_key, ByteSpan message, ByteSpan signature_p1363);

// The same two with X9.62 DER signatures (a SEQUENCE of the INTEGERs r and
// s), the form platform signers produce. Verification accepts strict DER
// only; anything else is false.
Result<Bytes, CryptoError> ecdsa_p256_sign_der(ByteSpan private_scalar, ByteSpan message);
Result<bool, CryptoError> ecdsa_p256_verify_der(ByteSpan public_key, ByteSpan message, ByteSpan signature_der);

}  // namespace orvim::crypto
