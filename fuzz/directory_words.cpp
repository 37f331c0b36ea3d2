// The small grammars of the directory's words, read from text anyone can
// write into an attestation or a group record: the consent deletion deadline
// of a dimension and a group's consensus protocol. Checked properties:
//   1. nothing crashes or trips the sanitizers;
//   2. a deadline is only read from a "consent:deletion_sla:" dimension, and
//      its day count is written, in decimal, in one of the dimension's pieces;
//   3. an accepted consensus protocol is one of the fixed words or starts with
//      one of the three prefixes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "persist/federation/admission.hpp"
#include "persist/registry/cohort.hpp"

using namespace orvim::persist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto days = federation::deletion_sla_days(text)) {
    constexpr std::string_view prefix = "consent:deletion_sla:";
    if (!text.starts_with(prefix)) std::abort();
    const std::string n = std::to_string(*days);
    bool found = false;
    std::string_view rest = text.substr(prefix.size());
    for (;;) {
      const std::size_t colon = rest.find(':');
      std::string_view piece = rest.substr(0, colon);
      if (piece.starts_with('+')) piece.remove_prefix(1);
      while (piece.size() > 1 && piece.front() == '0') piece.remove_prefix(1);
      if (piece == n) found = true;
      if (found || colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!found) std::abort();
  }

  if (registry::is_valid_consensus_protocol(text)) {
    const bool word = text == "founder_only" || text == "unanimous" || text == "majority";
    const bool prefixed = text.starts_with("quorum:") || text.starts_with("weighted:") || text.starts_with("custom:");
    if (!word && !prefixed) std::abort();
  }
  return 0;
}
