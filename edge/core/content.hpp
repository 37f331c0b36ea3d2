// Content requests between edges: asking one peer for the content with a
// given SHA-256, and answering such requests (and blob-chunk requests) from
// a content source.
//
// Answer bodies (JSON objects):
//   ContentBody  {"sha256": hex, "data": standard base64}                  the bytes
//   ContentBody  {"sha256": hex, "external_uri": text,
//                 "external_sha256_hex": text}                           a pointer
//   ContentMiss  {"sha256": hex, "reason": text}                           not held
//   BlobChunkBody / BlobChunkMiss: as in blob_swarm.hpp.
//
// Rules the requesting side keeps:
//   1. One waiter per digest; a newer request for the same digest closes the
//      older one ("fetch_content waiter closed before response arrived").
//   2. An answer completes the waiter only when it is signed by the peer the
//      request went to: another member cannot answer in its place.
//   3. Returned bytes count only when their SHA-256 is the digest asked for;
//      other bytes end the request with a content-integrity error at once.
//   4. The waiter is registered before the request leaves, so an answer that
//      overtakes the send is not lost; a failed send or a timeout removes it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "edge/core/error.hpp"

namespace orvim::edge {

struct ContentReply {
  enum class Kind : std::uint8_t { Bytes, Miss, External };
  Kind kind = Kind::Miss;
  orvim::Bytes bytes;               // Bytes
  std::string reason;               // Miss
  std::string external_uri;         // External
  std::string external_sha256_hex;  // External

  static ContentReply of_bytes(orvim::Bytes b) { return {Kind::Bytes, std::move(b), {}, {}, {}}; }
  static ContentReply miss(std::string reason) { return {Kind::Miss, {}, std::move(reason), {}, {}}; }
  static ContentReply external(std::string uri, std::string sha256_hex) {
    return {Kind::External, {}, {}, std::move(uri), std::move(sha256_hex)};
  }
};

// What a serving edge is asked: a digest, with the blob it belongs to for a
// blob-chunk request, and who asks (for the source's own policy).
struct ContentRequest {
  std::array<std::uint8_t, 32> sha256{};
  std::optional<std::array<std::uint8_t, 32>> blob_sha256;  // blob-chunk requests only
  std::string requester_key_id;
};
// Answers one request; called on the edge's answer thread, may block on storage.
using ContentSource = std::function<ContentReply(const ContentRequest&)>;

// One outstanding content request (guarded by `mu`).
struct ContentWaiter {
  std::string peer_key_id;  // the only signer whose answer counts
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ContentReply> reply;
  std::optional<EdgeError> failure;  // bytes that were not the content asked for
  bool closed = false;               // replaced by a newer request
};

// What one answer body says (ContentBody when `is_miss` is false, else
// ContentMiss): the digest it names, and the reply, or the content-integrity
// error for bytes that do not hash to that digest (rule 3). None when the
// body is not an object naming a 64-hex-digit "sha256". Which request it
// answers, and whether its signer may answer it, is the caller's to judge.
struct ContentAnswer {
  std::array<std::uint8_t, 32> sha256{};
  std::variant<ContentReply, EdgeError> outcome;
};
std::optional<ContentAnswer> read_content_answer(bool is_miss, std::string_view body);

// The timeout as the fetch error writes it: the largest fitting unit among
// s, ms, µs and ns with a decimal fraction where needed ("30s", "1.5s",
// "250ms", "0ns").
std::string compact_duration_ms(std::uint64_t ms);

}  // namespace orvim::edge
