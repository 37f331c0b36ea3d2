// Nodes over real TCP loopback sockets: a 100 KB resource between two
// nodes, a transport node relaying between two others, and interface access
// codes that match or do not.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "reticulum-core/destination/destination.hpp"
#include "base/codec.hpp"
#include "base/file.hpp"
#include "reticulum-core/resource/outgoing.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/interfaces/tcp.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/raw_peer.hpp"
#include "reticulum-std/storage/file_storage.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/rns-std-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

InterfaceConfig server_cfg(std::optional<std::string> pass = std::nullopt) {
  InterfaceConfig c;
  c.type = "TCPServerInterface";
  c.listen_ip = "127.0.0.1";
  c.listen_port = 0;
  c.passphrase = pass;
  return c;
}

InterfaceConfig client_cfg(std::uint16_t port) {
  InterfaceConfig c;
  c.type = "TCPClientInterface";
  c.target_host = "127.0.0.1";
  c.target_port = port;
  c.reconnect_interval_secs = 1;
  return c;
}

std::unique_ptr<ReticulumNode> make_node(const std::filesystem::path& dir, std::vector<InterfaceConfig> ifs,
                                         bool transport) {
  ReticulumNodeBuilder b;
  b.storage_path = dir;
  b.enable_transport = transport;
  b.config = Config{};
  b.interfaces = std::move(ifs);
  auto n = build_and_start(b);
  EXPECT_TRUE(n) << (n ? "" : n.error().message);
  return n ? std::move(*n) : nullptr;
}

// Registers an inbound destination accepting links on `n`; returns its hash.
DestinationHash serve(ReticulumNode& n, const char* app) {
  auto id = Identity::from_private_key_bytes(n.identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, app, {"srv"});
  d->set_accepts_links(true);
  DestinationHash h = d->hash();
  n.with_node([&](ProtocolNode& p) { p.register_destination(std::move(*d)); });
  return h;
}

void announce(ReticulumNode& n, const DestinationHash& h) {
  n.with_node([&](ProtocolNode& p) {
    auto out = p.announce_destination(h);
    ASSERT_TRUE(out);
    n.submit(std::move(*out));
  });
}

template <class E>
std::optional<E> wait_for(ReticulumNode& n, std::chrono::milliseconds wait,
                          std::function<bool(const E&)> pred = [](const E&) { return true; }) {
  auto e = n.wait_event(
      [&](const NodeEvent& ev) {
        auto* p = std::get_if<E>(&ev);
        return p && pred(*p);
      },
      wait);
  if (!e) return std::nullopt;
  return std::get<E>(*e);
}

// a learns the path to d (re-announcing until it arrives, bounded).
bool learn_path(ReticulumNode& server, ReticulumNode& a, const DestinationHash& d) {
  for (int i = 0; i < 20; ++i) {
    announce(server, d);
    if (wait_for<node_event::AnnounceReceived>(a, 1s, [&](const auto& e) {
          return e.announce.destination_hash == d;
        }))
      return true;
  }
  return false;
}

LinkId open_link(ReticulumNode& a, ReticulumNode& b, const DestinationHash& d) {
  LinkId id;
  a.with_node([&](ProtocolNode& p) {
    auto r = p.open_link(d, b.identity().ed25519_public());
    id = r.link_id;
    a.submit(std::move(r.output));
  });
  auto req = wait_for<node_event::LinkRequest>(b, 10s);
  EXPECT_TRUE(req);
  if (!req) return id;
  b.with_node([&](ProtocolNode& p) {
    auto acc = p.accept_link(req->link_id);
    ASSERT_TRUE(acc);
    b.submit(std::move(*acc));
    p.set_resource_strategy(req->link_id, resource_strategy::AcceptAll);
  });
  EXPECT_TRUE(wait_for<node_event::LinkEstablished>(a, 10s));
  return id;
}

