// The edge's road of one message from A to B, each edge over its own SQLite
// store: sign + send + verify (against B's directory, strict hybrid policy,
// replay map) + dispatch to a handler. Over the in-process loopback
// transport and over two mesh nodes on TCP loopback (one encrypted link
// packet per envelope over one link), beside hybrid sign + hybrid verify alone of the
// same envelope. The loopback and mesh cases print, from the same run, their
// rate over that of sign + verify (`vs_crypto`) and the median and 99th
// percentile of one envelope's latency; the loopback's ratio bounds the mesh
// cases', which add the network to the same edge work.
// The bare-node case sends one unconfirmed link packet per envelope: a
// bound on the nodes alone, not the product's path, which sends every
// envelope as a proved resource. That path is the mesh transport case: the
// whole transport on both sides (announce rooting first, then per envelope
// one resource and its proof over the link kept from the envelope before,
// and B's listen loop and inbound pump). It also prints `times_floor`: its
// time over that of the envelope's floor (the work the protocol fixes, done
// directly on raw sockets) in rounds interleaved with its own; and, from
// further interleaved rounds of the floor's work handed between threads as
// the road hands it, what those hand-offs cost over the floor
// (`handoffs_times_floor`) and the road's time over theirs
// (`times_handoff_floor`).
// Over HTTPS on loopback (mutual TLS with each edge's federation key): one
// envelope at a time over a kept-alive HTTP/1.1 connection through the
// transport's client, and batches of 16 concurrent streams over one HTTP/2
// connection; both count an envelope once B's handler has it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "bench_files.hpp"
#include "bench_stats.hpp"
#include "floor_framing.hpp"
#include "floor_link.hpp"
#include "loopback_tcp.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-core/resource/bzip2.hpp"
#include "edge/core/edge.hpp"
#include "edge/core/memory_signer.hpp"
#include "edge/transport/loopback/loopback.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "orvim-keyring/mldsa65_signer.hpp"
#include "persist/engine/backend.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/verify/hybrid_verify.hpp"
#include "edge/tests/mesh_support.hpp"
#include "edge/tests/h2_client.hpp"
#include "edge/transport/https/https_transport.hpp"
#include "edge/transport/https/pem.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvim;
using namespace std::chrono_literals;

const std::string kText(200, 'x');  // a short chat message

struct Key {
  std::string key_id;
  Bytes seed;
  Bytes pq_seed;
  std::string ed_pub_b64, pq_pub_b64;
  std::shared_ptr<crypto::MlDsa65KeyPair> pq;

  Key(std::string id, std::uint8_t tag) : key_id(std::move(id)), seed(32, tag), pq_seed(32, tag ^ 0x5a) {
    ed_pub_b64 = base64_encode(*crypto::ed25519_public_key(seed));
    pq = std::make_shared<crypto::MlDsa65KeyPair>(std::move(*crypto::mldsa65_keypair_from_seed(pq_seed)));
    pq_pub_b64 = base64_encode(crypto::mldsa65_public_key_bytes(*pq));
  }
  std::shared_ptr<const edge::EdgeIdentity> identity() const {
    auto id = std::make_shared<edge::EdgeIdentity>();
    id->key_id = key_id;
    id->signer = *edge::MemoryEd25519Signer::from_seed(key_id, seed);
    id->pqc_signer = *keyring::MlDsa65SoftwareSigner::from_seed(key_id, pq_seed);
    return id;
  }
};

