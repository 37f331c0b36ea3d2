// Checking stored wholeness-witness entries and recording equivocations.
#include "persist/verify/witness.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"

namespace orvim::persist::witness {

// Prepares stored witness entries for comparison and describes a found equivocation as an event.
// parse_entries runs each entry through check_witness_entry and hands the checked list to the
// verification library; compare takes one equivocation from such a result and builds the event,
// writing its roots as text with hex_32. Nothing here reads or writes the store.
Result<verify::WholenessWitness, federation::WitnessAdmitError> check_witness_entry(
    const federation::StoredWholenessWitness& entry) {
  // The length is checked first: hex_decode would also take 62 or 66 digits.
  if (entry.merkle_root.size() != 64) return unexpected(federation::WitnessAdmitError::malformed_root());
  // The right length can still hold characters that are not hex digits; that gives the same error
  // as a wrong length.
  auto root = hex_decode(entry.merkle_root);
  if (!root) return unexpected(federation::WitnessAdmitError::malformed_root());
  verify::WholenessWitness out;
  out.peer_id = entry.peer_id;
  out.claim_namespaces = entry.claim_namespaces;
  // The copy has no bound of its own: it fits because 64 digits decode to exactly the 32 bytes of
  // the array.
  std::copy(root->begin(), root->end(), out.merkle_root.begin());
  // The store keeps the unsigned epoch, time and count in signed columns;
  // the casts restore the values the witness was signed with.
  out.epoch_id = static_cast<std::uint64_t>(entry.epoch_id);
  out.observed_at_unix_ms = static_cast<std::uint64_t>(entry.observed_at_unix_ms);
  // Conversion to unsigned wraps, so a stored -1 becomes 4294967295 here.
  out.leaf_count = static_cast<std::uint32_t>(entry.leaf_count);
  out.witness_version = entry.witness_version;
  return out;
}

Result<verify::WitnessComparison, federation::WitnessAdmitError> parse_entries(
    std::span<const federation::StoredWholenessWitness> entries) {
  std::vector<verify::WholenessWitness> checked;
  checked.reserve(entries.size());
  for (const auto& e : entries) {
    auto c = check_witness_entry(e);
    if (!c) return unexpected(std::move(c.error()));
    checked.push_back(std::move(*c));
  }
  return verify::compare_witnesses(checked);
}

std::string hex_32(const std::array<std::uint8_t, 32>& bytes) { return hex_encode(bytes); }

federation::HardCaseEvent compare(const verify::WitnessEquivocation& equivocation, UtcTime emitted_at) {
  // The hex texts are made once and used in both the id and the detail, so the two cannot
  // disagree.
  const std::string root_a = hex_32(equivocation.first_root);
  const std::string root_b = hex_32(equivocation.second_root);
  const std::string epoch = std::to_string(equivocation.epoch_id);
  federation::HardCaseEvent ev;
  // The roots are joined as first and second, without sorting, so the id depends on that order.
  // The emission time stays out of it.
  ev.event_id = std::string(kEquivocationKind) + ":" + equivocation.peer_id + ":" + epoch + ":" + root_a + ":" + root_b;
  ev.kind = std::string(kEquivocationKind);
  ev.target_key_id = equivocation.peer_id;
  // Created as an array before the loop, so an equivocation without namespaces records an empty
  // list instead of lacking the member.
  json::Value namespaces = json::Value::array();
  for (const auto& ns : equivocation.claim_namespaces) namespaces.as_array().push_back(json::Value::string(ns));
  json::Value detail = json::Value::object();
  detail.set("peer_id", json::Value::string(equivocation.peer_id));
  detail.set("epoch_id", json::Value::from_u64(equivocation.epoch_id));
  detail.set("claim_namespaces", std::move(namespaces));
  detail.set("root_a", json::Value::string(root_a));
  detail.set("root_b", json::Value::string(root_b));
  ev.detail = std::move(detail);
  ev.emitted_at = emitted_at;
  return ev;
}

}  // namespace orvim::persist::witness