// Peer addresses name interfaces and fill log lines: an IPv6 zone is the
// interface number, never its name, so the same peer reads the same on
// every host.
TEST(TcpEndpointText, AddressFormsAndZones) {
  auto v6 = [](const char* text, unsigned long scope) {
    auto a = asio::ip::make_address_v6(text);
    a.scope_id(scope);
    return asio::ip::address(a);
  };
  const struct {
    asio::ip::address addr;
    std::string text;
  } cases[] = {
      {asio::ip::make_address("192.0.2.7"), "192.0.2.7:51234"},
      {v6("2001:db8::1", 0), "[2001:db8::1]:51234"},
      {v6("fe80::1", 1), "[fe80::1%1]:51234"},
      {v6("fe80::1", 4), "[fe80::1%4]:51234"},
      {v6("::ffff:192.0.2.7", 0), "[::ffff:192.0.2.7]:51234"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_text(tcp::endpoint(c.addr, 51234)), c.text);
}

// A peer that resets its connection before the server gets to accept it
// still arrives as an interface named by its address, the one the accept
// itself reports: asked afterwards, the socket no longer knows its peer.
TEST(TcpServer, ConnectionResetBeforeAcceptIsNamedByItsPeer) {
  struct NamingSink : InterfaceSink {
    std::vector<std::pair<InterfaceId, std::string>> added;
    void frame_received(InterfaceId, Bytes) override {}
    void interface_gone(InterfaceId) override {}
    void interface_reconnected(InterfaceId) override {}
    void interface_added(std::shared_ptr<RunningInterface> i, std::optional<IfacConfig>) override {
      added.emplace_back(i->id(), i->info().name);
    }
  } sink;
  LogCapture cap;
  asio::io_context io;
  std::atomic<std::uint64_t> next_id{3};
  auto server = std::make_shared<TcpServer>(io, next_id, sink, 16, std::nullopt);
  ASSERT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  // The server's loop has not run yet: the connection waits in the listen
  // backlog while its peer resets it.
  RawPeer peer(server->local_endpoint().port(), "127.0.0.9");
  ASSERT_TRUE(peer.ok());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  peer.close();
  for (int i = 0; i < 100 && sink.added.empty(); ++i) io.run_for(10ms);
  server->stop();
  ASSERT_EQ(sink.added.size(), 1u);
  const std::string name = "tcp_server/127.0.0.9:" + std::to_string(ntohs(local.sin_port));
  EXPECT_EQ(sink.added[0], (std::pair<InterfaceId, std::string>{3, name}));
  EXPECT_TRUE(cap.has("reticulum_std::interfaces::tcp", "Accepted connection: " + name + " (iface:3)"));
}

TEST(TcpNodes, ResourcesOverLoopback) {
  TempDir ta, tb;
  auto b = make_node(tb.path, {server_cfg()}, false);
  ASSERT_TRUE(b);
  auto port = b->tcp_server_port();
  ASSERT_TRUE(port);
  auto a = make_node(ta.path, {client_cfg(*port)}, false);
  ASSERT_TRUE(a);
  auto d = serve(*b, "tcptest");
  ASSERT_TRUE(learn_path(*b, *a, d));
  LinkId link = open_link(*a, *b, d);

  Bytes data(100 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  a->with_node([&](ProtocolNode& p) {
    auto r = p.send_resource(link, data, std::nullopt, false);
    ASSERT_TRUE(r);
    a->submit(std::move(r->second));
  });
  auto done = wait_for<node_event::ResourceCompleted>(*b, 60s, [](const auto& e) { return !e.is_sender; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, data);
  EXPECT_TRUE(wait_for<node_event::ResourceCompleted>(*a, 10s, [](const auto& e) { return e.is_sender; }));

  // Several megabytes in parts of a quarter megabyte each: both nodes spread
  // the cipher and hash passes over their workers, the receiver opens the
  // parts as they arrive and hashes each beside its packet hash; the data,
  // the metadata and the sender's proof check come out as without them.
  Bytes big(3 * 1024 * 1024 + 12345);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 2246822519u) >> 11);
  const Bytes meta = to_bytes("big.bin");
  a->with_node([&](ProtocolNode& p) {
    auto r = p.send_resource(link, big, ByteSpan(meta), false);
    ASSERT_TRUE(r);
    a->submit(std::move(r->second));
  });
  auto got = wait_for<node_event::ResourceCompleted>(*b, 60s, [](const auto& e) { return !e.is_sender; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, big);
  EXPECT_EQ(got->metadata, std::optional<Bytes>(meta));
  EXPECT_TRUE(wait_for<node_event::ResourceCompleted>(*a, 10s, [](const auto& e) { return e.is_sender; }));
  auto ifs = b->interfaces();
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].name.rfind("tcp_server/127.0.0.1:", 0), 0u);
  EXPECT_GT(ifs[0].rx_bytes, data.size());
  // Shutdown flushes storage: a knows b's destination from now on.
  a->shutdown();
  auto kd = read_file(ta.path / "known_destinations");
  ASSERT_TRUE(kd);
  auto known = decode_known_destinations(*kd);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->contains(d.bytes));
}