// A key registration signed by the steward over its content hash.
persist::federation::SignedKeyRecord registration(const Key& k, const Key& steward) {
  persist::federation::KeyRecord r;
  r.key_id = k.key_id;
  r.pubkey_ed25519_base64 = k.ed_pub_b64;
  r.pubkey_ml_dsa_65_base64 = k.pq_pub_b64;
  r.algorithm = "hybrid";
  r.identity_type = &k == &steward ? "steward" : "agent";
  r.identity_ref = "ref:" + k.key_id;
  r.valid_from = UtcTime{1'767'225'600, 0};
  r.registration_envelope = json::Value::object();
  r.registration_envelope.set("key_id", json::Value::string(k.key_id));
  r.registration_envelope.set("pubkey_ed25519_base64", json::Value::string(k.ed_pub_b64));
  r.registration_envelope.set("identity_type", json::Value::string(r.identity_type));
  const std::string jcs = *crypto::to_jcs_bytes(r.registration_envelope);
  const auto digest = crypto::sha256(as_bytes(jcs));
  r.original_content_hash = hex_encode(digest);
  const Bytes ed = *crypto::ed25519_sign(steward.seed, digest);
  Bytes both(digest.begin(), digest.end());
  both.insert(both.end(), ed.begin(), ed.end());
  r.scrub_signature_classical = base64_encode(ed);
  r.scrub_signature_pqc = base64_encode(crypto::mldsa65_sign(*steward.pq, both));
  r.scrub_key_id = steward.key_id;
  r.scrub_timestamp = r.valid_from;
  return persist::federation::SignedKeyRecord{std::move(r)};
}

struct Side {
  std::shared_ptr<persist::engine::SqliteBackend> backend;
  std::shared_ptr<persist::store::sqlite::directory::SqliteDirectory> dir;
  std::shared_ptr<persist::queue::EdgeOutboundQueue> queue;
};

using orvim::bench::bench_dir;

Side open_side(const std::string& name, const std::vector<const Key*>& keys, const Key& steward) {
  Side s;
  const fs::path file = bench_dir() / name;
  fs::remove(file);
  auto opened = persist::store::sqlite::open_sqlite_store(file.string(), false);
  if (!opened) std::abort();
  s.backend = std::make_shared<persist::engine::SqliteBackend>(std::move(opened->connection), false);
  s.dir = persist::store::sqlite::directory::SqliteDirectory::create(s.backend->connection());
  for (const Key* k : keys) {
    if (!s.dir->put_public_key(registration(*k, steward))) std::abort();
  }
  s.queue = *persist::queue::make_edge_outbound_queue(persist::engine::BackendKind::Sqlite, s.backend, s.dir);
  return s;
}

std::shared_ptr<edge::Edge> build_edge(const Side& side, const Key& self, std::shared_ptr<edge::EdgeTransport> t) {
  edge::EdgeConfig config;
  config.acknowledge_inline_text = false;  // measure the one-way road
  auto e = edge::Edge::build(edge::EdgeBuilder()
                                 .with_config(config)
                                 .with_directory(edge::make_directory_key_source(side.dir))
                                 .with_outbound_queue(side.queue)
                                 .with_local_signer(self.identity())
                                 .with_transport(std::move(t)));
  if (!e) std::abort();
  return *e;
}

struct Keys {
  Key steward{"steward-1", 1}, a{"edge-a", 2}, b{"edge-b", 3};
};

// Hybrid sign + hybrid verify of the envelope A sends to B, once.
void sign_and_verify(const Keys& k, const std::shared_ptr<const edge::EdgeIdentity>& id, edge::EdgeEnvelope& env) {
  if (!edge::sign_envelope(*id, env)) std::abort();
  const std::string canonical = *edge::envelope_signing_bytes(env);
  auto ok = persist::verify::verify_hybrid(as_bytes(canonical), env.signature, *env.signature_pqc, k.a.ed_pub_b64,
                                           k.a.pq_pub_b64, persist::verify::HybridPolicy::strict());
  if (!ok) std::abort();
}

// A new envelope (its own id and time) for each signature: ML-DSA-65 signs
// deterministically, so one envelope signed over and over repeats one count
// of rejection rounds, which alone can halve or double the rate from one run
// to the next; the road signs a new envelope every time.
edge::EdgeEnvelope fresh_envelope(const Keys& k) {
  return *edge::EdgeEnvelope::make_unsigned(edge::MessageType::InlineText, k.a.key_id, k.b.key_id,
                                            edge::InlineTextBody{kText});
}

void BM_HybridSignVerifyAlone(benchmark::State& state) {
  Keys k;
  auto id = k.a.identity();
  for (auto _ : state) {
    auto env = fresh_envelope(k);
    sign_and_verify(k, id, env);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridSignVerifyAlone)->Unit(benchmark::kMicrosecond);

// The envelope road's figures beside the crypto it cannot beat, measured in
// the same run: envelopes per second over the road divided by hybrid sign +
// verify per second of the same envelope (`vs_crypto`), and the median and
// 99th percentile of one envelope's latency.
class RoadFigures {
 public:
  // The road and the crypto alone take turns: after every round of
  // kRoundEnvelopes the loop pauses and times sign + verify for about as
  // long as the round took, and `vs_crypto` is the median of the rounds'
  // ratios. On a shared machine the speed of the core drifts by a third
  // within a run; rounds side by side in time see the same drift, where one
  // measure of the crypto before the loop and one after it do not.
  // `vs_crypto_whole` is the other way, kept beside it: the whole loop's
  // rate over the average of the crypto measured before and after it.
  // Sign + verify is timed by the wall clock less what the road's
  // background threads (the edges' checkpointers and sweepers, the mesh
  // nodes) ran meanwhile: they share the one core, and the work they leave
  // behind must not count against the crypto alone. What other processes,
  // interrupts and the hypervisor take from the core does count, as it
  // does against the road, which is timed by the wall clock: a core that
  // is busier than another lowers both sides alike, not the road alone.
  explicit RoadFigures(const Keys& k) : k_(k), crypto_before_(crypto_per_second(0.3)) {}
  // With a floor (one envelope of the road's floor per call), every round is
  // also followed by as many envelopes of the floor, and `times_floor`, the
  // median over rounds of the road's time over the floor's, is printed.
  void compare_with_floor(std::function<bool()> floor_one) { floor_one_ = std::move(floor_one); }
  // With the floor's work handed between threads as the road hands it, each
  // round is followed by as many of those too: `handoffs_times_floor` says
  // what the hand-offs alone cost, `times_handoff_floor` what the road adds
  // on top of them.
  void compare_with_handoff_floor(std::function<bool()> one) { handoff_one_ = std::move(one); }
  void sample(benchmark::State& state, std::chrono::steady_clock::duration d) {
    const double us = std::chrono::duration<double, std::micro>(d).count();
    latency_us_.push_back(us);
    round_us_ += us;
    if (++round_n_ < kRoundEnvelopes) return;
    state.PauseTiming();
    const double road = round_n_ / (round_us_ * 1e-6);
    round_ratios_.push_back(road / crypto_per_second(round_us_ * 1e-6));
    if (floor_one_) {
      const double floor_us = round_time_us(floor_one_);
      floor_ratios_.push_back(round_us_ / floor_us);
      if (handoff_one_) {
        const double handoff_us = round_time_us(handoff_one_);
        handoff_ratios_.push_back(round_us_ / handoff_us);
        handoffs_over_floor_.push_back(handoff_us / floor_us);
      }
    }
    round_us_ = 0;
    round_n_ = 0;
    state.ResumeTiming();
  }
  void report(benchmark::State& state) {
    if (latency_us_.empty()) return;
    // The envelopes' own times: the loop's wall time also holds the paused
    // crypto rounds.
    const double road_us = std::accumulate(latency_us_.begin(), latency_us_.end(), 0.0);
    const double road = static_cast<double>(latency_us_.size()) / (road_us * 1e-6);
    std::sort(latency_us_.begin(), latency_us_.end());
    state.counters["median_latency_us"] = latency_us_[latency_us_.size() / 2];
    state.counters["p99_latency_us"] = latency_us_[std::min(latency_us_.size() - 1, latency_us_.size() * 99 / 100)];
    const double crypto = (crypto_before_ + crypto_per_second(0.3)) / 2;
    state.counters["crypto_per_s"] = crypto;
    state.counters["vs_crypto_whole"] = road / crypto;
    if (round_ratios_.empty()) {
      state.counters["vs_crypto"] = road / crypto;
      return;
    }
    // A run's first round also pays for what the run sets up on first use
    // (over the mesh transport, the opening of the link the later envelopes
    // keep: that first envelope takes some 3.6 ms against 1.4 ms for the
    // others), which the crypto and the floors, connected and keyed before
    // their first round, do not. Its ratio reads some 5 % over the later
    // rounds', and as one of the four rounds a short run has it moves the
    // median. So the per-round medians leave it out when there are others;
    // its envelopes still count in the latencies and the whole-loop rate.
    for (auto* ratios : {&round_ratios_, &floor_ratios_, &handoff_ratios_, &handoffs_over_floor_}) {
      if (ratios->size() > 1) ratios->erase(ratios->begin());
    }
    std::sort(round_ratios_.begin(), round_ratios_.end());
    state.counters["vs_crypto"] = round_ratios_[round_ratios_.size() / 2];
    if (!floor_ratios_.empty()) state.counters["times_floor"] = bench::median_of(floor_ratios_);
    if (!handoff_ratios_.empty()) {
      state.counters["times_handoff_floor"] = bench::median_of(handoff_ratios_);
      state.counters["handoffs_times_floor"] = bench::median_of(handoffs_over_floor_);
    }
  }

 private:
  static constexpr int kRoundEnvelopes = 64;
  // Wall µs of as many envelopes of `one` as the round had.
  double round_time_us(const std::function<bool()>& one) const {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < round_n_; ++i) {
      if (!one()) std::abort();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  static double clock_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  // Sign + verify per second over at least `seconds` of this thread's CPU
  // time (and at least one), by the wall clock less the CPU time of the
  // process's other threads. Unpinned, those run beside this thread rather
  // than in turns with it, and the thread's own CPU time is the floor.
  double crypto_per_second(double seconds) const {
    auto id = k_.a.identity();
    const double w0 = clock_seconds(CLOCK_MONOTONIC);
    const double p0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::uint64_t n = 0;
    double own = 0;
    do {
      auto env = fresh_envelope(k_);
      sign_and_verify(k_, id, env);
      ++n;
      own = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    } while (own < seconds);
    const double others = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - p0 - own;
    const double wall = clock_seconds(CLOCK_MONOTONIC) - w0;
    return static_cast<double>(n) / std::max(own, wall - std::max(others, 0.0));
  }
  const Keys& k_;
  double crypto_before_;
  std::vector<double> latency_us_;
  std::vector<double> round_ratios_;
  std::vector<double> floor_ratios_;
  std::function<bool()> handoff_one_;
  std::vector<double> handoff_ratios_, handoffs_over_floor_;
  std::function<bool()> floor_one_;
  double round_us_ = 0;
  int round_n_ = 0;
};

// The floor of one envelope A -> B over a Reticulum link: the work the
// protocol fixes for it, done directly on two raw TCP loopback sockets, one
// thread at each end (this thread is A, a thread kept for the run is B):
//   A: the envelope built, hybrid-signed and written as its JSON text; the
//      resource over that text: data hash (over the text), bzip2 at level 9
//      into a buffer of the compressor's worst case, kept when strictly
//      shorter (the Compressed flag then set; the advertised data size stays
//      the text's), token (random prefix and the body sent, AES-256-CBC,
//      HMAC-SHA256), resource hash and expected proof (over the text) and
//      the one part's map hash; the advertisement packed and encrypted as a
//      link packet; on the request: its packet hash and decryption, then the
//      part sent; on the proof: its packet hash and the check against the
//      expected one.
//   B: on the advertisement: its packet hash, decryption and reading, and
//      the request built and encrypted; on the part: its packet hash, map
//      hash, tag check and decryption; a compressed body bzip2-decompressed,
//      then one SHA-256 pass over the text (beside the decryption when it
//      was not compressed) for the resource hash, which must match, and the
//      proof; then the text read back into an envelope, its canonical
//      signing bytes, hybrid verification and the replay check; then the
//      proof sent. The resource hash is what tells B that the text it got
//      is the text A signed, byte for byte.
// Four packets (advertisement, request, part, proof), each a 19-byte link
// header and its payload, framed as the TCP interface frames (HDLC). No
// buffer of the floor's own is allocated in the loop (bzip2's own working
// memory is, as in the resource), and B verifies before it proves, so A's
// wait for the proof covers the whole road. IVs and the random hash come
// from a counter: drawing them costs the real road more, so the floor stays
// below it.
// With `Threads::Handoffs` the same work is handed between threads as the
// road hands it: A's caller writes the advertisement and sleeps until both
// the proof and B's handling are in; a thread of A's reads the request,
// sends the part and wakes the caller at the proof; B's thread hands the
// decrypted text to a pump thread and sends the proof without waiting for
// it; the pump verifies and wakes the caller. Blocking reads, no event loop:
// what that costs over the floor is the hand-offs' own price on this host.
class EnvelopeFloor {
 public:
  enum class Threads { Direct, Handoffs };
  explicit EnvelopeFloor(const Keys& k, Threads threads = Threads::Direct)
      : k_(k), id_(k.a.identity()), handoffs_(threads == Threads::Handoffs) {
    for (std::size_t i = 0; i < link_key_.size(); ++i) link_key_[i] = static_cast<std::uint8_t>(i * 29 + 7);
    replay_.assign(kReplaySlots, 0);
    for (auto& t : pump_texts_) t.reserve(kBuffer);
    if (!tcp_.ok()) return;
    b_ = std::thread([this] { b_loop(); });
    if (handoffs_) {
      a_io_ = std::thread([this] { a_loop(); });
      pump_ = std::thread([this] { pump_loop(); });
    }
  }
  ~EnvelopeFloor() {
    if (tcp_.out >= 0) ::shutdown(tcp_.out, SHUT_RDWR);
    if (b_.joinable()) b_.join();
    if (a_io_.joinable()) a_io_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    pump_cv_.notify_one();
    if (pump_.joinable()) pump_.join();
  }
  EnvelopeFloor(const EnvelopeFloor&) = delete;
  EnvelopeFloor& operator=(const EnvelopeFloor&) = delete;
  bool ok() const { return tcp_.ok(); }

  // One envelope, A's side; false when anything failed.
  bool one() {
    auto env = fresh_envelope(k_);
    if (!edge::sign_envelope(*id_, env)) return false;
    const std::string text = env.to_json_text();
    const ByteSpan data = as_bytes(text);
    ++counter_;
    const auto random_hash = tag4(counter_);
    crypto::Sha256 over_data;
    over_data.update(data);
    const auto data_hash = over_data.finish_with({});
    // Compressed when bzip2 makes the text strictly shorter, as the
    // resource does whenever the sender asks (and the edge always asks).
    ByteSpan body = data;
    if (auto c = reticulum::bzip2_compress_into(data, a_packed_); c && *c < data.size())
      body = ByteSpan(a_packed_.data(), *c);
    const bool compressed = body.data() != data.data();
    const ByteSpan pieces[] = {ByteSpan(random_hash), body};
    auto n = reticulum::token_encrypt_body(link_key_, iv(counter_, 1), pieces, a_token_);
    if (!n) return false;
    const ByteSpan token(a_token_.data(), *n);
    reticulum::token_seal(link_key_, std::span<std::uint8_t>(a_token_.data(), *n));
    const auto resource_hash = over_data.finish_with(random_hash);
    const auto expected_proof = over_data.finish_with(resource_hash);
    const auto map_hash = reticulum::resource_map_hash(token, random_hash);

    reticulum::ResourceAdvertisement adv;
    adv.transfer_size = token.size();
    adv.data_size = data.size();
    adv.part_count = 1;
    adv.hash = resource_hash;
    adv.random_hash = random_hash;
    adv.data_hash = data_hash;
    adv.flags = reticulum::resource_flags::Encrypted | (compressed ? reticulum::resource_flags::Compressed : 0);
    adv.hashmap.assign(map_hash.begin(), map_hash.end());
    if (handoffs_) {
      std::unique_lock lock(mu_);
      expected_ = Expected{resource_hash, expected_proof, token};
      const std::uint64_t want = ++sent_;
      lock.unlock();
      if (!send_encrypted(tcp_.out, a_frame_, a_sealed_, adv.pack(), iv(counter_, 2))) return false;
      lock.lock();
      return caller_cv_.wait_for(lock, 30s, [&] { return failed_ || (proved_ == want && handled_ == want); }) &&
             !failed_;
    }
    if (!send_encrypted(tcp_.out, a_frame_, a_sealed_, adv.pack(), iv(counter_, 2))) return false;

    // The request: the resource hash after the flag byte.
    auto req = read_frame(tcp_.out, a_in_);
    if (req.empty()) return false;
    auto plain = open_packet(req, a_plain_);
    if (plain.size() < 33 || !std::equal(resource_hash.begin(), resource_hash.end(), plain.begin() + 1)) return false;
    if (!send_plain(tcp_.out, a_frame_, token, {})) return false;

    auto proof = read_frame(tcp_.out, a_in_);
    if (proof.size() != kHeader + 64) return false;
    benchmark::DoNotOptimize(packet_hash(proof));
    return std::equal(expected_proof.begin(), expected_proof.end(), proof.begin() + kHeader + 32);
  }

 private:
  static constexpr std::size_t kHeader = 19;
  static constexpr std::size_t kRandomPrefix = 4;  // the resource's random bytes before the data
  static constexpr std::size_t kBuffer = 64 * 1024;
  static constexpr std::size_t kReplaySlots = 1 << 16;

  static reticulum::RandomHash4 tag4(std::uint64_t c) {
    return {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c >> 16), 0x5a};
  }
  static std::array<std::uint8_t, 16> iv(std::uint64_t c, std::uint8_t which) { return bench::counter_iv(c, which); }
  static reticulum::Hash32 packet_hash(ByteSpan packet) { return reticulum::Packet::hash(packet); }
  bool send_encrypted(int fd, Bytes& frame, Bytes& token, ByteSpan payload, const std::array<std::uint8_t, 16>& v) {
    return bench::send_encrypted(fd, frame, token, link_key_, payload, v);
  }
  static bool send_plain(int fd, Bytes& frame, ByteSpan a, ByteSpan b) {
    return bench::send_link_packet(fd, frame, 1, a, b);
  }
  using Reader = bench::LinkReader;
  static ByteSpan read_frame(int fd, Reader& r) { return r.next(fd); }
  ByteSpan open_packet(ByteSpan packet, Bytes& out) { return bench::open_link_packet(link_key_, packet, out); }
  // The replay check: (signer, nonce) seen before is refused. A fixed
  // open-addressed table of their hashes, emptied when half full.
  bool first_sight(const edge::EdgeEnvelope& env) {
    std::uint64_t h = std::hash<std::string_view>{}(env.signing_key_id);
    for (std::uint8_t b : env.nonce) h = (h ^ b) * 0x100000001b3ull;
    h |= 1;
    if (++replay_used_ > kReplaySlots / 2) {
      std::fill(replay_.begin(), replay_.end(), 0);
      replay_used_ = 1;
    }
    for (std::size_t i = h & (kReplaySlots - 1);; i = (i + 1) & (kReplaySlots - 1)) {
      if (replay_[i] == h) return false;
      if (replay_[i] == 0) {
        replay_[i] = h;
        return true;
      }
    }
  }

  void b_loop() {
    std::uint64_t c = 0;
    for (;;) {
      auto adv_packet = read_frame(tcp_.in, b_in_);
      if (adv_packet.empty()) return;  // the run is over
      auto adv = reticulum::ResourceAdvertisement::unpack(open_packet(adv_packet, b_plain_));
      if (!adv || adv->hashmap.size() != reticulum::kMapHashLen) std::abort();
      // The request: no flag, the resource hash, the one map hash.
      b_req_[0] = 0;
      std::copy(adv->hash.begin(), adv->hash.end(), b_req_.begin() + 1);
      std::copy(adv->hashmap.begin(), adv->hashmap.end(), b_req_.begin() + 33);
      if (!send_encrypted(tcp_.in, b_frame_, b_sealed_, b_req_, iv(++c, 3))) std::abort();

      auto part_packet = read_frame(tcp_.in, b_in_);
      if (part_packet.empty()) return;
      benchmark::DoNotOptimize(packet_hash(part_packet));
      const ByteSpan part = part_packet.subspan(kHeader);
      const auto map_hash = reticulum::resource_map_hash(part, adv->random_hash);
      if (!std::equal(map_hash.begin(), map_hash.end(), adv->hashmap.begin())) std::abort();
      const ByteSpan pieces[] = {part};
      if (!reticulum::token_pieces_authentic(link_key_, pieces)) std::abort();
      const bool compressed = adv->flags & reticulum::resource_flags::Compressed;
      crypto::Sha256 over_plain;
      auto n = reticulum::token_pieces_decrypt(link_key_, pieces, kRandomPrefix, b_text_, [&](ByteSpan run) {
        if (!compressed) over_plain.update(run);
      });
      if (!n || *n <= kRandomPrefix) std::abort();
      ByteSpan text = ByteSpan(b_text_).first(*n - kRandomPrefix);
      if (compressed) {
        auto d = reticulum::bzip2_decompress_into(text, b_unpacked_);
        if (!d) std::abort();
        text = ByteSpan(b_unpacked_).first(*d);
        over_plain.update(text);
      }
      if (text.size() != adv->data_size) std::abort();
      if (over_plain.finish_with(adv->random_hash) != adv->hash) std::abort();
      const auto proof = over_plain.finish_with(adv->hash);

      if (handoffs_) {
        {
          std::lock_guard lock(mu_);
          if (queued_ - taken_ == pump_texts_.size()) std::abort();  // one envelope at a time
          pump_texts_[queued_++ % pump_texts_.size()].assign(reinterpret_cast<const char*>(text.data()), text.size());
        }
        pump_cv_.notify_one();
      } else if (!verified_first_sight(text)) {
        std::abort();
      }
      if (!send_plain(tcp_.in, b_frame_, adv->hash, proof)) return;
    }
  }

  // The text read back into an envelope, its signing bytes, hybrid
  // verification and the replay check.
  bool verified_first_sight(ByteSpan text) {
    auto env = edge::EdgeEnvelope::from_json_text(text);
    if (!env) return false;
    const auto canonical = edge::envelope_signing_bytes(*env);
    if (!canonical || !env->signature_pqc) return false;
    return persist::verify::verify_hybrid(as_bytes(*canonical), env->signature, *env->signature_pqc, k_.a.ed_pub_b64,
                                          k_.a.pq_pub_b64, persist::verify::HybridPolicy::strict()) &&
           first_sight(*env);
  }

  // A's reads, on a thread of their own: the request answered with the
  // part, the proof checked and the caller woken.
  void a_loop() {
    for (;;) {
      auto req = read_frame(tcp_.out, a_in_);
      if (req.empty()) return;
      auto plain = open_packet(req, a_plain_);
      ByteSpan token;
      bool ok = false;
      {
        std::lock_guard lock(mu_);
        ok = plain.size() >= 33 &&
             std::equal(expected_.resource_hash.begin(), expected_.resource_hash.end(), plain.begin() + 1);
        token = expected_.token;
      }
      if (ok) {
        ok = send_plain(tcp_.out, a_frame_, token, {});
        auto proof = ok ? read_frame(tcp_.out, a_in_) : ByteSpan{};
        ok = proof.size() == kHeader + 64;
        if (ok) benchmark::DoNotOptimize(packet_hash(proof));
        std::lock_guard lock(mu_);
        ok = ok && std::equal(expected_.proof.begin(), expected_.proof.end(), proof.begin() + kHeader + 32);
        if (ok) ++proved_;
      }
      if (!ok) {
        std::lock_guard lock(mu_);
        failed_ = true;
      }
      caller_cv_.notify_one();
      if (!ok) return;
    }
  }

  // B's pump: verifies what B's thread handed over and wakes the caller.
  void pump_loop() {
    std::string text;
    text.reserve(kBuffer);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        pump_cv_.wait(lock, [&] { return stopping_ || queued_ != taken_; });
        if (stopping_) return;
        text.swap(pump_texts_[taken_++ % pump_texts_.size()]);
      }
      const bool ok = verified_first_sight(as_bytes(text));
      {
        std::lock_guard lock(mu_);
        if (ok) {
          ++handled_;
        } else {
          failed_ = true;
        }
      }
      caller_cv_.notify_one();
    }
  }

  const Keys& k_;
  std::shared_ptr<const edge::EdgeIdentity> id_;
  std::array<std::uint8_t, reticulum::kTokenKeyLen> link_key_{};
  bench::LoopbackPair tcp_;
  std::uint64_t counter_ = 0;
  Bytes a_token_ = Bytes(kBuffer), a_frame_ = Bytes(reticulum::hdlc_encode_room(kBuffer)), a_plain_ = Bytes(kBuffer);
  Bytes a_sealed_ = Bytes(kBuffer), b_sealed_ = Bytes(kBuffer);  // link packets' tokens
  Reader a_in_{kBuffer}, b_in_{kBuffer};
  Bytes b_frame_ = Bytes(reticulum::hdlc_encode_room(kBuffer)), b_plain_ = Bytes(kBuffer), b_text_ = Bytes(kBuffer);
  // bzip2's output: A's room for the compressor's worst case, B's for the
  // text (its size is the decompressor's cap).
  Bytes a_packed_ = Bytes(reticulum::bzip2_compress_bound(kBuffer)), b_unpacked_ = Bytes(kBuffer);
  std::array<std::uint8_t, 37> b_req_{};
  std::vector<std::uint64_t> replay_;
  std::size_t replay_used_ = 0;
  // The hand-offs: what A's thread checks against, the pump's texts (kept
  // with their room for the run) and the counts the caller waits on.
  struct Expected {
    reticulum::Hash32 resource_hash{}, proof{};
    ByteSpan token;
  };
  bool handoffs_;
  std::mutex mu_;
  std::condition_variable caller_cv_, pump_cv_;
  Expected expected_;
  std::array<std::string, 4> pump_texts_;
  std::uint64_t queued_ = 0, taken_ = 0, sent_ = 0, proved_ = 0, handled_ = 0;
  bool failed_ = false, stopping_ = false;
  std::thread b_, a_io_, pump_;
};

