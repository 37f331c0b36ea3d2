// Wholeness-witness entries as the directory stores them, checked before the
// verification library compares them, and the hard-case event that records
// an equivocation the comparison finds.
//
// A stored entry's `merkle_root` is text (64 hex digits, either case); the
// checked entry carries the 32 decoded bytes and drops the signatures, which
// were verified when the witness was admitted. The equivocation event's id
// depends only on the equivocation, so a rescan that finds the same one
// builds the same id and the store keeps one event:
//
//   "witness_equivocation:{peer_id}:{epoch_id}:{root_a hex}:{root_b hex}"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "orvim-verify-core/wholeness_witness.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/error.hpp"

namespace orvim::persist::witness {

inline constexpr std::string_view kEquivocationKind = "witness_equivocation";

// check_witness_entry turns a stored entry into the comparison's input:
// the copied fields and the root decoded (high nibble first). Fails with
// `MalformedRoot` unless the root is exactly 64 hex digits.
Result<verify::WholenessWitness, federation::WitnessAdmitError> check_witness_entry(
    const federation::StoredWholenessWitness& entry);

// parse_entries checks every entry in order and stops at the first failure
// (later entries are not examined); otherwise it returns the comparison's
// outcome unchanged: a list of equivocations, or one of the two outcomes
// without one.
Result<verify::WitnessComparison, federation::WitnessAdmitError> parse_entries(
    std::span<const federation::StoredWholenessWitness> entries);

// compare builds the hard-case event of one equivocation (kind
// "witness_equivocation", target the peer, no subject, the detail object of
// peer_id, epoch_id, claim_namespaces, root_a, root_b), emitted at
// `emitted_at`.
federation::HardCaseEvent compare(const verify::WitnessEquivocation& equivocation, UtcTime emitted_at);

// hex_32: 64 lower-case hex characters, two per byte.
std::string hex_32(const std::array<std::uint8_t, 32>& bytes);

}  // namespace orvim::persist::witness
