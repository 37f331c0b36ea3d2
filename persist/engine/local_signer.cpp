// Loading and using the local signing identity.
#include "persist/engine/local_signer.hpp"

#include <filesystem>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/key_id.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::persist::engine {
namespace {
// Turns 32-byte seeds into a signing identity and signs with it. from_key_files reads its seeds
// through read_seed, while from_seeds takes them from memory; both then derive the public keys and
// finish in the private constructor, so a signer exists only once its pairing check and key
// derivation have succeeded. The signing methods are const and work from the stored seed and key
// pair. sign_hybrid chains the two single signatures, and failures travel as LocalSignerError
// values built by the factories here.
constexpr std::string_view kTarget = "orvim_persist::engine";
constexpr std::size_t kSeedLen = 32;
// Large enough to see that a wrong file is too long, small enough to never
// read a big file into memory by mistake.
constexpr std::size_t kSeedReadLimit = 1 << 16;

std::string fmt_len(std::size_t n) { return std::to_string(n); }

// Reads a seed file; a file over the limit is reported by its true length.
Result<SecretBytes, LocalSignerError> read_seed(const std::string& path, bool pqc) {
  // The pqc flag only selects the error kind: Ed25519 problems become SeedRead or SeedWrongLength,
  // while ML-DSA problems are all folded into PqcSeedLoad.
  auto data = read_file_secret(path, kSeedReadLimit);
  if (!data) {
    if (data.error().kind == FileErrorKind::TooLarge) {
      // The error_code overload reports failure without throwing, which matters because the file
      // may vanish between the read and this query.
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      // If the size can't be had, 65537 is reported, the smallest length that exceeds the limit.
      const std::size_t got = ec ? kSeedReadLimit + 1 : static_cast<std::size_t>(size);
      if (pqc) {
        return unexpected(LocalSignerError::pqc_seed_load(
            path, "seed wrong length: got " + fmt_len(got) + " bytes from " + path + ", expected 32"));
      }
      return unexpected(LocalSignerError::seed_wrong_length(got, path));
    }
    if (pqc) return unexpected(LocalSignerError::pqc_seed_load(path, data.error().message));
    return unexpected(LocalSignerError::seed_read(path, data.error().message));
  }
  // The length must match exactly and nothing is trimmed: a 32-byte seed followed by a newline is
  // refused as "got 33 bytes".
  if (data->size() != kSeedLen) {
    if (pqc) {
      return unexpected(LocalSignerError::pqc_seed_load(
          path, "seed wrong length: got " + fmt_len(data->size()) + " bytes from " + path + ", expected 32"));
    }
    return unexpected(LocalSignerError::seed_wrong_length(data->size(), path));
  }
  return std::move(*data);
}
}  // namespace

std::string_view kind_code(LocalSignerErrorKind k) {
  // There is no default case, so compilers can warn when a new kind lacks a code; the return after
  // the switch covers values outside the enum.
  switch (k) {
    case LocalSignerErrorKind::SeedRead: return "local_signer_seed_read";
    case LocalSignerErrorKind::SeedWrongLength: return "local_signer_seed_wrong_length";
    case LocalSignerErrorKind::PqcPairing: return "local_signer_pqc_pairing";
    case LocalSignerErrorKind::PqcSeedLoad: return "local_signer_pqc_seed_load";
    case LocalSignerErrorKind::PqcNotConfigured: return "local_signer_pqc_not_configured";
    case LocalSignerErrorKind::PqcSign: return "local_signer_pqc_sign";
    case LocalSignerErrorKind::ClassicalSign: return "local_signer_classical_sign";
    case LocalSignerErrorKind::NoLocalSigner: return "local_signer_missing";
  }
  return "local_signer_missing";
}

bool LocalSignerError::is_invalid_argument() const {
  // PqcSeedLoad is not in this list, so a 31-byte Ed25519 seed file counts as bad input while a
  // 31-byte ML-DSA seed file counts as a failure.
  return kind == LocalSignerErrorKind::SeedWrongLength || kind == LocalSignerErrorKind::PqcPairing ||
         kind == LocalSignerErrorKind::PqcNotConfigured;
}

