// The host runtime on real sockets: resource throughput between two nodes
// over TCP loopback (beside a bare TCP connection moving the same bytes, and
// beside the floor: the hashing, cipher and transfer a resource cannot do
// without, on the same bytes),
// link packets per second through the driver, and the
// cost of accepting connections while many are open.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "floor_framing.hpp"
#include "floor_link.hpp"
#include "loopback_tcp.hpp"
#include "orvim-crypto/hash.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-std/driver/node.hpp"

using namespace orvim;
using namespace orvim::reticulum;
using namespace orvim::reticulum::std_;
using namespace std::chrono_literals;

namespace {

// Two nodes joined by TCP loopback with an established link a -> b.
struct Pair {
  std::filesystem::path dir;
  std::unique_ptr<ReticulumNode> a, b;
  LinkId link;
  bool ok = false;

  Pair() {
    char tmpl[] = "/tmp/rns-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    InterfaceConfig srv;
    srv.type = "TCPServerInterface";
    srv.listen_ip = "127.0.0.1";
    srv.listen_port = 0;
    ReticulumNodeBuilder bb;
    bb.storage_path = dir / "b";
    bb.config = Config{};
    bb.enable_transport = false;
    // The benchmark sends a whole batch before it reads any event: room for
    // the batch, so the data class does not shed what it measures.
    bb.data_channel_capacity = 1024;
    bb.interfaces = {srv};
    auto nb = bb.build();
    if (!nb || !(*nb)->start()) return;
    b = std::move(*nb);
    InterfaceConfig cl;
    cl.type = "TCPClientInterface";
    cl.target_host = "127.0.0.1";
    cl.target_port = *b->tcp_server_port();
    ReticulumNodeBuilder ba = bb;
    ba.storage_path = dir / "a";
    ba.interfaces = {cl};
    auto na = ba.build();
    if (!na || !(*na)->start()) return;
    a = std::move(*na);
    auto id = Identity::from_private_key_bytes(b->identity().private_key_bytes()->view());
    auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "bench", {"srv"});
    d->set_accepts_links(true);
    DestinationHash h = d->hash();
    b->with_node([&](ProtocolNode& p) { p.register_destination(std::move(*d)); });
    bool path = false;
    for (int i = 0; i < 20 && !path; ++i) {
      b->with_node([&](ProtocolNode& p) {
        if (auto o = p.announce_destination(h)) b->submit(std::move(*o));
      });
      path = a->wait_event([](const NodeEvent& e) { return std::holds_alternative<node_event::AnnounceReceived>(e); }, 1s)
                 .has_value();
    }
    if (!path) return;
    a->with_node([&](ProtocolNode& p) {
      auto r = p.open_link(h, b->identity().ed25519_public());
      link = r.link_id;
      a->submit(std::move(r.output));
    });
    auto req = b->wait_event([](const NodeEvent& e) { return std::holds_alternative<node_event::LinkRequest>(e); }, 10s);
    if (!req) return;
    auto lid = std::get<node_event::LinkRequest>(*req).link_id;
    b->with_node([&](ProtocolNode& p) {
      if (auto acc = p.accept_link(lid)) b->submit(std::move(*acc));
      p.set_resource_strategy(lid, resource_strategy::AcceptAll);
    });
    ok = a->wait_event([](const NodeEvent& e) { return std::holds_alternative<node_event::LinkEstablished>(e); }, 10s)
             .has_value();
  }
  ~Pair() {
    a.reset();
    b.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sends `batch` link data packets a -> b and waits for b to report them;
// (sent, received).
std::pair<int, int> send_batch(Pair& p, Bytes& payload, int batch, std::int64_t packets) {
  int sent = 0;
  for (int i = 0; i < batch; ++i) {
    payload[0] = static_cast<std::uint8_t>(i);
    payload[1] = static_cast<std::uint8_t>(packets >> 8);
    payload[2] = static_cast<std::uint8_t>(packets);
    p.a->with_node([&](ProtocolNode& n) {
      if (auto r = n.send_link_data(p.link, payload)) {
        p.a->submit(std::move(r->second));
        ++sent;
      }
    });
  }
  int got = 0;
  while (got < sent) {
    auto e = p.b->wait_event(
        [](const NodeEvent& ev) { return std::holds_alternative<node_event::LinkDataReceived>(ev); }, 5s);
    if (!e) break;
    ++got;
  }
  return {sent, got};
}

// Wall seconds to move `size` bytes `reps` times over a plain TCP loopback
// connection (a writer thread, this thread reading): the floor the
// resource transfer is compared with, on the same cores. Negative when a
// socket call failed.
double raw_tcp_seconds(std::size_t size, std::int64_t reps) {
  const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (srv < 0 || ::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 1) != 0 ||
      ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (srv >= 0) ::close(srv);
    return -1;
  }
  const int cl = ::socket(AF_INET, SOCK_STREAM, 0);
  if (cl < 0 || ::connect(cl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (cl >= 0) ::close(cl);
    ::close(srv);
    return -1;
  }
  const int in = ::accept(srv, nullptr, nullptr);
  ::close(srv);
  if (in < 0) {
    ::close(cl);
    return -1;
  }
  const int one = 1;
  ::setsockopt(cl, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Bytes out(size, 0x5a);
  Bytes buf(256 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (std::int64_t r = 0; r < reps; ++r) {
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::send(cl, out.data() + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
  });
  std::uint64_t got = 0;
  const std::uint64_t want = static_cast<std::uint64_t>(reps) * size;
  while (got < want) {
    const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  writer.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(cl);
  ::close(in);
  return got == want ? s : -1;
}


using bench::LoopbackPair;

// The work the protocol fixes for a resource transfer of `data`, done
// directly on two raw TCP loopback sockets, one thread at each end (this
// thread is the sender, a thread kept for the run the receiver):
//   sender: one SHA-256 pass over the data yielding the data hash, the
//     resource hash (data, random hash) and the expected proof (data,
//     resource hash); the token (AES-256-CBC with PKCS#7 of the 4-byte
//     random prefix and the data, HMAC-SHA256 over IV and ciphertext); the
//     map hash of every part (SHA-256 of part, random hash); the
//     advertisement packed and sent as an encrypted link packet; each
//     request's packet hash and decryption, and the parts it names sent,
//     each in its own packet (19-byte link header, the part); the proof's
//     packet hash and its check against the expected one;
//   receiver: the advertisement's packet hash, decryption and reading; a
//     request for a window of parts (four, then what is left: the window a
//     transfer starts with) built and encrypted; every part's packet hash
//     (SHA-256 of the low flag nibble and the packet from the link id on)
//     and map hash; once all are in, the tag check and the decryption of
//     the parts where they lie, with one SHA-256 pass over the decrypted
//     data for the resource hash and the proof; the proof sent.
// Every packet is framed as the TCP interface frames (HDLC) and read in
// 64 KiB reads as the interface reads. Copies and bookkeeping are left out,
// so a real transfer can only come close to this from above. Every buffer
// and the receiver's thread are made once, before the first timed round: a
// fresh megabyte a round cost some 480 page faults, and a thread its stack,
// work no transfer does. IVs and the random hash come from a counter.
class ResourceFloor {
 public:
  ResourceFloor(LoopbackPair& tcp, std::size_t data_size, std::size_t part_size)
      : tcp_(tcp), part_size_(part_size), token_(token_length(kPrefix.size() + data_size)),
        parts_((token_.size() + part_size - 1) / part_size), map_hashes_(parts_),
        wire_(reticulum::hdlc_unescape_room(parts_ * bench::kLinkHeader + token_.size())), ends_(parts_),
        received_(parts_), plain_(token_.size() - 48),
        frame_(reticulum::hdlc_encode_room(bench::kLinkHeader + part_size)),
        b_frame_(reticulum::hdlc_encode_room(kSmall)), receiver_([this] { receive_rounds(); }) {}
  ~ResourceFloor() {
    ::shutdown(tcp_.out, SHUT_RDWR);
    receiver_.join();
  }
  ResourceFloor(const ResourceFloor&) = delete;
  ResourceFloor& operator=(const ResourceFloor&) = delete;

  // Wall seconds of one transfer of `data` (of the size given at
  // construction), or a negative value when a socket call failed or the
  // data did not come through intact.
  double seconds(ByteSpan data) {
    const auto t0 = std::chrono::steady_clock::now();
    ++counter_;
    const RandomHash4 random_hash{static_cast<std::uint8_t>(counter_), static_cast<std::uint8_t>(counter_ >> 8),
                                  static_cast<std::uint8_t>(counter_ >> 16), 0x5a};
    crypto::Sha256 over_data;
    over_data.update(data);
    const auto data_hash = over_data.finish_with({});
    const ByteSpan pieces[] = {kPrefix, data};
    auto n = token_encrypt_body(kKey, bench::counter_iv(counter_, 1), pieces, token_);
    if (!n || *n != token_.size()) return -1;
    token_seal(kKey, token_);
    const auto resource_hash = over_data.finish_with(random_hash);
    const auto expected_proof = over_data.finish_with(resource_hash);
    ResourceAdvertisement& adv = adv_;
    adv.transfer_size = token_.size();
    adv.data_size = data.size();
    adv.part_count = static_cast<std::uint32_t>(parts_);
    adv.hash = resource_hash;
    adv.random_hash = random_hash;
    adv.data_hash = data_hash;
    adv.flags = resource_flags::Encrypted;
    adv.hashmap.clear();
    for (std::size_t j = 0; j < parts_; ++j) {
      map_hashes_[j] = resource_map_hash(part(token_, j), random_hash);
      adv.hashmap.insert(adv.hashmap.end(), map_hashes_[j].begin(), map_hashes_[j].end());
    }
    if (!bench::send_encrypted(tcp_.out, frame_, a_sealed_, kKey, adv.pack(), bench::counter_iv(counter_, 2)))
      return -1;

    // Each request names the parts it wants by their map hashes, after a
    // flag byte and the resource hash.
    for (std::size_t sent = 0; sent < parts_;) {
      const ByteSpan req = bench::open_link_packet(kKey, a_in_.next(tcp_.out), a_plain_);
      if (req.size() < 33 || !std::equal(resource_hash.begin(), resource_hash.end(), req.begin() + 1)) return -1;
      for (ByteSpan wanted = req.subspan(33); wanted.size() >= kMapHashLen; wanted = wanted.subspan(kMapHashLen)) {
        if (sent == parts_ || !std::equal(wanted.begin(), wanted.begin() + kMapHashLen, map_hashes_[sent].begin()))
          return -1;
        if (!bench::send_link_packet(tcp_.out, frame_, PacketContext::Resource, part(token_, sent++))) return -1;
      }
    }
    const ByteSpan proof = a_in_.next(tcp_.out);
    if (proof.size() != bench::kLinkHeader + 64) return -1;
    benchmark::DoNotOptimize(reticulum::Packet::hash(proof));
    const bool proved = std::equal(expected_proof.begin(), expected_proof.end(), proof.begin() + bench::kLinkHeader + 32);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return proved ? s : -1;
  }

 private:
  static constexpr std::array<std::uint8_t, 4> kPrefix{0xde, 0xad, 0xbe, 0xef};
  static constexpr std::size_t kSmall = 4096;  // room for the advertisement, a request or the proof
  static constexpr std::size_t kWindow = 4;    // parts a transfer asks for at first
  static constexpr std::array<std::uint8_t, kTokenKeyLen> kKey = [] {
    std::array<std::uint8_t, kTokenKeyLen> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return k;
  }();

  ByteSpan part(ByteSpan token, std::size_t j) const {
    return token.subspan(j * part_size_, std::min(part_size_, token.size() - j * part_size_));
  }

  // The receiver: one transfer a round until the socket closes. A transfer
  // that does not come through intact ends the program: the floor's own
  // work went wrong.
  void receive_rounds() {
    for (std::uint64_t c = 1;; ++c) {
      const ByteSpan adv_packet = b_in_.next(tcp_.in);
      if (adv_packet.empty()) return;  // the run is over
      auto adv = ResourceAdvertisement::unpack(bench::open_link_packet(kKey, adv_packet, b_plain_));
      if (!adv || adv->part_count != parts_ || adv->hashmap.size() != parts_ * kMapHashLen) std::abort();
      std::size_t at = 0;
      for (std::size_t got = 0; got < parts_;) {
        const std::size_t window = std::min(kWindow, parts_ - got);
        b_req_.assign(1, 0);
        b_req_.insert(b_req_.end(), adv->hash.begin(), adv->hash.end());
        const ByteSpan wanted = ByteSpan(adv->hashmap).subspan(got * kMapHashLen, window * kMapHashLen);
        b_req_.insert(b_req_.end(), wanted.begin(), wanted.end());
        if (!bench::send_encrypted(tcp_.in, b_frame_, b_sealed_, kKey, b_req_, bench::counter_iv(c, 3 + got)))
          return;
        // The window's packets one after another from `at`, each ending
        // where ends_ says (counted from `at`).
        if (!b_in_.next_into(tcp_.in, std::span(wire_).subspan(at), std::span(ends_).subspan(got, window))) return;
        for (std::size_t j = got, from = 0; j < got + window; from = ends_[j++]) {
          const ByteSpan packet = ByteSpan(wire_).subspan(at + from, ends_[j] - from);
          if (packet.size() <= bench::kLinkHeader) std::abort();
          benchmark::DoNotOptimize(reticulum::Packet::hash(packet));
          received_[j] = packet.subspan(bench::kLinkHeader);
          const MapHash m = resource_map_hash(received_[j], adv->random_hash);
          if (!std::equal(m.begin(), m.end(), wanted.begin() + (j - got) * kMapHashLen)) std::abort();
        }
        at += ends_[got + window - 1];
        got += window;
      }
      if (!token_pieces_authentic(kKey, received_)) std::abort();
      crypto::Sha256 over_plain;
      auto pn = token_pieces_decrypt(kKey, received_, kPrefix.size(), plain_,
                                     [&](ByteSpan run) { over_plain.update(run); });
      if (!pn || *pn != kPrefix.size() + adv->data_size) std::abort();
      if (over_plain.finish_with(adv->random_hash) != adv->hash) std::abort();
      const auto proof = over_plain.finish_with(adv->hash);
      if (!bench::send_link_packet(tcp_.in, b_frame_, PacketContext::ResourcePrf, adv->hash, proof)) return;
    }
  }

  LoopbackPair& tcp_;
  std::size_t part_size_;
  Bytes token_;
  std::size_t parts_;
  std::vector<MapHash> map_hashes_;
  Bytes wire_;
  std::vector<std::size_t> ends_;
  std::vector<ByteSpan> received_;
  Bytes plain_;
  Bytes frame_;  // the sender's
  Bytes a_sealed_ = Bytes(kSmall), a_plain_ = Bytes(kSmall);
  bench::LinkReader a_in_{kSmall};
  std::uint64_t counter_ = 0;
  ResourceAdvertisement adv_;  // its hashmap's room kept
  // The receiver's.
  Bytes b_frame_, b_sealed_ = Bytes(kSmall), b_plain_ = Bytes(kSmall);
  Bytes b_req_ = Bytes(kSmall);
  bench::LinkReader b_in_{kSmall};
  std::thread receiver_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void BM_TcpResourceThroughput(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ok) {
    state.SkipWithError("link setup failed");
    return;
  }
  Bytes data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  // The link's MTU, signalled from the TCP interface's: a part is MTU - 36 bytes.
  std::size_t mtu = 0;
  p.a->with_node([&](ProtocolNode& n) {
    if (const auto* l = n.find_link(p.link)) mtu = l->mtu;
  });
  if (mtu <= 36) {
    state.SkipWithError("no link MTU");
    return;
  }
  LoopbackPair floor_tcp;
  if (!floor_tcp.ok()) {
    state.SkipWithError("floor connection failed");
    return;
  }
  ResourceFloor floor(floor_tcp, data.size(), mtu - 36);
  // Each round moves the resource, then (untimed by the framework) does the
  // floor's work on the same bytes, so load on the machine falls on both
  // alike; the median of the per-round ratios shrugs off outlying rounds.
  std::vector<double> resource_s, floor_s, ratios;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    bool sent = false;
    p.a->with_node([&](ProtocolNode& n) {
      if (auto r = n.send_resource(p.link, data, std::nullopt, false)) {
        p.a->submit(std::move(r->second));
        sent = true;
      }
    });
    if (!sent) {
      state.SkipWithError("send_resource failed");
      return;
    }
    auto done = p.b->wait_event(
        [](const NodeEvent& e) {
          auto* c = std::get_if<node_event::ResourceCompleted>(&e);
          return c && !c->is_sender;
        },
        60s);
    if (!done) {
      state.SkipWithError("resource did not complete");
      return;
    }
    // Let the sender see the proof before the next transfer starts.
    p.a->wait_event([](const NodeEvent& e) { return std::holds_alternative<node_event::ResourceCompleted>(e); }, 10s);
    const double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    wall += round;
    cpu += process_cpu_seconds() - cpu0;
    state.PauseTiming();
    const double fl = floor.seconds(data);
    state.ResumeTiming();
    if (fl <= 0) {
      state.SkipWithError("floor run failed");
      return;
    }
    resource_s.push_back(round);
    floor_s.push_back(fl);
    ratios.push_back(fl / round);
  }
  // Both nodes run in this process: its CPU time (every thread) against the
  // wall time says how much of a transfer is spent waiting.
  state.counters["wall_vs_cpu"] = cpu > 0 ? wall / cpu : 0;
  state.counters["link_mtu"] = static_cast<double>(mtu);
  // Floor time over resource time: 1 would be a transfer that costs no more
  // than its hashes, its cipher and a bare TCP transfer of its parts.
  state.counters["resource_ms_median"] = median(resource_s) * 1e3;
  state.counters["floor_ms_median"] = median(floor_s) * 1e3;
  state.counters["vs_floor"] = median(ratios);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // The same bytes as often over a bare TCP connection, in the same run.
  const double raw = raw_tcp_seconds(data.size(), static_cast<std::int64_t>(state.iterations()));
  if (raw > 0 && wall > 0) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    state.counters["resource_MB_per_s"] = bytes / wall / 1e6;
    state.counters["raw_tcp_MB_per_s"] = bytes / raw / 1e6;
    state.counters["resource_vs_raw_tcp"] = raw / wall;
  }
}
BENCHMARK(BM_TcpResourceThroughput)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriverLinkPackets(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ok) {
    state.SkipWithError("link setup failed");
    return;
  }
  const int batch = 200;
  Bytes payload(200, 0x5a);
  std::int64_t packets = 0;
  for (auto _ : state) packets += send_batch(p, payload, batch, packets).second;
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriverLinkPackets)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens `n` idle connections to a node with one registered destination and
// waits until the node holds them all. The time per connection must not
// grow with `n`.
void BM_AcceptConnections(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  char tmpl[] = "/tmp/rns-bench-accept-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  InterfaceConfig srv;
  srv.type = "TCPServerInterface";
  srv.listen_ip = "127.0.0.1";
  srv.listen_port = 0;
  srv.max_connections = n + 1;
  ReticulumNodeBuilder b;
  b.storage_path = dir;
  b.config = Config{};
  b.enable_transport = false;
  b.interfaces = {srv};
  auto node = b.build();
  if (!node || !(*node)->start()) {
    state.SkipWithError("node start failed");
    return;
  }
  auto id = Identity::from_private_key_bytes((*node)->identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "bench", {"accept"});
  (*node)->with_node([&](ProtocolNode& pn) { pn.register_destination(std::move(*d)); });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*(*node)->tcp_server_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto wait_count = [&](std::size_t want) {
    while ((*node)->interfaces().size() != want) std::this_thread::sleep_for(1ms);
  };
  for (auto _ : state) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
      else if (fd >= 0) ::close(fd);
    }
    wait_count(fds.size());
    state.PauseTiming();
    for (int fd : fds) ::close(fd);
    wait_count(0);
    state.ResumeTiming();
  }
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  (*node)->shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_AcceptConnections)->Arg(250)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Raw TCP over loopback: one writer sends `count` 300-byte messages (one
// write each, no delay), one reader takes them; messages per second.
double raw_tcp_messages_per_s(int count) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  const int cs = ::socket(AF_INET, SOCK_STREAM, 0);
  if (cs < 0 || ::connect(cs, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  const int as = ::accept(ls, nullptr, nullptr);
  int one = 1;
  ::setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    std::size_t want = static_cast<std::size_t>(count) * 300, got = 0;
    while (got < want) {
      const ssize_t n = ::read(as, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  std::vector<std::uint8_t> msg(300, 0x5a);
  for (int i = 0; i < count; ++i)
    if (::write(cs, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) break;
  reader.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(cs);
  ::close(as);
  ::close(ls);
  return count / s;
}

// Link data a -> b through both drivers for 61 s of continuous load (b
// proves nothing, so a holds every receipt for its 30 s): the rate in the
// first second against the rate in the last, and against raw TCP.
void BM_DriverLinkPacketsMinute(benchmark::State& state) {
  Pair& p = pair();
  if (!p.ok) {
    state.SkipWithError("link setup failed");
    return;
  }
  using Clk = std::chrono::steady_clock;
  const int batch = 200;
  Bytes payload(200, 0x5a);
  for (auto _ : state) {
    const double raw = raw_tcp_messages_per_s(200'000);
    std::int64_t packets = 0;
    double first = 0, last = 0;
    const auto start = Clk::now();
    for (int sec = 0; sec < 61; ++sec) {
      const auto s0 = Clk::now();
      std::int64_t in_second = 0;
      while (Clk::now() - s0 < 1s) {
        const auto [sent, got] = send_batch(p, payload, batch, packets);
        if (got < sent) {
          state.SkipWithError("link packets were lost");
          return;
        }
        in_second += got;
        packets += got;
      }
      const double rate = static_cast<double>(in_second) / std::chrono::duration<double>(Clk::now() - s0).count();
      if (sec == 0) first = rate;
      if (sec == 60) last = rate;
    }
    benchmark::DoNotOptimize(start);
    std::size_t receipts = 0;
    p.a->with_node([&](ProtocolNode& n) { receipts = n.link_receipts().size(); });
    state.counters["raw_tcp_per_s"] = raw;
    state.counters["first_s_per_s"] = first;
    state.counters["minute_per_s"] = last;
    state.counters["minute_vs_first"] = last / first;
    state.counters["minute_vs_raw"] = last / raw;
    state.counters["receipts"] = static_cast<double>(receipts);
  }
}
BENCHMARK(BM_DriverLinkPacketsMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
