// The outcome of an idempotent key registration, and how it is decided from
// the insert's result and the read-back.
//
//   outcome             status text            when
//   registered          "registered"           this call inserted the row
//   already registered  "already_registered"   the stored text equals the offered
//                                              one byte for byte, or nothing is stored
//   rotation collision  "rotation_collision"   a different text is stored; carries
//                                              the fingerprint: lower-case hex
//                                              SHA-256 of the stored text
// The comparison is on text: the same key with and without base64 padding
// is a collision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvim::persist::engine {

struct RegisterOutcome {
  enum class Kind : std::uint8_t { Registered, AlreadyRegistered, RotationCollision };
  Kind kind = Kind::Registered;
  std::string existing_key_fingerprint;  // RotationCollision only

  std::string_view status() const;
  friend bool operator==(const RegisterOutcome&, const RegisterOutcome&) = default;
};

// compare_optional_expected decides the outcome; it never fails.
RegisterOutcome compare_optional_expected(bool inserted, const std::optional<std::string>& stored,
                                          std::string_view offered);

}  // namespace orvim::persist::engine
