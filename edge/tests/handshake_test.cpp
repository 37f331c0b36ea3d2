// Key-exchange handshakes bound to directory-verified identities, and the
// bearer-token claims reader.
#include <gtest/gtest.h>

#include "edge/core/handshake.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::edge::testing {
namespace {

// Checks that a hybrid key exchange yields a session key when a signed binding ties the handshake
// to its sender, recipient and time, and that a JWT claims reader accepts and refuses the right
// shapes. The first test plays both ends: one identity initiates and signs, the other resolves the
// signer through its own node's directory and derives the key. It then spoils one aspect at a time
// and expects a distinct failure kind or a failed signature. The claims test needs no directory or
// keys.
TEST(Handshake, SessionKeyOnlyAfterTheBindingVerifies) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
  auto keys = make_directory_key_source(b.dir);

  auto x = *crypto::x25519_generate_keypair();
  auto kem = *crypto::mlkem768_generate_keypair();
  auto init = *crypto::initiate_hybrid_kex(x.public_key, kem.public_key);
  const std::string hs = handshake_to_json(init.message);
  EXPECT_TRUE(hs.starts_with("{\"algorithm\":\"hybrid-x25519-mlkem768-hkdf-sha256-v1\",\"x25519_ephemeral_pub\":["));
  auto a_id = identity_of(s.a, 2);
  const UtcTime now = utc_now();
  auto binding = *bind_handshake(*a_id, s.b.key_id, hs, now);
  // The acceptor gets the binding after a trip through JSON, so a field lost or changed in
  // serialisation would show here.
  auto wire = HandshakeBinding::from_json(binding.to_json());
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(*wire, binding);

  auto key = accept_hybrid_handshake(*keys, *wire, hs, s.b.key_id, x.secret.view(), kem.private_key.view(),
                                     kem.public_key, now);
  ASSERT_TRUE(key.has_value()) << key.error().display();
  // Both ends must reach the same key: the initiator from the public keys, the acceptor from its
  // two private ones.
  EXPECT_TRUE(*key == init.session_key);

  // A handshake swapped under a genuine binding, a binding for someone else,
  // an old one, a stranger's, and a forged post-quantum half: no key.
  auto other = *crypto::initiate_hybrid_kex(x.public_key, kem.public_key);
  // A well-formed handshake to the same public keys, so the mismatch with what was signed is all
  // that can refuse it.
  const std::string swapped = handshake_to_json(other.message);
  using K = VerifyFailureKind;
  EXPECT_EQ(verify_handshake_binding(*keys, binding, swapped, s.b.key_id, now).error().kind, K::ContentIntegrity);
  EXPECT_EQ(verify_handshake_binding(*keys, binding, hs, s.a.key_id, now).error().kind, K::Misrouted);
  // 301 seconds after signing is too late; the exact edge of the window is not tested.
  EXPECT_EQ(verify_handshake_binding(*keys, binding, hs, s.b.key_id, UtcTime{now.seconds + 301, 0}).error().kind,
            K::ReplayDetected);
  auto stranger = *bind_handshake(*identity_of(s.stranger, 4), s.b.key_id, hs, now);
  EXPECT_EQ(verify_handshake_binding(*keys, stranger, hs, s.b.key_id, now).error().kind, K::UnknownSigningKey);
  auto forged = binding;
  // The steward's key is known to the directory, so this fails on the signature, unlike the
  // stranger's binding above.
  forged.initiator_key_id = s.steward.key_id;  // claims another signer
  EXPECT_EQ(verify_handshake_binding(*keys, forged, hs, s.b.key_id, now).error().kind, K::SignatureInvalid);
  auto classical_only = binding;
  // The remaining classical signature is genuine, yet one half alone must not be enough.
  classical_only.signature_pqc.reset();
  EXPECT_EQ(verify_handshake_binding(*keys, classical_only, hs, s.b.key_id, now).error().kind, K::SignatureInvalid);
}

TEST(JwtClaims, ReaderRules) {
  auto read = [](std::string_view t) { return read_jwt_claims(as_bytes(t)); };
  // Members may come in any order, an unknown one is skipped, a negative time is read as it is,
  // and a null aud counts as absent.
  auto ok = read("{\"zz\":[1],\"exp\":-1,\"iat\":5,\"sub\":\"s\",\"iss\":\"k\",\"aud\":null}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (FederationJwtClaims{"k", "s", 5, -1, std::nullopt}));
  // The array form is positional: iss, sub, iat, exp and an optional fifth element, aud.
  EXPECT_EQ(read("[\"k\",\"s\",1,2]")->aud, std::nullopt);
  EXPECT_EQ(read("[\"k\",\"s\",1,2,\"a\"]")->aud, "a");
  // Among these, 9223372036854775808 is one more than a signed 64-bit integer holds, a repeated
  // iss is refused even with equal values, and a sixth array element is too many.
  const char* refused[] = {
      "{\"iss\":\"k\",\"iat\":1,\"exp\":2}",                       // no sub
      "{\"iss\":\"k\",\"sub\":\"s\",\"exp\":2}",                   // no iat
      "{\"iss\":\"k\",\"sub\":\"s\",\"iat\":1,\"exp\":1.5e9}",     // exponent form
      "{\"iss\":\"k\",\"sub\":\"s\",\"iat\":1,\"exp\":9223372036854775808}",
      "{\"iss\":\"k\",\"sub\":\"s\",\"iat\":1,\"exp\":2,\"aud\":[\"a\"]}",
      "{\"iss\":\"k\",\"iss\":\"k\",\"sub\":\"s\",\"iat\":1,\"exp\":2}",
      "[\"k\",\"s\",1,2,\"a\",6]",
      "\"k\"",
  };
  for (const char* t : refused) EXPECT_FALSE(read(t).has_value()) << t;
  // Compares just the first 19 characters, so text after the field name may change freely.
  EXPECT_EQ(read("{\"iss\":\"k\",\"iat\":1,\"exp\":2}").error().text().substr(0, 19), "missing field `sub`");
}

}  // namespace
}  // namespace orvim::edge::testing
