// Fuzz target: the reader of content answers (ContentBody / ContentMiss
// bodies) that a peer sends back. Bytes are handed on only when they hash to
// the digest the answer names; anything else is refused, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edge/core/content.hpp"
#include "orvim-crypto/hash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (bool is_miss : {false, true}) {
    auto answer = orvim::edge::read_content_answer(is_miss, body);
    if (!answer) continue;
    const auto* reply = std::get_if<orvim::edge::ContentReply>(&answer->outcome);
    if (reply == nullptr) {
      if (is_miss) std::abort();  // a miss carries no bytes to refuse
      continue;
    }
    if (reply->kind == orvim::edge::ContentReply::Kind::Bytes && orvim::crypto::sha256(reply->bytes) != answer->sha256) {
      std::abort();
    }
    if (is_miss && reply->kind != orvim::edge::ContentReply::Kind::Miss) std::abort();
  }
  return 0;
}
