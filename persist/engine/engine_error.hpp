// The engine core's error value: a kind that tells the host binding which
// exception class to raise, and the fixed display text.
//
//   kind             code                       host class
//   InvalidArgument  engine_invalid_argument    ValueError
//   Backend          engine_backend             RuntimeError
//   ConfigMismatch   engine_config_mismatch     EngineConfigMismatch
//   Closed           engine_closed              EngineClosed
//   UsedAcrossFork   engine_used_across_fork    EngineUsedAcrossFork
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvim::persist::engine {

enum class EngineErrorKind : std::uint8_t { InvalidArgument, Backend, ConfigMismatch, Closed, UsedAcrossFork };

std::string_view kind_code(EngineErrorKind k);

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Backend;
  std::string message;

  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const EngineError&, const EngineError&) = default;

  static EngineError invalid_argument(std::string m) { return {EngineErrorKind::InvalidArgument, std::move(m)}; }
  static EngineError backend(std::string m) { return {EngineErrorKind::Backend, std::move(m)}; }
};

// Fixed texts of the lifecycle refusals.
inline constexpr std::string_view kEngineConfigMismatchText =
    "Engine already constructed in this process with a different config (DSN / signing-key-id). A process hosts "
    "exactly one persist engine — attach to the existing one, or close() it before constructing a "
    "differently-configured engine.";
inline constexpr std::string_view kEngineClosedText = "engine has been closed — construct a new Engine(...)";
inline constexpr std::string_view kEmptySigningKeyIdText =
    "signing_key_id must not be empty: it names the keyring key the engine signs with";

}  // namespace orvim::persist::engine