LocalSignerError LocalSignerError::seed_read(std::string_view path, std::string_view error) {
  return {LocalSignerErrorKind::SeedRead, "seed read (" + std::string(path) + "): " + std::string(error)};
}
LocalSignerError LocalSignerError::seed_wrong_length(std::size_t got, std::string_view path) {
  return {LocalSignerErrorKind::SeedWrongLength,
          "seed wrong length: got " + fmt_len(got) + " bytes from " + std::string(path) + ", expected 32"};
}
LocalSignerError LocalSignerError::pqc_pairing() {
  return {LocalSignerErrorKind::PqcPairing, "pqc_key_id and pqc_key_path must both be provided or both omitted"};
}
// The error may itself name the path, as read_seed's length text does, and the path then shows
// twice in the message.
LocalSignerError LocalSignerError::pqc_seed_load(std::string_view path, std::string_view error) {
  return {LocalSignerErrorKind::PqcSeedLoad,
          "ML-DSA-65 local seed load (" + std::string(path) + "): " + std::string(error)};
}
LocalSignerError LocalSignerError::pqc_not_configured() {
  return {LocalSignerErrorKind::PqcNotConfigured, "PQC local not configured (set pqc_key_id + pqc_key_path)"};
}
LocalSignerError LocalSignerError::pqc_sign(std::string_view error) {
  return {LocalSignerErrorKind::PqcSign, "PQC sign: " + std::string(error)};
}
LocalSignerError LocalSignerError::classical_sign(std::string_view error) {
  return {LocalSignerErrorKind::ClassicalSign, "classical (Ed25519) sign: " + std::string(error)};
}
LocalSignerError LocalSignerError::no_local_signer() {
  return {LocalSignerErrorKind::NoLocalSigner,
          "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
          "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer()."};
}

// --- LocalPqcSigner ---------------------------------------------------------

LocalPqcSigner::LocalPqcSigner(std::string key_id, std::string seed_path, std::unique_ptr<crypto::MlDsa65KeyPair> key)
    : key_id_(std::move(key_id)), seed_path_(std::move(seed_path)), key_(std::move(key)) {
  // Reads through key_ because the parameter has been moved from and is null by now. The key pair
  // passed in must not be null. The public key is kept so that later reads need no derivation.
  public_key_ = crypto::mldsa65_public_key_bytes(*key_);
}

// Defined here, where MlDsa65KeyPair is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
LocalPqcSigner::~LocalPqcSigner() = default;

// Returns the bare error text; LocalSigner::pqc_sign adds the error kind and prefix.
Result<Bytes, std::string> LocalPqcSigner::sign(ByteSpan message) const { return crypto::mldsa65_sign(*key_, message); }

// --- LocalSigner ------------------------------------------------------------

Result<std::shared_ptr<LocalSigner>, LocalSignerError> LocalSigner::from_seeds(std::string key_id,
                                                                              const SecretBytes& ed25519_seed,
                                                                              std::optional<std::string> pqc_key_id,
                                                                              const SecretBytes* ml_dsa_seed) {
  // Refuses exactly one of the two, for example an id with a null seed pointer. Past this line a
  // non-null seed implies an id, which the dereference of pqc_key_id below relies on.
  if (pqc_key_id.has_value() != (ml_dsa_seed != nullptr)) return unexpected(LocalSignerError::pqc_pairing());
  // The word "memory" takes the place of a file path in this function's errors and in the PQC
  // half's seed_path.
  if (ed25519_seed.size() != kSeedLen) return unexpected(LocalSignerError::seed_wrong_length(ed25519_seed.size(), "memory"));
  auto pub = crypto::ed25519_public_key(ed25519_seed.view());
  if (!pub) return unexpected(LocalSignerError::seed_read("memory", pub.error().message()));
  std::shared_ptr<const LocalPqcSigner> pqc;
  if (ml_dsa_seed != nullptr) {
    auto pair = crypto::mldsa65_keypair_from_seed(ml_dsa_seed->view());
    if (!pair) return unexpected(LocalSignerError::pqc_seed_load("memory", pair.error().message()));
    pqc = std::make_shared<const LocalPqcSigner>(*pqc_key_id, "memory",
                                                 std::make_unique<crypto::MlDsa65KeyPair>(std::move(*pair)));
  }
  // The constructor is private, so std::make_shared could not call it. The caller's seed is a
  // const reference and is copied, whereas from_key_files moves in the one it read.
  return std::shared_ptr<LocalSigner>(new LocalSigner(std::move(key_id), ed25519_seed, std::move(*pub), std::move(pqc)));
}

