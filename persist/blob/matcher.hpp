// The perceptual-hash matcher an embedding program may install on the engine
// so that signed blob puts of inline content are compared with known-bad
// hash databases before anything is signed or stored.
//
// The store relies on three operations only: `check` (no hit, a hit, or an
// error saying the body is rejected or that the matcher could not decide),
// `mode` (alert-only lets a hit through with a warning, anything else
// enforces) and `fail_open` (whether an undecided matcher lets puts through).
// How a matcher compares content is its own business.
//
// `MatcherSlot` is the engine's slot: empty until a program installs a
// matcher; readers copy the shared handle under a read lock and call it
// without holding the lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::persist::blob {

struct PerceptualHashHit {
  std::string database;  // the known-bad database's identifier
  double score = 0;
  double threshold = 0;  // the matcher's own threshold that the score reached
};

struct MatcherError {
  enum class Kind : std::uint8_t { Rejected, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string text;
};

enum class MatcherMode : std::uint8_t { AlertOnly, Enforce };

class PerceptualHashMatcher {
 public:
  virtual ~PerceptualHashMatcher() = default;
  virtual Result<std::optional<PerceptualHashHit>, MatcherError> check(const std::array<std::uint8_t, 32>& digest,
                                                                       ByteSpan content) = 0;
  virtual MatcherMode mode() const = 0;
  virtual bool fail_open() const = 0;
};

class MatcherSlot {
 public:
  std::shared_ptr<PerceptualHashMatcher> get() const {
    std::shared_lock lock(mu_);
    return matcher_;
  }
  void set(std::shared_ptr<PerceptualHashMatcher> m) {
    std::unique_lock lock(mu_);
    matcher_ = std::move(m);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<PerceptualHashMatcher> matcher_;  // guarded by mu_
};

}  // namespace orvim::persist::blob