// A node call's frames go out on the calling thread when nothing is queued
// before them; what the socket cannot take at once goes on from the I/O
// thread, ahead of what is queued behind it. Four threads send link packets
// of up to the link's MDU at once while the receiver is held (its node lock
// taken, so it reads nothing) until the sender's socket is full and frames
// wait: each packet arrives whole (its token checks), and each thread's
// packets in the order that thread sent them.
TEST(TcpNodes, LinkPacketsFromManyThreadsArriveWholeAndInOrder) {
  TempDir ta, tb;
  ReticulumNodeBuilder bb;
  bb.storage_path = tb.path;
  bb.config = Config{};
  bb.interfaces = {server_cfg()};
  bb.data_channel_capacity = 1024;
  auto built = build_and_start(bb);
  ASSERT_TRUE(built);
  auto b = std::move(*built);
  auto a = make_node(ta.path, {client_cfg(*b->tcp_server_port())}, false);
  ASSERT_TRUE(a);
  auto d = serve(*b, "tcpthreads");
  ASSERT_TRUE(learn_path(*b, *a, d));
  LinkId link = open_link(*a, *b, d);
  const auto mdu = a->link_mdu(link);
  ASSERT_TRUE(mdu);
  ASSERT_GT(*mdu, 200'000u);  // the TCP interface's MTU was signalled

  constexpr int kThreads = 4, kPerThread = 40;
  // Thread t, packet i: [t][i as 4 bytes][filler of (t * 131 + i * 7 + k) bytes].
  const auto packet = [&](int t, int i) {
    const std::size_t len = i % 2 == 0 ? static_cast<std::size_t>(*mdu) : 900 + static_cast<std::size_t>(i) * 37;
    Bytes p(len);
    p[0] = static_cast<std::uint8_t>(t);
    for (int k = 0; k < 4; ++k) p[1 + k] = static_cast<std::uint8_t>(i >> (8 * k));
    for (std::size_t k = 5; k < len; ++k) p[k] = static_cast<std::uint8_t>(t * 131 + i * 7 + static_cast<int>(k));
    return p;
  };
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes p = packet(t, i);
        auto sent = a->with_node([&](ProtocolNode& n) { return n.send_link_data(link, p); });
        if (!sent || !a->submit(std::move(sent->second))) ++refused;
      }
    });
  }
  bool backed_up = false;
  b->with_node([&](ProtocolNode&) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!backed_up && std::chrono::steady_clock::now() < until) {
      const auto ifs = a->interfaces();
      backed_up = !ifs.empty() && ifs[0].buffered_bytes > 2 * *mdu;
      if (!backed_up) std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(backed_up);
  std::vector<int> next(kThreads, 0);
  int got = 0, out_of_order = 0, damaged = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline) {
    auto e = wait_for<node_event::LinkDataReceived>(*b, 1s);
    if (!e) continue;
    ++got;
    const Bytes& p = e->data;
    if (p.size() < 5 || p[0] >= kThreads) {
      ++damaged;
      continue;
    }
    const int t = p[0];
    const int i = p[1] | (p[2] << 8) | (p[3] << 16) | (p[4] << 24);
    if (p != packet(t, i)) ++damaged;
    if (i != next[t]) ++out_of_order;
    next[t] = i + 1;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(got, kThreads * kPerThread);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(out_of_order, 0);
}

// A message envelope sent with auto_compress over TCP goes bzip2-compressed
// like over any other interface (a fast link is no reason to drop the
// sender's wish) and arrives as it was sent.
TEST(TcpNodes, EnvelopeOverTcpGoesCompressed) {
  TempDir ta, tb;
  auto b = make_node(tb.path, {server_cfg()}, false);
  ASSERT_TRUE(b);
  auto port = b->tcp_server_port();
  ASSERT_TRUE(port);
  auto a = make_node(ta.path, {client_cfg(*port)}, false);
  ASSERT_TRUE(a);
  auto d = serve(*b, "tcpenvelope");
  ASSERT_TRUE(learn_path(*b, *a, d));
  LinkId link = open_link(*a, *b, d);

  // JSON around base64: bzip2 takes a fifth off it.
  Bytes raw(3700);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 19);
  const Bytes envelope = to_bytes("{\"kind\":\"message\",\"body\":\"" + base64_encode(raw) + "\",\"sig\":\"" +
                                  base64_encode(ByteSpan(raw).first(64)) + "\"}");
  a->with_node([&](ProtocolNode& p) {
    auto r = p.send_resource(link, envelope, std::nullopt, true);
    ASSERT_TRUE(r);
    const Link* l = p.find_link(link);
    ASSERT_TRUE(l && l->outgoing_resource);
    EXPECT_TRUE(l->outgoing_resource->compressed);
    auto adv = ResourceAdvertisement::unpack(l->outgoing_resource->advertisement);
    ASSERT_TRUE(adv);
    EXPECT_TRUE(adv->flags & resource_flags::Compressed);
    EXPECT_LT(adv->transfer_size, envelope.size());
    a->submit(std::move(r->second));
  });
  auto done = wait_for<node_event::ResourceCompleted>(*b, 60s, [](const auto& e) { return !e.is_sender; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, envelope);
}

