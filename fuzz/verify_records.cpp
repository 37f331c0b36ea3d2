// Fuzz target for the other JSON record readers of the crypto and
// verification libraries (locale leaves and proofs, signed tree heads and
// their witness lists, key exchange messages, key-grant envelopes): any
// input is refused cleanly (reader errors with a position) or read, and
// whatever has a writer reads back identically from its written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "orvim-crypto/kex.hpp"
#include "orvim-crypto/key_grant.hpp"
#include "orvim-verify-core/locale_merkle.hpp"
#include "orvim-verify-core/signed_tree_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = verify::locale_inclusion_proof_from_json(text); !p && p.error().line == 0) std::abort();
  (void)verify::locale_leaf_from_json(text);

  if (auto sth = verify::signed_tree_head_from_json(text)) {
    auto again = verify::signed_tree_head_from_json(verify::to_json(*sth));
    if (!again || *again != *sth) std::abort();
    if (verify::sth_signing_preimage(*sth).size() != 56 + sth->log_id.size()) std::abort();
  } else if (sth.error().line == 0) {
    std::abort();
  }

  if (auto w = verify::witness_signatures_from_json(text); !w && w.error().line == 0) std::abort();

  if (auto m = crypto::hybrid_handshake_from_json(text)) {
    auto again = crypto::hybrid_handshake_from_json(json::to_compact_string(crypto::to_json_value(*m)));
    if (!again || *again != *m) std::abort();
  } else if (m.error().line == 0) {
    std::abort();
  }
  if (auto m = crypto::classical_handshake_from_json(text)) {
    auto again = crypto::classical_handshake_from_json(json::to_compact_string(crypto::to_json_value(*m)));
    if (!again || *again != *m) std::abort();
  }

  if (auto w = crypto::wrap_from_json(text)) {
    auto again = crypto::wrap_from_json(crypto::wrap_to_json(*w));
    if (!again || *again != *w) std::abort();
  }
  if (auto w = crypto::wrap_v2_from_json(text)) {
    auto again = crypto::wrap_v2_from_json(crypto::wrap_v2_to_json(*w));
    if (!again || *again != *w) std::abort();
  }
  return 0;
}
