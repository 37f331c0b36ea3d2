// Announce parsing and validation on hostile packets, then the whole inbound
// road of a transport node for the same bytes (filters, announce processing,
// path and announce tables).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-core/transport/transport.hpp"

using namespace orvim::reticulum;

namespace {
class FixedRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n_ * 131);
  }

 private:
  std::uint8_t n_ = 0;
};

Transport& node() {
  static ManualClock clock(1'000'000);
  static FixedRandom rng;
  static Transport t([] {
    TransportConfig c;
    c.transport_enabled = true;
    c.announce_rate_target_ms = 1000;
    return c;
  }(), clock, std::make_unique<MemoryStorage>(10'000, 1'000), Identity::generate(rng));
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvim::ByteSpan in(data, size);
  if (auto p = packet_unpack(in)) {
    if (auto a = ReceivedAnnounce::parse(*p)) {
      (void)a->validate();
      (void)a->debug();
      (void)emission_time(a->random_hash);
    }
  }
  Transport& t = node();
  (void)t.handle_inbound(size % 3, in);
  t.actions.clear();
  t.events.clear();
  t.run_periodic_jobs();
  t.actions.clear();
  t.events.clear();
  return 0;
}