TEST(TcpNodes, TransportNodeRelaysBetweenTwoHops) {
  TempDir tt, ta, tb;
  auto t = make_node(tt.path, {server_cfg(), server_cfg()}, true);
  ASSERT_TRUE(t);
  auto b = make_node(tb.path, {client_cfg(*t->tcp_server_port(1))}, false);
  auto a = make_node(ta.path, {client_cfg(*t->tcp_server_port(0))}, false);
  ASSERT_TRUE(a && b);
  auto d = serve(*b, "relaytest");
  ASSERT_TRUE(learn_path(*b, *a, d));
  auto hops = a->with_node([&](ProtocolNode& p) {
    auto* e = p.transport().storage->get_path(d);
    return e ? int(e->hops) : -1;
  });
  EXPECT_EQ(hops, 2);
  LinkId link = open_link(*a, *b, d);
  a->with_node([&](ProtocolNode& p) {
    auto r = p.send_link_data(link, to_bytes("through T"));
    ASSERT_TRUE(r);
    a->submit(std::move(r->second));
  });
  auto got = wait_for<node_event::LinkDataReceived>(*b, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, to_bytes("through T"));
  EXPECT_GT(t->with_node([](ProtocolNode& p) { return p.transport().packets_forwarded; }), 0u);
}

TEST(TcpNodes, AccessCodeMustMatch) {
  struct Case {
    const char* client_pass;
    bool delivered;
  } cases[] = {{"correct horse", true}, {"wrong", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_pass);
    TempDir ta, tb;
    auto b = make_node(tb.path, {server_cfg("correct horse")}, false);
    ASSERT_TRUE(b);
    auto cl = client_cfg(*b->tcp_server_port());
    cl.passphrase = c.client_pass;
    auto a = make_node(ta.path, {cl}, false);
    ASSERT_TRUE(a);
    auto d = serve(*b, "ifactest");
    bool seen = false;
    for (int i = 0; i < (c.delivered ? 20 : 3) && !seen; ++i) {
      announce(*b, d);
      seen = wait_for<node_event::AnnounceReceived>(*a, 1s).has_value();
    }
    EXPECT_EQ(seen, c.delivered);
  }
}

TEST(TcpNodes, ClientReconnectsAndAnnouncesAgain) {
  LogCapture cap("reticulum_std::driver");
  TempDir ta, tb, tb2;
  auto b = make_node(tb.path, {server_cfg()}, false);
  ASSERT_TRUE(b);
  std::uint16_t port = *b->tcp_server_port();
  auto a = make_node(ta.path, {client_cfg(port)}, false);
  ASSERT_TRUE(a);
  auto d = serve(*a, "reconnect");
  ASSERT_TRUE(learn_path(*a, *b, d));
  b->shutdown();
  b.reset();
  // A new server on the same port: the client finds it again by itself and
  // announces its destinations on the new connection unasked.
  auto srv = server_cfg();
  srv.listen_port = port;
  auto b2 = make_node(tb2.path, {srv}, false);
  ASSERT_TRUE(b2);
  auto e = wait_for<node_event::AnnounceReceived>(*b2, 10s, [&](const auto& ev) {
    return ev.announce.destination_hash == d;
  });
  EXPECT_TRUE(e);
  // The reconnect is logged under the interface's name, as its connection was.
  std::vector<std::string> reconnects;
  for (const auto& line : cap.take()) {
    if (line.message.ends_with(" reconnected, re-announcing destinations")) reconnects.push_back(line.message);
  }
  ASSERT_FALSE(reconnects.empty());
  EXPECT_EQ(reconnects.front().find("iface:"), std::string::npos) << reconnects.front();
  EXPECT_EQ(reconnects.front().rfind("Interface ", 0), 0u) << reconnects.front();
}

