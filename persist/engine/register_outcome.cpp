// Deciding a key registration's outcome.
#include "persist/engine/register_outcome.hpp"

#include "base/bytes.hpp"
#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::persist::engine {

// Turns an insert's result and the text read back into one of three outcomes, and gives each its
// status word. The fingerprint stays empty except on a collision.
std::string_view RegisterOutcome::status() const {
  switch (kind) {
    case Kind::Registered: return "registered";
    case Kind::AlreadyRegistered: return "already_registered";
    case Kind::RotationCollision: return "rotation_collision";
  }
  return "registered";
}

RegisterOutcome compare_optional_expected(bool inserted, const std::optional<std::string>& stored,
                                          std::string_view offered) {
  // Tested first, so a successful insert wins without looking at the stored text, even if that
  // differs from the offered one.
  if (inserted) return {RegisterOutcome::Kind::Registered, {}};
  if (stored && *stored != offered) {
    return {RegisterOutcome::Kind::RotationCollision, hex_encode(crypto::sha256(as_bytes(*stored)))};
  }
  return {RegisterOutcome::Kind::AlreadyRegistered, {}};
}

}  // namespace orvim::persist::engine
