// The replication frame reader and what a coordinator does with what it
// reads. A frame that reads re-encodes to a frame that reads back to the
// same message, of exactly the predicted size; whatever the message, a
// responder's answer is well formed and every frame of it fits a transport.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "edge/replication/coordinator.hpp"
#include "edge/replication/protocol.hpp"

namespace {

using namespace orvim;
using namespace orvim::edge::replication;

class View final : public ReplicationReader, public ReplicationWriter {
 public:
  View() {
    for (std::uint8_t v = 0; v < 4; ++v) {
      Hash32 h{};
      h.fill(v);
      held_[h] = Bytes(5, v);
    }
  }
  std::vector<EnvelopeRef> refs(EnvelopeKind) override {
    std::vector<EnvelopeRef> out;
    for (const auto& [h, b] : held_) out.push_back({h, b[0]});
    return out;
  }
  std::optional<Bytes> envelope(EnvelopeKind, const Hash32& h) override {
    auto it = held_.find(h);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }
  bool holds(EnvelopeKind, const Hash32& h) override { return held_.contains(h); }
  std::vector<EnvelopeRef> refs_for(EnvelopeKind k, std::string_view) override { return refs(k); }
  std::optional<Bytes> envelope_for(EnvelopeKind k, const Hash32& h, std::string_view) override { return envelope(k, h); }
  bool apply(EnvelopeKind, orvim::ByteSpan bytes) override { return !bytes.empty() && bytes[0] == 1; }

 private:
  std::map<Hash32, Bytes> held_;
};

class NoTransport final : public orvim::edge::EdgeTransport {
 public:
  std::string_view id() const override { return "none"; }
  orvim::Result<orvim::edge::SendOutcome, orvim::edge::TransportError> send(std::string_view, orvim::ByteSpan) override {
    return orvim::edge::SendOutcome::delivered();
  }
  orvim::Result<void, orvim::edge::TransportError> listen(orvim::edge::InboundSink) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvim::ByteSpan input(data, size);
  auto m = decode_replication_frame(input);
  if (!m) {
    if (m.error().display().empty()) std::abort();
    return 0;
  }
  const Bytes again = encode_replication_frame(*m, frame_version(m->kind));
  if (again.size() != encoded_frame_size(*m)) std::abort();
  auto back = decode_replication_frame(again);
  if (!back || *back != *m) std::abort();

  static auto view = std::make_shared<View>();
  static auto transport = std::make_shared<NoTransport>();
  ReplicationCoordinator c("peer", m->kind, Role::Responder, transport, view, view);
  const StepOutcome out = c.answer(*m);
  for (const auto& reply : out.messages) {
    if (reply.kind != m->kind) std::abort();
    if (encoded_frame_size(reply) > kMaxFrameBytes) std::abort();
  }
  return 0;
}
