// Cold-path post-quantum completion of hybrid-pending federation rows with
// the engine's local ML-DSA-65 half, restricted to rows this engine's own
// local key signed (see methods_directory.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::py::persist_mod {

struct TableSweepCounts {
  std::uint64_t scanned = 0;
  std::uint64_t signed_ = 0;
  std::uint64_t failed = 0;
};

struct PqcSweepReport {
  TableSweepCounts keys, attestations, revocations;
  std::uint64_t scanned() const { return keys.scanned + attestations.scanned + revocations.scanned; }
  std::uint64_t signed_() const { return keys.signed_ + attestations.signed_ + revocations.signed_; }
  std::uint64_t failed() const { return keys.failed + attestations.failed + revocations.failed; }
};

// cold_path_pqc_sign: (ML-DSA-65 public key, signature), both base64, over the
// canonical envelope followed by the decoded classical signature. Failures:
// "classical_sig base64 decode: {}", "sign: {}".
Result<std::pair<std::string, std::string>, std::string> cold_path_pqc_sign(
    const persist::engine::LocalPqcSigner& signer, const json::Value& envelope, std::string_view classical_b64);

// own_signer_ids: the key ids under which this engine's local key signs.
std::vector<std::string> own_signer_ids(const persist::engine::LocalSigner& local);

// pqc_sweep: keys, attestations, revocations in turn, at most `batch_size`
// rows each; never fails (failures are logged and counted).
PqcSweepReport pqc_sweep(persist::federation::FederationDirectory& dir, const persist::engine::LocalSigner& local,
                         std::int64_t batch_size);

}  // namespace orvim::py::persist_mod
