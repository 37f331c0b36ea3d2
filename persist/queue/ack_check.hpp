// Whether a reply envelope may close a queue row.
//
// An acknowledgement (or a "seen it already" answer) moves a row to
// delivered, so a forged one would silently drop a message the sender still
// owes. A reply is accepted only when all of these hold, checked in order:
//   1. the bytes are one JSON object (keys repeated are refused: a verifier
//      and a reader could otherwise see different members);
//   2. `signing_key_id` is the row's destination key and `destination_key_id`
//      the row's sender key;
//   3. `in_reply_to` is an array of exactly 32 integers 0-255 equal to the
//      row's body digest;
//   4. `signature` is a string and `signature_pqc` a string (null or absent
//      counts as absent);
//   5. the hybrid signature verifies, under the strict policy (both halves
//      required), against the destination's key from the directory, over the
//      envelope's signing bytes (its canonical form without the two
//      signature members).
// Each refusal is InvalidArgument with a text naming the failed rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "persist/federation/directory.hpp"
#include "persist/queue/outbound.hpp"

namespace orvim::persist::queue {

// The members of a reply that the check reads (rules 1 to 4).
struct ReplyEnvelope {
  std::string signing_key_id;
  std::string destination_key_id;
  Sha256 in_reply_to{};
  std::string signature;
  std::optional<std::string> signature_pqc;
  std::string signing_bytes;  // canonical form without the signature members
};

// parse_reply_envelope: rules 1, 3 (shape only) and 4, and the signing bytes.
// Failure: the refusal text.
Result<ReplyEnvelope, std::string> parse_reply_envelope(ByteSpan bytes);

// check_reply_envelope: every rule against `row`, the key read through
// `directory` (which takes the store lock itself: call it without holding it).
OutboundResult<void> check_reply_envelope(federation::FederationDirectory& directory, const OutboundRow& row,
                                          ByteSpan bytes);

}  // namespace orvim::persist::queue