void BM_EnvelopeAtoBFloor(benchmark::State& state) {
  Keys k;
  EnvelopeFloor floor(k);
  if (!floor.ok()) {
    state.SkipWithError("no TCP loopback connection");
    return;
  }
  RoadFigures figures(k);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!floor.one()) std::abort();
    figures.sample(state, std::chrono::steady_clock::now() - t0);
  }
  figures.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeAtoBFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EnvelopeAtoBLoopback(benchmark::State& state) {
  Keys k;
  auto hub = std::make_shared<edge::transport::loopback::LoopbackHub>();
  Side sa = open_side("a-loop.db", {&k.steward, &k.a, &k.b}, k.steward);
  Side sb = open_side("b-loop.db", {&k.steward, &k.a, &k.b}, k.steward);
  auto a = build_edge(sa, k.a, std::make_shared<edge::transport::loopback::LoopbackTransport>(hub, k.a.key_id));
  auto b = build_edge(sb, k.b, std::make_shared<edge::transport::loopback::LoopbackTransport>(hub, k.b.key_id));
  // B's inbound channel is reached directly, so send and dispatch run on this thread.
  hub->attach(k.b.key_id, b->inbound_sink());
  benchmark::IterationCount handled = 0;
  b->register_handler(edge::MessageType::InlineText, [&](const edge::VerifiedEnvelope&) -> Result<void, std::string> {
    ++handled;
    return {};
  });
  // The edge's own road without a network: its `vs_crypto` is the most a
  // transport can reach over the same edge work.
  RoadFigures figures(k);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!edge::is_delivered(a->send(k.b.key_id, edge::InlineTextBody{kText}))) std::abort();
    auto item = b->inbound_sink()->try_take();
    if (!item || !b->dispatch_inbound(*item)) std::abort();
    figures.sample(state, std::chrono::steady_clock::now() - t0);
  }
  figures.report(state);
  if (handled != state.iterations()) std::abort();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeAtoBLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EnvelopeAtoBMeshTcp(benchmark::State& state) {
  Keys k;
  auto mesh = edge::testing::connect_mesh_pair(bench_dir() / "rns-a", bench_dir() / "rns-b");
  if (!mesh) {
    state.SkipWithError("no link over TCP loopback");
    return;
  }
  Side sa = open_side("a-mesh.db", {&k.steward, &k.a, &k.b}, k.steward);
  Side sb = open_side("b-mesh.db", {&k.steward, &k.a, &k.b}, k.steward);
  auto a = build_edge(sa, k.a, std::make_shared<edge::testing::LinkCarrier>(mesh->a.get(), mesh->link));
  auto b = build_edge(sb, k.b, std::make_shared<edge::transport::loopback::LoopbackTransport>(
                                   std::make_shared<edge::transport::loopback::LoopbackHub>(), k.b.key_id));
  b->register_handler(edge::MessageType::InlineText,
                      [](const edge::VerifiedEnvelope&) -> Result<void, std::string> { return {}; });
  RoadFigures figures(k);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!edge::is_delivered(a->send(k.b.key_id, edge::InlineTextBody{kText}))) std::abort();
    auto got = edge::testing::wait_for_envelope(*mesh->b, 30s);
    if (!got || !b->dispatch_inbound(edge::ListenerEvent{std::move(*got), std::nullopt, "mesh-link", utc_now()})) {
      std::abort();
    }
    figures.sample(state, std::chrono::steady_clock::now() - t0);
  }
  figures.report(state);
  state.SetItemsProcessed(state.iterations());
  mesh->a->shutdown();
  mesh->b->shutdown();
}
BENCHMARK(BM_EnvelopeAtoBMeshTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::shared_ptr<edge::transport::reticulum::ReticulumTransport> mesh_transport(const Side& side, const Key& self,
                                                                               const std::string& name,
                                                                               edge::transport::reticulum::InterfaceSpec spec) {
  namespace rt = edge::transport::reticulum;
  auto config = rt::ReticulumTransportConfig::make((bench_dir() / name / "transport.id").string(), self.key_id);
  config.interfaces = {std::move(spec)};
  config.announce_interval = 1s;
  rt::ReticulumTransportDeps deps;
  deps.rooting_source = edge::make_directory_rooting_source(side.dir);
  deps.federation_signer = self.identity();
  auto t = rt::ReticulumTransport::start(std::move(config), std::move(deps));
  return t ? *t : nullptr;
}

void BM_EnvelopeAtoBReticulumTransport(benchmark::State& state) {
  namespace rt = edge::transport::reticulum;
  Keys k;
  Side sa = open_side("a-rns.db", {&k.steward, &k.a, &k.b}, k.steward);
  Side sb = open_side("b-rns.db", {&k.steward, &k.a, &k.b}, k.steward);
  auto tb = mesh_transport(sb, k.b, "rns-tb", rt::spec::TcpServer{{"127.0.0.1", 0}});
  if (!tb || !tb->node().tcp_server_port()) {
    state.SkipWithError("mesh transport did not start");
    return;
  }
  auto ta = mesh_transport(sa, k.a, "rns-ta", rt::spec::TcpClient{{"127.0.0.1", *tb->node().tcp_server_port()}});
  if (!ta) {
    state.SkipWithError("mesh transport did not start");
    return;
  }
  auto a = build_edge(sa, k.a, ta);
  auto b = build_edge(sb, k.b, tb);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t handled = 0;
  b->register_handler(edge::MessageType::InlineText, [&](const edge::VerifiedEnvelope&) -> Result<void, std::string> {
    {
      std::lock_guard lock(mu);
      ++handled;
    }
    // Outside the lock: the sender woken under it would find it held and
    // sleep once more before it could go on.
    cv.notify_all();
    return {};
  });
  a->start();
  b->start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ta->announce_entry(k.b.key_id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (!ta->announce_entry(k.b.key_id)) {
    state.SkipWithError("B was not rooted over TCP loopback");
    return;
  }
  // The same envelope's floor, in rounds between the road's rounds.
  EnvelopeFloor floor(k);
  if (!floor.ok()) {
    state.SkipWithError("no TCP loopback connection for the floor");
    return;
  }
  EnvelopeFloor handoff_floor(k, EnvelopeFloor::Threads::Handoffs);
  if (!handoff_floor.ok()) {
    state.SkipWithError("no TCP loopback connection for the floor");
    return;
  }
  RoadFigures figures(k);
  figures.compare_with_floor([&] { return floor.one(); });
  figures.compare_with_handoff_floor([&] { return handoff_floor.one(); });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!edge::is_delivered(a->send(k.b.key_id, edge::InlineTextBody{kText}))) std::abort();
    ++sent;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 30s, [&] { return handled == sent; })) std::abort();
    figures.sample(state, std::chrono::steady_clock::now() - t0);
  }
  figures.report(state);
  state.SetItemsProcessed(state.iterations());
  ta->shutdown();
  tb->shutdown();
  a->stop();
  b->stop();
}
BENCHMARK(BM_EnvelopeAtoBReticulumTransport)->Unit(benchmark::kMicrosecond)->UseRealTime();

