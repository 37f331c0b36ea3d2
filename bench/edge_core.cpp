// The edge's road of one message from A to B, each edge over its own SQLite
// store: sign + send + verify (against B's directory, strict hybrid policy,
// replay map) + dispatch to a handler. Over the in-process loopback
// transport and over two mesh nodes on TCP loopback (one encrypted link
// packet per envelope over one link), beside hybrid sign + hybrid verify alone of the
// same envelope. The loopback and mesh cases print, from the same run, their
// rate over that of sign + verify (`vs_crypto`) and the median and 99th
// percentile of one envelope's latency; the loopback's ratio bounds the mesh
// cases', which add the network to the same edge work.
// The mesh transport case runs the whole transport on both sides (announce
// rooting first, then per envelope one resource and its proof over the link
// kept from the envelope before, and B's listen loop and inbound pump).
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
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.hpp"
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

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path p = fs::temp_directory_path() / ("orvim-bench-edge-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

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
  void sample(benchmark::State& state, std::chrono::steady_clock::duration d) {
    const double us = std::chrono::duration<double, std::micro>(d).count();
    latency_us_.push_back(us);
    round_us_ += us;
    if (++round_n_ < kRoundEnvelopes) return;
    state.PauseTiming();
    const double road = round_n_ / (round_us_ * 1e-6);
    round_ratios_.push_back(road / crypto_per_second(round_us_ * 1e-6));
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
    std::sort(round_ratios_.begin(), round_ratios_.end());
    state.counters["vs_crypto"] = round_ratios_[round_ratios_.size() / 2];
  }

 private:
  static constexpr int kRoundEnvelopes = 64;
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
  double round_us_ = 0;
  int round_n_ = 0;
};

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
    std::lock_guard lock(mu);
    ++handled;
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
  RoadFigures figures(k);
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
