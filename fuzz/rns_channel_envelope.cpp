// Channel envelopes on hostile input: the input is cut into envelopes fed
// to one channel. An envelope that parses must pack back to its prefix;
// delivery never runs ahead of next_rx and the receive ring stays within
// its 512 slots.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/channel/channel.hpp"

using namespace orvim;
using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Channel ch(size % 3000);
  ByteReader in(ByteSpan(data, size));
  std::uint64_t now = 0;
  std::uint8_t len = 0;
  while (in.read_u8(len)) {
    ByteSpan env;
    if (!in.read_bytes(std::min<std::size_t>(len, in.remaining()), env)) break;
    auto e = unpack_envelope(env);
    if (e) {
      const Bytes packed = pack_envelope(e->msgtype, e->sequence, e->payload);
      if (packed.size() > env.size() || !std::equal(packed.begin(), packed.end(), env.begin())) std::abort();
    }
    const std::uint16_t before = ch.next_rx();
    Hash32 h{};
    h[0] = len;
    auto r = ch.receive(env, h);
    if (r && r->kind == ReceiveKind::Delivered && r->envelope->sequence != before) std::abort();
    for (const auto& s : ch.drain_ready()) (void)s;
    if (ch.rx_ring().size() > kRxRingLimit) std::abort();
    // Exercise the sender's side with the same bytes.
    now += len;
    (void)ch.send(static_cast<std::uint16_t>(len), env, now, 431);
    (void)ch.mark_delivered(static_cast<std::uint16_t>(len), now, len);
    (void)ch.check_timeouts(now, len);
  }
  return 0;
}
