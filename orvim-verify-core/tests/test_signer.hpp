// Deterministic hybrid signers for tests: Ed25519 over M and ML-DSA-65 over
// M || Ed25519 signature, as every signer of the system composes them.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-verify-core/threshold.hpp"

namespace orvim::verify::testing {

struct HybridSig {
  Bytes ed25519;
  Bytes mldsa65;
};

// Derives both key pairs from one small id, so equal ids give equal keys on each run and signers
// meant to differ need different ids. The member id is only a label and does not influence the
// keys.
class TestSigner {
 public:
  // The XOR gives the ML-DSA-65 seed other bytes than the Ed25519 seed: id 1 yields 0x01 and 0x5B,
  // each repeated 32 times.
  explicit TestSigner(std::uint8_t id, std::string member_id = {})
      : member_id_(member_id.empty() ? "member-" + std::to_string(id) : std::move(member_id)),
        seed_(32, id),
        pq_(*crypto::mldsa65_keypair_from_seed(Bytes(32, static_cast<std::uint8_t>(id ^ 0x5A)))) {
    ed_pub_ = *crypto::ed25519_public_key(seed_);
    pq_pub_ = crypto::mldsa65_public_key_bytes(pq_);
  }

  const std::string& member_id() const { return member_id_; }
  const Bytes& ed25519_public() const { return ed_pub_; }
  const Bytes& mldsa65_public() const { return pq_pub_; }

  // Ed25519 has to come first, because its signature is part of what ML-DSA-65 signs. Swapping one
  // half for that of another message therefore breaks the pair.
  HybridSig sign(ByteSpan message) const {
    HybridSig s;
    s.ed25519 = *crypto::ed25519_sign(seed_, message);
    s.mldsa65 = crypto::mldsa65_sign(pq_, concat(message, s.ed25519));
    return s;
  }

  // An ML-DSA-65 signature over exactly `message` (no Ed25519 binding).
  Bytes mldsa65_sign_raw(ByteSpan message) const { return crypto::mldsa65_sign(pq_, message); }

  // Without a role the roster entry leaves it unset. Both keys are filled in, so a test that needs
  // a classical-only member resets the ML-DSA-65 key itself.
  ThresholdMember member(std::optional<MemberRole> role = std::nullopt) const {
    return ThresholdMember{member_id_, base64_encode(ed_pub_), base64_encode(pq_pub_), role};
  }
  ThresholdSignature threshold_signature(ByteSpan message) const {
    const HybridSig s = sign(message);
    return ThresholdSignature{member_id_, base64_encode(s.ed25519), base64_encode(s.mldsa65)};
  }

 private:
  std::string member_id_;
  Bytes seed_;
  crypto::MlDsa65KeyPair pq_;
  Bytes ed_pub_;
  Bytes pq_pub_;
};

}  // namespace orvim::verify::testing
