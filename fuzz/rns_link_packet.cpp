// Link packet handling on hostile input. Two nodes share an established
// link; the first input byte picks a packet type and context, the rest is
// the body. With the top bit of the first byte set the body is sealed with
// the link key first, so the fuzzer reaches the parsers behind decryption
// (identify, close, RTT, resource advertisements, hashmap updates, cancels).
// The node must never crash, and a link that is still active on both ends
// stays usable: a data packet sent afterwards still arrives.
//
// One pair of nodes serves every input. Building two nodes and running a
// handshake per input took nearly all the time (about 420 inputs/s); reusing
// them lets the fuzzer spend its time behind the seal. Each input still
// starts on a link in its just-established form: before an input the
// harness checks both ends (Active, the MTU, keepalive and RTT they were
// established with, no channel, transfer, pending advertisement, remote
// identity, cached proof or pending request, and no other link on either
// node), and when the previous input left anything behind it tears every
// link down and establishes a new one. What does carry over is what a new
// link cannot reset: the manual clock, the nodes' seeded random streams and
// the transport tables (the duplicate filter among them). A crash that does
// not reproduce on its own input can be rerun with RNS_LINK_FUZZ_FRESH=1,
// which builds a new pair for every input as the first version of this
// target did.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/node/loopback.hpp"

using namespace orvim;
using namespace orvim::reticulum;

namespace {

const std::uint8_t kContexts[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                  0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// What an input may change on a link without the next input noticing, and
// what it must not: the values a link was established with.
struct Established {
  std::uint32_t mtu = 0;
  std::uint64_t keepalive_s = 0, stale_time_s = 0;
  std::optional<std::uint64_t> rtt_us;

  static Established of(const Link& l) { return {l.mtu, l.keepalive_s, l.stale_time_s, l.rtt_us}; }
  bool matches(const Link& l) const {
    return l.state == LinkState::Active && l.mtu == mtu && l.keepalive_s == keepalive_s &&
           l.stale_time_s == stale_time_s && l.rtt_us == rtt_us && !l.channel && !l.incoming_resource &&
           !l.outgoing_resource && !l.pending_advertisement && !l.remote_identity && l.cached_proofs.empty();
  }
};

class Harness {
 public:
  Harness() { establish(); }

  LoopbackPair& pair() { return *pair_; }
  const LinkId& id() const { return id_; }

  // Brings the pair back to one link in its just-established form.
  void reset_link() {
    if (clean()) return;
    for (bool from_a : {true, false}) {
      ProtocolNode& n = from_a ? *pair_->a : *pair_->b;
      std::vector<LinkId> ids;
      for (const auto& [id, link] : n.links()) ids.push_back(id);
      for (const auto& id : ids) pair_->take(from_a, n.teardown_link(id));
    }
    pair_->pump(10'000);
    // A link that teardown could not remove (an alias left behind) is not
    // worth chasing: start over with a new pair.
    if (!pair_->a->links().empty() || !pair_->b->links().empty()) pair_.reset();
    establish();
  }

 private:
  bool clean() const {
    const ProtocolNode& a = *pair_->a;
    const ProtocolNode& b = *pair_->b;
    if (a.links().size() != 1 || b.links().size() != 1) return false;
    if (!a.pending_requests().empty() || !b.pending_requests().empty()) return false;
    const Link* la = a.find_link(id_);
    const Link* lb = b.find_link(id_);
    return la && lb && a_.matches(*la) && b_.matches(*lb);
  }

  void establish() {
    if (!pair_) pair_ = std::make_unique<LoopbackPair>(1);
    auto id = pair_->establish();
    if (!id) std::abort();
    id_ = *id;
    pair_->clear_events();
    a_ = Established::of(*pair_->a->find_link(id_));
    b_ = Established::of(*pair_->b->find_link(id_));
  }

  std::unique_ptr<LoopbackPair> pair_;
  LinkId id_;
  Established a_, b_;
};

bool fresh_pair_per_input() {
  const char* v = std::getenv("RNS_LINK_FUZZ_FRESH");
  return v && *v && *v != '0';
}

}  // namespace

// libFuzzer treats an input that leaves more allocations than it frees as a
// possible leak: it runs the input a second time and then scans the whole
// heap. With nodes that live across inputs nearly every input does (the
// duplicate filter alone keeps a hash of each packet), so the target would
// run each input twice on changed state and spend its time scanning. Per-
// input leak checks are therefore off for the shared pair (unless asked for
// on the command line); leaks in the node code are still caught by the
// sanitizer unit tests and by the fresh-pair mode, which keeps them on.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (fresh_pair_per_input()) return 0;
  for (int i = 1; i < *argc; ++i)
    if (std::string_view((*argv)[i]).starts_with("-detect_leaks=")) return 0;
  static std::vector<char*> args;
  static char no_leak_checks[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, no_leak_checks);
  args.push_back(nullptr);
  *argv = args.data();
  *argc += 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const bool fresh = fresh_pair_per_input();
  static Harness* shared = fresh ? nullptr : new Harness();  // lives for the process
  std::unique_ptr<Harness> own = fresh ? std::make_unique<Harness>() : nullptr;
  Harness& h = fresh ? *own : *shared;
  h.reset_link();
  LoopbackPair& pair = h.pair();
  const LinkId id = h.id();
  pair.clear_events();

  pair.b->set_resource_strategy(id, data[1] & 0x03);
  const std::uint8_t sel = data[0];
  const bool proof = sel & 0x40;
  const bool seal = sel & 0x80;
  const std::uint8_t ctx = kContexts[(sel & 0x3F) % sizeof(kContexts)];
  ByteSpan body(data + 2, size - 2);
  Bytes sealed;
  if (seal) {
    const Link* l = pair.b->find_link(id);
    std::uint8_t iv[16] = {};
    auto t = token_encrypt_vec(l->derived_key->view(), iv, body);
    if (!t) std::abort();
    sealed = std::move(*t);
    body = sealed;
  }
  Bytes pkt{static_cast<std::uint8_t>((proof ? 0x0F : 0x0C) | (ctx ? 0x20 : 0)), 0};
  pkt.insert(pkt.end(), id.bytes.begin(), id.bytes.end());
  pkt.push_back(ctx);
  pkt.insert(pkt.end(), body.begin(), body.end());
  // Into both ends: the responder and the initiator take different paths.
  pair.take(false, pair.b->handle_packet(1, pkt));
  pair.take(true, pair.a->handle_packet(1, pkt));
  pair.pump(10'000);
  // Raw bytes too, as any frame an interface could deliver.
  pair.take(false, pair.b->handle_packet(1, ByteSpan(data, size)));
  pair.pump(10'000);
  const Link* la = pair.a->find_link(id);
  const Link* lb = pair.b->find_link(id);
  if (la && lb && la->state == LinkState::Active && lb->state == LinkState::Active) {
    pair.clear_events();
    const Bytes probe = {'o', 'k'};
    auto sent = pair.a->send_link_data(id, probe);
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