Result<std::shared_ptr<LocalSigner>, LocalSignerError> LocalSigner::from_key_files(
    std::string key_id, const std::string& key_path, const std::optional<std::string>& pqc_key_id,
    const std::optional<std::string>& pqc_key_path) {
  // Checked before any file is touched, so half a pairing is refused without a read or a log line.
  if (pqc_key_id.has_value() != pqc_key_path.has_value()) return unexpected(LocalSignerError::pqc_pairing());

  auto seed = read_seed(key_path, false);
  if (!seed) return unexpected(std::move(seed.error()));
  auto pub = crypto::ed25519_public_key(seed->view());
  // A seed that was read but yields no public key is also reported as SeedRead, with the
  // derivation error as its detail.
  if (!pub) return unexpected(LocalSignerError::seed_read(key_path, pub.error().message()));
  // Only the id and the public key are logged, not the seed. This comes before the PQC half is
  // loaded, so the line can appear even though the call then fails.
  ORVIM_LOG(Info, kTarget, "orvim-persist: local identity loaded", field("local_key_id", key_id),
            field("local_pubkey_b64", base64_encode(*pub)));

  std::shared_ptr<const LocalPqcSigner> pqc;
  if (pqc_key_id) {
    // The pairing check guarantees a path here. A failure in this half fails the whole call; there
    // is no fallback to an Ed25519-only signer.
    auto pqc_seed = read_seed(*pqc_key_path, true);
    if (!pqc_seed) return unexpected(std::move(pqc_seed.error()));
    auto pair = crypto::mldsa65_keypair_from_seed(pqc_seed->view());
    if (!pair) return unexpected(LocalSignerError::pqc_seed_load(*pqc_key_path, pair.error().message()));
    pqc = std::make_shared<const LocalPqcSigner>(*pqc_key_id, *pqc_key_path,
                                                 std::make_unique<crypto::MlDsa65KeyPair>(std::move(*pair)));
    ORVIM_LOG(Info, kTarget, "orvim-persist: PQC local identity loaded (ML-DSA-65, software)",
              field("local_pqc_key_id", *pqc_key_id), field("seed_path", *pqc_key_path));
  }
  // key_id is moved only now, because the log call above still needed it.
  return std::shared_ptr<LocalSigner>(
      new LocalSigner(std::move(key_id), std::move(*seed), std::move(*pub), std::move(pqc)));
}

std::optional<std::string> LocalSigner::pqc_key_id() const {
  if (!pqc_) return std::nullopt;
  return pqc_->key_id();
}

// Depends on both the alias and the Ed25519 public key, and not on the PQC half.
std::string LocalSigner::derived_key_id() const { return crypto::derive_key_id(key_id_, public_key_); }

Result<Bytes, LocalSignerError> LocalSigner::sign_ed25519(ByteSpan message) const {
  // Signs straight from the seed, so no expanded Ed25519 key is held as a member.
  auto sig = crypto::ed25519_sign(seed_.view(), message);
  if (!sig) return unexpected(LocalSignerError::classical_sign(sig.error().message()));
  return std::move(*sig);
}

Result<Bytes, LocalSignerError> LocalSigner::pqc_sign(ByteSpan message) const {
  if (!pqc_) return unexpected(LocalSignerError::pqc_not_configured());
  auto sig = pqc_->sign(message);
  if (!sig) return unexpected(LocalSignerError::pqc_sign(sig.error()));
  return std::move(*sig);
}

// Absence is an ordinary answer here, not an error as in pqc_sign; the identity aggregate records
// it as an absent key.
std::optional<Bytes> LocalSigner::pqc_public_key() const {
  if (!pqc_) return std::nullopt;
  return pqc_->public_key();
}

Result<HybridSignature, LocalSignerError> LocalSigner::sign_hybrid(ByteSpan message) const {
  // Tested up front so that no classical signature is made and then thrown away when there is no
  // PQC half.
  if (!pqc_) return unexpected(LocalSignerError::pqc_not_configured());
  auto classical = sign_ed25519(message);
  if (!classical) return unexpected(std::move(classical.error()));
  // The post-quantum half covers the classical one: ML-DSA-65 over
  // message ‖ Ed25519 signature, the composition every verifier checks.
  const Bytes covered = concat(message, *classical);
  // The Ed25519 signature must exist by now because it is part of the input: a 100-byte message
  // gives 164 covered bytes. Reversing the order of the two parts would produce signatures that
  // verifiers reject.
  auto pq = pqc_sign(covered);
  if (!pq) return unexpected(std::move(pq.error()));
  // Reached only when both halves succeeded, so a caller never gets a lone classical signature
  // from this method.
  return HybridSignature{std::move(*classical), std::move(*pq)};
}

}  // namespace orvim::persist::engine
