// Link packet handling on hostile input. Two nodes share an established
// link; the first input byte picks a packet type and context, the rest is
// the body. With the top bit of the first byte set the body is sealed with
// the link key first, so the fuzzer reaches the parsers behind decryption
// (identify, close, RTT, resource advertisements, hashmap updates, cancels).
// The node must never crash, and a link that is still active on both ends
// stays usable: a data packet sent afterwards still arrives.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/node/loopback.hpp"

using namespace orvim;
using namespace orvim::reticulum;

namespace {

const std::uint8_t kContexts[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                  0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  LoopbackPair pair(1);
  auto id = pair.establish();
  if (!id) std::abort();
  pair.b->set_resource_strategy(*id, data[1] & 0x03);
  const std::uint8_t sel = data[0];
  const bool proof = sel & 0x40;
  const bool seal = sel & 0x80;
  const std::uint8_t ctx = kContexts[(sel & 0x3F) % sizeof(kContexts)];
  ByteSpan body(data + 2, size - 2);
  Bytes sealed;
  if (seal) {
    const Link* l = pair.b->find_link(*id);
    std::uint8_t iv[16] = {};
    auto t = token_encrypt_vec(l->derived_key->view(), iv, body);
    if (!t) std::abort();
    sealed = std::move(*t);
    body = sealed;
  }
  Bytes pkt{static_cast<std::uint8_t>((proof ? 0x0F : 0x0C) | (ctx ? 0x20 : 0)), 0};
  pkt.insert(pkt.end(), id->bytes.begin(), id->bytes.end());
  pkt.push_back(ctx);
  pkt.insert(pkt.end(), body.begin(), body.end());
  // Into both ends: the responder and the initiator take different paths.
  pair.take(false, pair.b->handle_packet(1, pkt));
  pair.take(true, pair.a->handle_packet(1, pkt));
  pair.pump(10'000);
  // Raw bytes too, as any frame an interface could deliver.
  pair.take(false, pair.b->handle_packet(1, ByteSpan(data, size)));
  pair.pump(10'000);
  const Link* la = pair.a->find_link(*id);
  const Link* lb = pair.b->find_link(*id);
  if (la && lb && la->state == LinkState::Active && lb->state == LinkState::Active) {
    pair.clear_events();
    const Bytes probe = {'o', 'k'};
    auto sent = pair.a->send_link_data(*id, probe);
    if (!sent) std::abort();
    pair.take(true, std::move(sent->second));
    pair.pump(10'000);
    bool arrived = false;
    for (const auto& e : pair.b_events)
      if (const auto* d = std::get_if<node_event::LinkDataReceived>(&e)) arrived |= d->data == probe;
    if (!arrived) std::abort();
  }
  pair.tick(1000);
  return 0;
}
