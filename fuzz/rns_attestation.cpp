// Fuzz target: the mesh transport's announce attestation reader and check,
// the path every received announce's application data takes before any
// directory lookup. Whatever reads must write back to data that reads to
// the same attestation, and its statement must have its fixed shape.
#include <cstdint>
#include <cstdlib>

#include "edge/transport/reticulum/attestation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::edge::transport::reticulum;
  auto read = read_attestation(orvim::ByteSpan(data, size));
  if (!read) return 0;
  const std::string text = read->record.to_json();
  auto again = read_attestation(orvim::as_bytes(text));
  if (!again || !(again->record == read->record) || again->transport_key != read->transport_key ||
      again->signature != read->signature) {
    std::abort();
  }
  Key32 key{};
  key[0] = 0x58;  // not every 32 bytes are a curve point: both outcomes must be values
  const auto stmt = attestation_signing_bytes(read->transport_key, read->record.federation_key_id, read->record.epoch);
  if (stmt.size() != 90 + read->record.federation_key_id.size()) std::abort();
  (void)verify_attestation(*read, key);
  return 0;
}
