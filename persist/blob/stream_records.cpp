// Delivery receipts (stream_records.hpp).
#include "persist/blob/stream_records.hpp"

#include "base/json.hpp"

namespace orvim::persist::blob {

// Builds the JSON text by hand, appending each member to one string in a fixed order; the list
// form joins the single-receipt texts with commas, so a receipt reads the same in both.
std::string DeliveryReceipt::write_json() const {
  std::string out = "{\"stream_id\":";
  json::write_compact_string(stream_id, out);
  out += ",\"subscriber_key_id\":";
  json::write_compact_string(subscriber_key_id, out);
  out += ",\"epoch\":" + std::to_string(epoch) + ",\"k\":" + std::to_string(k) + ",\"chunk_root\":[";
  // Writes the digest as decimal numbers, not hex: bytes 0, 10, 255 become 0,10,255 inside the
  // bracket opened above.
  for (std::size_t i = 0; i < chunk_root.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(chunk_root[i]);
  }
  out += "],\"signature\":" + json::to_compact_string(crypto::hybrid_signature_to_value(signature)) + "}";
  return out;
}

std::string DeliveryReceipt::write_json_list(const std::vector<DeliveryReceipt>& receipts) {
  std::string out = "[";
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (i != 0) out += ',';
    out += receipts[i].write_json();
  }
  out += ']';
  return out;
}

}  // namespace orvim::persist::blob