// The epoll interest masks this process holds for descriptor `fd`, read
// from /proc (one per epoll instance that watches it).
std::vector<unsigned long> epoll_masks_of(int fd) {
  std::vector<unsigned long> masks;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key, events_key;
      int target = -1;
      std::string mask;
      if (words >> key >> target >> events_key >> mask && key == "tfd:" && target == fd && events_key == "events:") {
        masks.push_back(std::stoul(mask, nullptr, 16));
      }
    }
  }
  return masks;
}

// The descriptors of this process's TCP sockets whose peer is 127.0.0.1:`port`.
std::vector<int> sockets_to_port(std::uint16_t port) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

// A connected client waits for reads only: the connect's interest in
// writability, kept, would wake the I/O thread at every acknowledgement of
// a frame it sent.
TEST(TcpNodes, ConnectedClientIsNotWokenForWritability) {
  TempDir ta, tb;
  auto b = make_node(tb.path, {server_cfg()}, false);
  ASSERT_TRUE(b);
  const std::uint16_t port = *b->tcp_server_port();
  auto a = make_node(ta.path, {client_cfg(port)}, false);
  ASSERT_TRUE(a);
  auto d = serve(*a, "writability");
  ASSERT_TRUE(learn_path(*a, *b, d));  // connected, and frames went both ways
  const auto fds = sockets_to_port(port);
  ASSERT_EQ(fds.size(), 1u);
  const auto masks = epoll_masks_of(fds[0]);
  ASSERT_FALSE(masks.empty());
  constexpr unsigned long kEpollOut = 0x004;
  constexpr unsigned long kEpollIn = 0x001;
  for (unsigned long m : masks) {
    EXPECT_EQ(m & kEpollOut, 0u) << std::hex << m;
    EXPECT_NE(m & kEpollIn, 0u) << std::hex << m;
  }
}

// The first rate of a new connection counts every byte it carried since it
// was registered, the burst it opened with included: a connection that
// spoke once and fell silent still shows that traffic for a second.
TEST(TcpNodes, FirstRateCountsTheBytesSinceRegistration) {
  TempDir tb;
  auto b = make_node(tb.path, {server_cfg()}, false);
  ASSERT_TRUE(b);
  RawPeer peer(*b->tcp_server_port());
  ASSERT_TRUE(peer.ok());
  constexpr std::size_t kBurst = 300;  // no flag byte: read, counted, never a frame
  ASSERT_TRUE(peer.send(std::vector<std::uint8_t>(kBurst, 0x00)));
  std::optional<InterfaceSummary> seen;
  const auto until = std::chrono::steady_clock::now() + 30s;  // a loaded machine may run the once-a-second rate pass late
  while (!seen && std::chrono::steady_clock::now() < until) {
    for (const auto& s : b->interfaces())
      if (s.rx_bytes == kBurst && s.rx_bps > 0) seen = s;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen) << "no receive rate reported for the burst";
  // Over at least a second, never more than the whole burst in one.
  EXPECT_LE(seen->rx_bps, static_cast<double>(kBurst * 8));
}

// The descriptors of this process's connected TCP sockets whose own port
// is `port`: the server's side of the connections to it.
std::vector<int> sockets_from_port(std::uint16_t port) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) == 0 && own.sin_family == AF_INET &&
        ntohs(own.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
      fds.push_back(fd);
    }
  }
  return fds;
}

