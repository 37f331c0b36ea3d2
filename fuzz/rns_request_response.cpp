// Request and response payloads on hostile input, through a real link: the
// input is sealed with the link key and delivered as a request to the
// responder and as a response to the initiator (which has one request
// pending). Nothing may crash; a request that reaches a handler carries
// exactly the data value's raw bytes.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/node/loopback.hpp"

using namespace orvim;
using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LoopbackPair pair(2);
  auto id = pair.establish();
  if (!id) std::abort();
  pair.b->register_request_handler("/fuzz", RequestPolicy::allow_all(), pair.server);
  auto sent = pair.a->send_link_request(*id, "/fuzz", std::nullopt, 1000);
  if (!sent) std::abort();
  pair.take(true, std::move(sent->second));
  pair.pump();
  pair.clear_events();
  const Link* l = pair.b->find_link(*id);
  std::uint8_t iv[16] = {};
  auto token = token_encrypt_vec(l->derived_key->view(), iv, ByteSpan(data, size));
  if (!token) std::abort();
  for (std::uint8_t ctx : {PacketContext::Request, PacketContext::Response}) {
    Bytes pkt{0x2C, 0};
    pkt.insert(pkt.end(), id->bytes.begin(), id->bytes.end());
    pkt.push_back(ctx);
    pkt.insert(pkt.end(), token->begin(), token->end());
    pair.take(false, pair.b->handle_packet(1, pkt));
    pair.take(true, pair.a->handle_packet(1, pkt));
  }
  for (const auto& e : pair.b_events) {
    if (const auto* r = std::get_if<node_event::RequestReceived>(&e)) {
      if (r->data.size() >= size) std::abort();
    }
  }
  pair.tick(5000);
  return 0;
}
