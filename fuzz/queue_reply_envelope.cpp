// Fuzz target for the reply-envelope reader of the outbound queue: any input
// either is refused with a text or yields signing bytes that are themselves
// canonical (reading them back and writing the signing form again gives the
// same bytes) and carry neither signature member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "persist/queue/ack_check.hpp"
#include "persist/verify/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = orvim::persist::queue::parse_reply_envelope(orvim::ByteSpan(data, size));
  if (!reply) {
    if (reply.error().empty()) std::abort();
    return 0;
  }
  auto again = orvim::json::parse(reply->signing_bytes);
  if (!again || !again->is_object()) std::abort();
  if (again->find("signature") != nullptr || again->find("signature_pqc") != nullptr) std::abort();
  auto resigned = orvim::persist::canonicalize_envelope_for_signing(*again);
  if (!resigned || *resigned != reply->signing_bytes) std::abort();
  return 0;
}
