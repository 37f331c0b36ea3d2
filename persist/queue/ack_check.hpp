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
//      row's body digest, and when the body names an envelope
//      (`envelope_sha256`, 64 lowercase hex digits) it is the SHA-256 of the
//      row's envelope bytes: a receipt closes only the entry holding the
//      envelope it was made for;
//   4. `signature` is a string and `signature_pqc` a string (null or absent
//      counts as absent);
//   5. the hybrid signature verifies, under the strict policy (both halves
//      required), against the destination's key from the directory, over the
//      envelope's signing bytes (its canonical form without the two
//      signature members).
// Each refusal is InvalidArgument with a text naming the failed rule.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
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
  std::optional<std::string> envelope_sha256;  // body member, when present
};

// parse_reply_envelope: rules 1, 3 (shape only) and 4, and the signing bytes.
// Failure: the refusal text.
Result<ReplyEnvelope, std::string> parse_reply_envelope(ByteSpan bytes);

// check_reply_envelope: every rule against `row`, the key read through
// `directory` (which takes the store lock itself: call it without holding it).
OutboundResult<void> check_reply_envelope(federation::FederationDirectory& directory, const OutboundRow& row,
                                          ByteSpan bytes);

// check_reply_addressing: rules 2 and 3 of a parsed reply against `row`,
// with check_reply_envelope's refusal texts.
OutboundResult<void> check_reply_addressing(const OutboundRow& row, const ReplyEnvelope& reply);

// reply_signature_holds: rule 5 against a key already decoded: both halves
// present and verifying over the reply's signing bytes. False for any
// failure; check_reply_envelope words the refusal.
bool reply_signature_holds(const crypto::HybridVerifyingKey& key, const ReplyEnvelope& reply);

// decoded_directory_key: the verifying key of a directory row's two base64
// public keys, from the process-wide table of decoded keys
// (orvim-crypto/key_table.hpp): an acknowledgement otherwise pays for the
// ML-DSA-65 key expansion on every reply. The table is keyed by the key
// bytes themselves, so it only ever memoizes a pure function: a caller that
// reads the current texts from the directory row cannot get a key that the
// row no longer holds, and revocation stays the caller's check, made on
// every use. Null when either text does not decode to a valid key.
std::shared_ptr<const crypto::HybridVerifyingKey> decoded_directory_key(std::string_view ed25519_base64,
                                                                        std::string_view ml_dsa_65_base64);

// What a reply check needs of a row and of its destination's directory row,
// as a back end reads it in one statement: the row's addressing, the key
// texts as the directory row holds them now, and whether a revocation of the
// key is in effect.
struct ReplyTarget {
  OutboundRow row;     // queue_id, status, sender, destination, digest and envelope bytes only
  bool clean = false;  // false: the status, digest, key ids or a time column does not decode
  std::optional<std::string> ed25519_base64;
  std::optional<std::string> ml_dsa_65_base64;
  bool revoked = false;
};

// check_reply_target: every rule above for a target in hand, plus
// revocation: a key with a revocation in effect never closes a row ("ack
// envelope: signature refused: key {id} is revoked"). The signature is
// checked against the target's key texts, decoded once per process; whatever
// that check does not accept goes through check_reply_envelope and the
// directory, which words the refusal.
OutboundResult<void> check_reply_target(federation::FederationDirectory& directory, const ReplyTarget& target,
                                        ByteSpan bytes);

}  // namespace orvim::persist::queue