// An accepted connection whose writes had to wait for room watches
// writability only until its queue is written: after that, acknowledgements
// of what it sent do not wake the I/O thread. Nothing written is lost on the
// way, and the connection reads on.
TEST(TcpServer, ConnectionIsNotWokenForWritabilityOnceItsQueueIsWritten) {
  asio::io_context io;  // outlives the interface the sink keeps
  struct Sink : InterfaceSink {
    std::shared_ptr<RunningInterface> iface;
    std::vector<Bytes> frames;
    bool gone = false;
    void frame_received(InterfaceId, Bytes f) override { frames.push_back(std::move(f)); }
    void interface_gone(InterfaceId) override { gone = true; }
    void interface_reconnected(InterfaceId) override {}
    void interface_added(std::shared_ptr<RunningInterface> i, std::optional<IfacConfig>) override {
      iface = std::move(i);
    }
  } sink;
  std::atomic<std::uint64_t> ids{0};
  auto server = std::make_shared<TcpServer>(io, ids, sink, 8, std::nullopt, ConnectionLimits{4, 0ms});
  ASSERT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const std::uint16_t port = server->local_endpoint().port();
  RawPeer peer(port);
  ASSERT_TRUE(peer.ok());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sink.iface && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  ASSERT_TRUE(sink.iface);
  const auto fds = sockets_from_port(port);
  ASSERT_EQ(fds.size(), 1u);
  constexpr unsigned long kEpollOut = 0x004;
  constexpr unsigned long kEpollIn = 0x001;
  auto watches = [&](unsigned long event) {
    bool any = false;
    for (unsigned long m : epoll_masks_of(fds[0])) any = any || (m & event) != 0;
    return any;
  };
  // Frames the peer does not read yet, until one has to wait for room.
  const Bytes frame(64 * 1024, 0x01);  // nothing to escape: frame + 2 flag bytes on the wire
  std::size_t sent = 0;
  while (!watches(kEpollOut) && std::chrono::steady_clock::now() < deadline) {
    if (sink.iface->send_with_flag(frame, false) == Interface::SendResult::Sent) ++sent;
    io.poll();
  }
  ASSERT_TRUE(watches(kEpollOut));
  const std::size_t expected = sent * (frame.size() + 2);
  std::size_t got = 0;
  while ((got < expected || watches(kEpollOut)) && std::chrono::steady_clock::now() < deadline) {
    got += peer.drain();
    io.run_for(5ms);
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(watches(kEpollOut));
  EXPECT_TRUE(watches(kEpollIn));
  ASSERT_TRUE(peer.send(plain_frame({1, 2, 3})));
  while (sink.frames.empty() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], (Bytes{1, 2, 3}));
  EXPECT_FALSE(sink.gone);
  sink.iface->stop();
  server->stop();
}

TEST(TcpNodes, IdentityPersistsWithPrivateModes) {
  TempDir t;
  auto dir = t.path / "store";
  Hash16 first{};
  std::uint64_t stopped_at = 0;
  {
    auto n = make_node(dir, {}, false);
    ASSERT_TRUE(n);
    first = n->identity().hash();
    n->shutdown();
    stopped_at = n->clock().now_ms();
  }
  auto st = std::filesystem::status(dir).permissions();
  EXPECT_EQ(st & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  auto fst = std::filesystem::status(dir / "transport_identity").permissions();
  EXPECT_EQ(fst & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto n = make_node(dir, {}, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->identity().hash(), first);
  // The restarted node's clock starts after everything the first run used.
  EXPECT_GE(n->clock().now_ms(), stopped_at);
}

// A client that finds nobody listening reports each failed attempt, waits,
// and gives up after its configured number of tries.
TEST(TcpClientInterface, ReportsFailedAttemptsAndGivesUp) {
  struct GoneSink : InterfaceSink {
    std::atomic<bool> gone{false};
    void frame_received(InterfaceId, Bytes) override {}
    void interface_gone(InterfaceId) override { gone = true; }
    void interface_reconnected(InterfaceId) override {}
    void interface_added(std::shared_ptr<RunningInterface>, std::optional<IfacConfig>) override {}
  } sink;
  // A port that was free a moment ago: connections are refused.
  asio::io_context probe;
  tcp::acceptor a(probe, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target = a.local_endpoint();
  a.close();
  LogCapture cap;
  asio::io_context io;
  TcpClientConfig cfg;
  cfg.name = "tcp_client_0";
  cfg.target = target;
  cfg.reconnect_interval = 10ms;
  cfg.max_reconnect_tries = 2;
  auto c = std::make_shared<TcpInterface>(RunningInterface::Info{0, "tcp_client_0", kTcpHwMtu, std::nullopt, false},
                                          io, cfg, sink);
  c->start();
  io.run_for(3s);
  EXPECT_TRUE(sink.gone);
  const std::string_view t = "reticulum_std::interfaces::tcp";
  const std::string to = "127.0.0.1:" + std::to_string(target.port());
  EXPECT_TRUE(cap.has(t, "tcp_client_0: connect to " + to + " failed: Connection refused"));
  EXPECT_TRUE(cap.has(t, "tcp_client_0: reconnecting in 0s (attempt 1)"));
  EXPECT_FALSE(cap.has(t, "tcp_client_0: reconnecting in 0s (attempt 2)"));
  EXPECT_TRUE(cap.has(t, "tcp_client_0: max reconnect attempts (2) reached"));
}

}  // namespace
}  // namespace orvim::reticulum::std_
