// Deciding a key registration's outcome from the insert and the read-back.
#include <gtest/gtest.h>

#include "persist/engine/register_outcome.hpp"

namespace orvim::persist::engine {
namespace {

// Runs compare_optional_expected over a table of insert results and stored and offered texts,
// checking the kind, fingerprint and status text of each outcome.
TEST(EngineRegisterOutcome, DecidedFromInsertAndStoredText) {
  using K = RegisterOutcome::Kind;
  // SHA-256("abc").
  const std::string fp_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    bool inserted;
    std::optional<std::string> stored;
    std::string offered;
    K kind;
    // Filled only for a collision, and then from the stored text, not the offered one: "abc"
    // against "abd" expects the hash of "abc".
    std::string fingerprint;
    std::string status;
  };
  // A successful insert decides alone: row one is Registered although "abc" and "xyz" differ.
  // After a failed insert, an absent stored text counts as already registered.
  const std::vector<Case> cases = {
      {true, "abc", "xyz", K::Registered, "", "registered"},
      {false, "abc", "abc", K::AlreadyRegistered, "", "already_registered"},
      {false, std::nullopt, "abc", K::AlreadyRegistered, "", "already_registered"},
      {false, "abc", "abd", K::RotationCollision, fp_abc, "rotation_collision"},
      {false, "abc", "abc=", K::RotationCollision, fp_abc, "rotation_collision"},  // padding differs: text differs
      {false, "abc", "ab", K::RotationCollision, fp_abc, "rotation_collision"},
  };
  for (const auto& c : cases) {
    const auto o = compare_optional_expected(c.inserted, c.stored, c.offered);
    EXPECT_EQ(o.kind, c.kind) << c.offered;
    EXPECT_EQ(o.existing_key_fingerprint, c.fingerprint) << c.offered;
    EXPECT_EQ(o.status(), c.status) << c.offered;
  }
}

}  // namespace
}  // namespace orvim::persist::engine