// B listening on HTTPS (mutual TLS against its directory) and A's identity
// as a client certificate; B's edge runs its listen loop and pump.
struct HttpsPair {
  Keys k;
  Side sa, sb;
  std::shared_ptr<edge::transport::https::HttpsTransport> tb;
  std::shared_ptr<edge::Edge> a, b;
  edge::transport::https::DevCertPair b_cert, a_identity;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> handled{0};

  explicit HttpsPair(const std::string& tag) {
    namespace h = edge::transport::https;
    sa = open_side("a-" + tag + ".db", {&k.steward, &k.a, &k.b}, k.steward);
    sb = open_side("b-" + tag + ".db", {&k.steward, &k.a, &k.b}, k.steward);
    const fs::path dir = bench_dir() / tag;
    fs::create_directories(dir);
    b_cert = *h::mint_dev_self_signed_pair(dir, k.b.key_id, "127.0.0.1");
    a_identity = *h::mint_self_signed_pair_for_key(dir, k.a.key_id, "localhost", k.a.seed);
    h::HttpServerConfig server;
    server.tls_cert_path = b_cert.cert_path;
    server.tls_key_path = b_cert.key_path;
    server.listen_addr = *h::parse_socket_address("127.0.0.1:0");
    server.directory = edge::make_directory_key_source(sb.dir);
    server.mtls_required = true;
    tb = *h::HttpsTransport::create(server, {}, {});
    b = build_edge(sb, k.b, tb);
    b->register_handler(edge::MessageType::InlineText, [this](const edge::VerifiedEnvelope&) -> Result<void, std::string> {
      ++handled;
      return {};
    });
    b->start();
    port = *tb->wait_listening(5s);
    h::HttpsClientConfig client;
    client.ca_pool = b_cert.cert_path;
    client.client_cert = a_identity.cert_path;
    client.client_key = a_identity.key_path;
    auto ta = *h::HttpsTransport::create({}, client, {{k.b.key_id, url()}});
    a = build_edge(sa, k.a, ta);
  }
  ~HttpsPair() { b->stop(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/edge/inbound"; }
  void wait_handled(std::uint64_t n) const {
    while (handled.load() < n) std::this_thread::yield();
  }
};

void BM_EnvelopeAtoBHttps1KeepAlive(benchmark::State& state) {
  HttpsPair p("https1");
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!edge::is_delivered(p.a->send(p.k.b.key_id, edge::InlineTextBody{kText}))) std::abort();
    p.wait_handled(++sent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeAtoBHttps1KeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EnvelopeAtoBHttps2Streams(benchmark::State& state) {
  constexpr int kBatch = 16;
  HttpsPair p("https2");
  edge::testing::H2Client client;
  if (!client.connect(p.port, p.b_cert.cert_path, p.a_identity.cert_path, p.a_identity.key_path)) {
    state.SkipWithError("HTTP/2 connection failed");
    return;
  }
  std::uint64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::string> bodies;
    for (int i = 0; i < kBatch; ++i) {
      auto env = p.a->build_signed(edge::MessageType::InlineText, p.k.b.key_id,
                                   edge::InlineTextBody{kText}.to_json_value());
      if (!env) std::abort();
      bodies.push_back(env->to_json_text());
    }
    auto statuses = client.post_all("/edge/inbound", bodies);
    for (int st : statuses) {
      if (st != 202) std::abort();
    }
    sent += kBatch;
    p.wait_handled(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EnvelopeAtoBHttps2Streams)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
