// The engine's optional local signing identity: an Ed25519 key from a 32-byte
// seed file and, optionally, an ML-DSA-65 key from a 32-byte seed file.
//
//   file            content                  refusal
//   Ed25519 seed    exactly 32 raw bytes     "seed read ({path}): {error}",
//                                            "seed wrong length: got {n} bytes from {path}, expected 32"
//   ML-DSA-65 seed  exactly 32 raw bytes     "ML-DSA-65 local seed load ({path}): {error}"
//
// The post-quantum half is both-or-neither: a key id without a path (or the
// reverse) is "pqc_key_id and pqc_key_path must both be provided or both
// omitted". Seeds are held in wiping buffers and never printed; a seed file is
// read with a size limit so a wrong path cannot make us read a huge file.
//
// A hybrid signature over M is the Ed25519 signature S = Ed25519(M) and the
// ML-DSA-65 signature over M ‖ S (classical half first, then the post-quantum
// half covering it), the composition the hybrid verifiers check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace orvim::crypto {
class MlDsa65KeyPair;
}

namespace orvim::persist::engine {

enum class LocalSignerErrorKind : std::uint8_t {
  SeedRead,          // "seed read ({}): {}"
  SeedWrongLength,   // "seed wrong length: got {} bytes from {}, expected 32"
  PqcPairing,        // "pqc_key_id and pqc_key_path must both be provided or both omitted"
  PqcSeedLoad,       // "ML-DSA-65 local seed load ({}): {}"
  PqcNotConfigured,  // "PQC local not configured (set pqc_key_id + pqc_key_path)"
  PqcSign,           // "PQC sign: {}"
  ClassicalSign,     // "classical (Ed25519) sign: {}"
  NoLocalSigner,     // "Engine has no LocalSigner — ..."
};

// "local_signer_seed_read", "local_signer_seed_wrong_length", ...
std::string_view kind_code(LocalSignerErrorKind k);

struct LocalSignerError {
  LocalSignerErrorKind kind{};
  std::string message;  // the filled display text

  std::string_view code() const { return kind_code(kind); }
  // True for the refusals the host reports as bad input (ValueError): wrong
  // seed length, half a PQC pairing, PQC not configured. The rest are
  // failures (RuntimeError).
  bool is_invalid_argument() const;

  static LocalSignerError seed_read(std::string_view path, std::string_view error);
  static LocalSignerError seed_wrong_length(std::size_t got, std::string_view path);
  static LocalSignerError pqc_pairing();
  static LocalSignerError pqc_seed_load(std::string_view path, std::string_view error);
  static LocalSignerError pqc_not_configured();
  static LocalSignerError pqc_sign(std::string_view error);
  static LocalSignerError classical_sign(std::string_view error);
  static LocalSignerError no_local_signer();
};

struct HybridSignature {
  Bytes ed25519;    // 64 bytes
  Bytes ml_dsa_65;  // 3309 bytes
};

// The local ML-DSA-65 half (software key from its seed). Thread-safe.
class LocalPqcSigner {
 public:
  LocalPqcSigner(std::string key_id, std::string seed_path, std::unique_ptr<crypto::MlDsa65KeyPair> key);
  ~LocalPqcSigner();
  LocalPqcSigner(const LocalPqcSigner&) = delete;
  LocalPqcSigner& operator=(const LocalPqcSigner&) = delete;

  const std::string& key_id() const { return key_id_; }
  const std::string& seed_path() const { return seed_path_; }
  // sign: the 3309-byte signature over `message`.
  Result<Bytes, std::string> sign(ByteSpan message) const;
  // public_key: the 1952-byte public key.
  const Bytes& public_key() const { return public_key_; }

 private:
  std::string key_id_;
  std::string seed_path_;
  std::unique_ptr<crypto::MlDsa65KeyPair> key_;
  Bytes public_key_;
};

class LocalSigner {
 public:
  // from_key_files loads the Ed25519 seed at `key_path` and, when both PQC
  // values are given, the ML-DSA-65 seed at `pqc_key_path`. Logs "orvim-persist:
  // local identity loaded" and, for the PQC half, "orvim-persist: PQC local
  // identity loaded (ML-DSA-65, software)".
  static Result<std::shared_ptr<LocalSigner>, LocalSignerError> from_key_files(
      std::string key_id, const std::string& key_path, const std::optional<std::string>& pqc_key_id,
      const std::optional<std::string>& pqc_key_path);

  // from_seeds builds a signer from seeds already in memory (tests, and
  // callers that keep seeds elsewhere).
  static Result<std::shared_ptr<LocalSigner>, LocalSignerError> from_seeds(
      std::string key_id, const SecretBytes& ed25519_seed, std::optional<std::string> pqc_key_id,
      const SecretBytes* ml_dsa_seed);

  LocalSigner(const LocalSigner&) = delete;
  LocalSigner& operator=(const LocalSigner&) = delete;

  // The key alias the federation key id is derived from.
  const std::string& key_id() const { return key_id_; }
  std::optional<std::string> pqc_key_id() const;
  const Bytes& public_key() const { return public_key_; }  // 32 bytes
  // derived_key_id: the federation key id of this identity.
  std::string derived_key_id() const;

  // sign_ed25519: the 64-byte Ed25519 signature over `message`.
  Result<Bytes, LocalSignerError> sign_ed25519(ByteSpan message) const;
  // pqc_sign: the ML-DSA-65 signature; PqcNotConfigured without the half.
  Result<Bytes, LocalSignerError> pqc_sign(ByteSpan message) const;
  // pqc_public_key: the ML-DSA-65 public key, or nullopt without the half.
  std::optional<Bytes> pqc_public_key() const;
  // sign_hybrid: S = Ed25519(message), then ML-DSA-65(message ‖ S).
  Result<HybridSignature, LocalSignerError> sign_hybrid(ByteSpan message) const;

  const std::shared_ptr<const LocalPqcSigner>& pqc() const { return pqc_; }

 private:
  LocalSigner(std::string key_id, SecretBytes seed, Bytes public_key, std::shared_ptr<const LocalPqcSigner> pqc)
      : key_id_(std::move(key_id)), seed_(std::move(seed)), public_key_(std::move(public_key)), pqc_(std::move(pqc)) {}

  std::string key_id_;
  SecretBytes seed_;
  Bytes public_key_;
  std::shared_ptr<const LocalPqcSigner> pqc_;
};

}  // namespace orvim::persist::engine
