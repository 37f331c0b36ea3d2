// Hostile clients against the HTTPS inbound server, with small caps: bodies
// pushed without a valid token, authenticated bodies beyond the body
// budget, TCP connections that never start TLS or that finish it and say
// nothing, and oversized HTTP/2 headers. Each shows an honest client served within a second and the
// server's memory (connections, reserved body bytes) bounded.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "edge/tests/edge_support.hpp"
#include "edge/tests/https_support.hpp"
#include "edge/transport/https/https_transport.hpp"
#include "edge/transport/https/pem.hpp"
#include "reticulum-std/tests/raw_peer.hpp"

namespace orvim::edge::testing {
namespace {

namespace h = transport::https;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reticulum::std_::RawPeer;

constexpr const char* kAlice = "alice-abcdefghij";
constexpr const char* kHonest = "127.0.0.77";

class HttpsUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = h::mint_dev_self_signed_pair(tmp.file(""), "edge-b", "127.0.0.1");
    ASSERT_TRUE(pair.has_value());
    dev = *pair;
    keys->add(kAlice, ed_public(alice_seed));
  }
  void TearDown() override {
    if (transport) transport->shutdown();
    if (listener.joinable()) listener.join();
  }

  h::HttpServerConfig config() {
    h::HttpServerConfig c;
    c.tls_cert_path = dev.cert_path;
    c.tls_key_path = dev.key_path;
    c.listen_addr = *h::parse_socket_address("0.0.0.0:0");
    c.bearer = h::BearerSettings{std::nullopt, keys};
    return c;
  }

  void start(h::HttpServerConfig c, std::size_t capacity = 64) {
    sink = std::make_shared<InboundChannel>(capacity);
    auto t = h::HttpsTransport::create(std::move(c), {}, {});
    ASSERT_TRUE(t.has_value()) << t.error().display();
    transport = *t;
    listener = std::thread([this] { (void)transport->listen(sink); });
    auto p = transport->wait_listening(30s);
    ASSERT_TRUE(p.has_value());
    port = *p;
  }

  std::string token() { return token_of(kAlice, alice_seed); }
  std::string token_of(const std::string& kid, const Bytes& seed) {
    const std::int64_t now = utc_now().seconds;
    return sign_jwt(R"({"alg":"EdDSA","kid":")" + kid + R"("})",
                    R"({"iss":")" + kid + R"(","sub":"s","iat":)" + std::to_string(now) + R"(,"exp":)" +
                        std::to_string(now + 300) + "}",
                    seed);
  }

  CurlResult curl(const std::string& flags, const std::string& input = "") {
    return run_curl(flags + " --cacert " + dev.cert_path + " 'https://127.0.0.1:" + std::to_string(port) +
                        "/edge/inbound'",
                    input);
  }

  // An honest client with a token and a small body: answered 202 within a
  // second of curl starting its transfer (its connect included). The
  // recorded wait also holds curl's own start, which on a loaded host can
  // take longer than the server, so only curl's measure is bounded.
  void honest_client_is_served(const std::string& protocol) {
    const auto t0 = Clock::now();
    auto r = curl(protocol + " --interface " + kHonest + " -H 'Authorization: Bearer " + token() +
                  "' --data-binary honest");
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 202) << protocol;
    RecordProperty(protocol == "--http1.1" ? "honest_h1_ms" : "honest_h2_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(r.first_byte_secs, 1.0) << protocol << ": first byte after " << r.first_byte_secs << " s ("
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                      << " ms with curl's start)";
  }

  TempDir tmp;
  h::DevCertPair dev;
  Bytes alice_seed = Bytes(32, 0x11);
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  InboundSink sink;
  std::shared_ptr<h::HttpsTransport> transport;
  std::thread listener;
  std::uint16_t port = 0;
};

const std::vector<std::string> kProtocols = {"--http1.1", "--http2-prior-knowledge"};

// Clients that stream an endless body with no token or a bad one: each is
// answered 401 from its headers, the body never read into memory; the
// server reserves nothing for them (beyond what HTTP/2 lets a client send
// before it has seen the server's settings) and an honest client goes
// through meanwhile.
TEST_F(HttpsUnderAttack, BodiesWithoutAValidTokenAreNeverRead) {
  start(config());
  std::vector<std::thread> crowd;
  std::mutex mu;
  std::vector<CurlResult> refused;
  for (int i = 0; i < 8; ++i) {
    crowd.emplace_back([&, i] {
      const std::string auth = i % 2 ? "-H 'Authorization: Bearer x.y.z'" : "";
      auto r = curl(kProtocols[static_cast<std::size_t>(i) % 2] + " -X POST -T - " + auth, "cat /dev/zero");
      std::lock_guard lock(mu);
      refused.push_back(r);
    });
  }
  for (const auto& p : kProtocols) honest_client_is_served(p);
  for (auto& t : crowd) t.join();
  ASSERT_EQ(refused.size(), 8u);
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 401) << r.http_version;
    EXPECT_GE(r.first_byte_secs, 0.0);
    EXPECT_LT(r.first_byte_secs, 1.0) << r.http_version;
  }
  const auto load = transport->inbound_load();
  // Four HTTP/2 streams' first window at most, and the honest bodies.
  EXPECT_LE(load.body_bytes_peak, 4u * 65535u + 64u);
  EXPECT_EQ(load.body_bytes, 0u);
  std::size_t delivered = 0;
  while (auto e = sink->try_take()) {
    EXPECT_EQ(std::string(e->bytes.begin(), e->bytes.end()), "honest");
    ++delivered;
  }
  EXPECT_EQ(delivered, kProtocols.size());
}

// Authenticated bodies that cannot be handed off (the inbound channel is
// full) hold their memory; past the body budget further requests are turned
// away before their bodies are read, and everything reserved is given back
// once the requests end.
TEST_F(HttpsUnderAttack, BodyBudgetBoundsWhatAllRequestsHold) {
  auto c = config();
  c.limits.body_memory_budget = 1u << 20;
  start(c, 1);
  ASSERT_TRUE(sink->try_put(ListenerEvent{Bytes{1}, std::nullopt, "http", utc_now()}));
  const std::string body = tmp.file("body.bin");
  write_text(body, std::string(400'000, 'b'));
  std::vector<std::thread> senders;
  std::mutex mu;
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) {
    senders.emplace_back([&, i] {
      auto r = curl(kProtocols[static_cast<std::size_t>(i) % 2] + " -H 'Authorization: Bearer " + token() +
                    "' --data-binary @" + body);
      std::lock_guard lock(mu);
      statuses.push_back(r.status);
    });
  }
  // Two bodies fit the budget and wait for the channel; the others are
  // turned away (503, or a refused HTTP/2 stream that curl reports as 0).
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    {
      std::lock_guard lock(mu);
      if (statuses.size() == 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses.size(), 4u) << "requests beyond the budget were not turned away";
    for (int s : statuses) EXPECT_TRUE(s == 503 || s == 0) << s;
  }
  // The two waiting bodies are held whole, and nothing beyond the budget.
  const auto held_end = Clock::now() + 30s;
  while (transport->inbound_load().body_bytes < 800'000u && Clock::now() < held_end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(transport->inbound_load().body_bytes, 800'000u);
  EXPECT_LE(transport->inbound_load().body_bytes_peak, c.limits.body_memory_budget);
  // Room in the channel: the two waiting bodies go through (and, should
  // more have been taken in, those too, so that every sender ends).
  std::size_t taken = 0;
  const auto drain_end = Clock::now() + 30s;
  for (;;) {
    if (sink->try_take()) {
      ++taken;
      continue;
    }
    bool all_answered = false;
    {
      std::lock_guard lock(mu);
      all_answered = statuses.size() == senders.size();
    }
    if (all_answered || Clock::now() >= drain_end) break;
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : senders) t.join();
  while (sink->try_take()) ++taken;
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 2);
  const auto released_end = Clock::now() + 30s;
  while (transport->inbound_load().body_bytes != 0 && Clock::now() < released_end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(transport->inbound_load().body_bytes, 0u);
}

// Clients with valid tokens that hold bodies open cannot take the body
// budget from another client: one address and one key hold at most their
// share (a quarter of the budget here), whether the holder spreads its
// requests over two addresses or over two keys. Over HTTP/1.1 the holders
// are chunked uploads that send nothing for a few seconds, each reserving a
// largest body up front; over HTTP/2 they send a largest body and keep the
// stream open, reserving as the bytes arrive. An honest client with its own
// key and address is served on both protocols while they hold, and the one
// body held is delivered once its sender ends it.
TEST_F(HttpsUnderAttack, ABodyHolderTakesOnlyItsShareOfTheBudget) {
  const Bytes carol_seed(32, 0x33), dave_seed(32, 0x44);
  keys->add("carol-abcdefghij", ed_public(carol_seed));
  keys->add("dave-abcdefghij", ed_public(dave_seed));
  struct Holder {
    std::string address, kid;
    const Bytes* seed;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;  // one request each, round robin
    bool h2 = false;
  } cases[] = {
      {"one address, one key", {{"127.0.0.1", kAlice, &alice_seed}}},
      {"one key from two addresses", {{"127.0.0.1", kAlice, &alice_seed}, {"127.0.0.2", kAlice, &alice_seed}}},
      {"one address with two keys",
       {{"127.0.0.1", kAlice, &alice_seed}, {"127.0.0.1", "carol-abcdefghij", &carol_seed}}},
      {"HTTP/2: one key from two addresses",
       {{"127.0.0.1", kAlice, &alice_seed}, {"127.0.0.2", kAlice, &alice_seed}},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = config();
    c.limits.max_body_bytes = 1u << 20;
    c.limits.body_memory_budget = 4u << 20;
    start(c);
    constexpr int kHeld = 6;
    // The holders' input ends once this file exists, after the honest
    // client has been served, however long a loaded host takes to get
    // there (a minute at most, and curl's own limit raised to match).
    const std::string release = tmp.file("release-" + std::to_string(&k - cases));
    const std::string held_open = "i=0; until [ -e '" + release +
                                  "' ] || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done";
    std::vector<std::thread> holders;
    std::mutex mu;
    std::vector<int> statuses;
    // Lets the holders end and waits for them, also when an assertion
    // below returns early.
    struct Release {
      const std::string& path;
      std::vector<std::thread>& threads;
      void operator()() {
        write_text(path, "");
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
      ~Release() { (*this)(); }
    } let_go{release, holders};
    for (int i = 0; i < kHeld; ++i) {
      const Holder& h = k.holders[static_cast<std::size_t>(i) % k.holders.size()];
      const std::string auth = token_of(h.kid, *h.seed);
      holders.emplace_back([&, h, auth] {
        auto r = run_curl(std::string(k.h2 ? "--http2-prior-knowledge" : "--http1.1") + " -X POST -T - --interface " +
                              h.address + " -H 'Authorization: Bearer " + auth + "' --cacert " + dev.cert_path +
                              " --max-time 70 'https://127.0.0.1:" + std::to_string(port) + "/edge/inbound'",
                          k.h2 ? "(head -c " + std::to_string(c.limits.max_body_bytes) + " /dev/zero; " +
                                     held_open + ")"
                               : "(" + held_open + ")");
        std::lock_guard lock(mu);
        statuses.push_back(r.status);
      });
    }
    // Every holder's request either holds a largest body or was turned away
    // (its curl ends only with its input, once released).
    auto settled = [&] {
      const auto load = transport->inbound_load();
      return load.body_refusals + load.body_bytes / c.limits.max_body_bytes == kHeld;
    };
    ASSERT_TRUE(eventually(settled));
    // Beyond the share: over HTTP/2 what a stream may send before its token
    // is accepted (its first window, counted for its address until then).
    const std::size_t early = k.h2 ? kHeld * 65535u : 0u;
    EXPECT_LE(transport->inbound_load().body_bytes, h::body_share(c.limits) + early);
    for (const auto& p : kProtocols) {
      auto r = run_curl(p + " --interface " + kHonest + " -H 'Authorization: Bearer " +
                            token_of("dave-abcdefghij", dave_seed) + "' --data-binary honest --cacert " +
                            dev.cert_path + " 'https://127.0.0.1:" + std::to_string(port) + "/edge/inbound'");
      EXPECT_EQ(r.status, 202) << p;
    }
    EXPECT_LE(transport->inbound_load().body_bytes_peak, h::body_share(c.limits) + early + 64);  // + honest bodies
    let_go();
    // Over HTTP/1.1 a body reserves a largest body up front, so exactly one
    // holder fits its share and is delivered at its end. Over HTTP/2 a
    // stream reserves as its bytes arrive: on a slow machine (a sanitizer
    // build) several of the holder's streams may split its share between
    // them, and then none completes. Either way the holder gets no more.
    const auto delivered = std::count(statuses.begin(), statuses.end(), 202);
    if (k.h2) {
      EXPECT_LE(delivered, 1) << "more than one held body delivered";
    } else {
      EXPECT_EQ(delivered, 1) << "one held body, delivered at its end";
    }
    // HTTP/2 refusals are reset streams, which curl reports as no status.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), k.h2 ? 0 : 503), kHeld - delivered);
    EXPECT_TRUE(eventually([&] { return transport->inbound_load().body_bytes == 0; }));
    transport->shutdown();
    listener.join();
    transport.reset();
  }
}

// A crowd of TCP connections from eight addresses that never start TLS,
// reconnecting as soon as one is cut, more than the server's sixteen slots:
// an honest client still completes its request within a second, and the
// server never holds more than its cap.
TEST_F(HttpsUnderAttack, ConnectionsThatNeverStartTlsCannotKeepAClientOut) {
  auto c = config();
  c.limits.max_connections = 16;
  c.limits.max_connections_per_address = 4;
  c.limits.new_address_reserve = 2;
  c.limits.handshake_timeout = 10s;
  c.limits.handshake_timeout_under_pressure = 1s;
  start(c);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> most_open{0};
  std::thread crowd([&] {
    std::list<RawPeer> peers;
    while (!stop) {
      for (auto& p : peers)
        if (p.closed_now()) p.close();
      peers.remove_if([](const RawPeer& p) { return !p.ok(); });
      while (peers.size() < 32) {
        const std::string from = "127.0.0." + std::to_string(10 + opened++ % 8);
        peers.emplace_back(port, from.c_str());
      }
      std::size_t open_now = transport->inbound_load().connections;
      std::size_t seen = most_open.load();
      while (open_now > seen && !most_open.compare_exchange_weak(seen, open_now)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // The crowd holds every slot it can reach before the honest client comes:
  // the last `new_address_reserve` slots stay for addresses holding none, and
  // each of the crowd's eight addresses holds one from its first connection.
  const std::size_t crowd_reach = c.limits.max_connections - c.limits.new_address_reserve;
  const bool crowded = eventually([&] { return transport->inbound_load().connections >= crowd_reach; }, 10s);
  if (crowded)
    for (const auto& p : kProtocols) honest_client_is_served(p);
  stop = true;
  crowd.join();
  EXPECT_TRUE(crowded) << "the crowd never held " << crowd_reach << " slots";
  EXPECT_GT(opened.load(), 32u) << "the crowd never had to reconnect";
  EXPECT_LE(most_open.load(), c.limits.max_connections);
}

// A TLS client from a given source address, speaking HTTP/1.1 by hand.
class TlsPeer {
 public:
  TlsPeer(std::uint16_t port, const std::string& from) {
    namespace asio = boost::asio;
    ctx_.set_verify_mode(asio::ssl::verify_none);
    boost::system::error_code ec;
    auto& sock = stream_.next_layer();
    sock.open(asio::ip::tcp::v4(), ec);
    if (!ec) sock.bind({asio::ip::make_address(from), 0}, ec);
    if (!ec) sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) stream_.handshake(asio::ssl::stream_base::client, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  // POSTs `body` with `token` on this connection; the answer's status, 0
  // when the connection failed.
  int post(const std::string& token, const std::string& body) {
    namespace asio = boost::asio;
    const std::string req = "POST /edge/inbound HTTP/1.1\r\nHost: edge\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(req), ec);
    if (ec) return 0;
    const std::size_t n = asio::read_until(stream_, buf_, "\r\n\r\n", ec);
    if (ec) return 0;
    const std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    const auto cl = head.find("content-length: ") != std::string::npos ? head.find("content-length: ")
                                                                         : head.find("Content-Length: ");
    const std::size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    if (buf_.size() < len) asio::read(stream_, buf_, asio::transfer_exactly(len - buf_.size()), ec);
    buf_.consume(len);
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, ctx_};
  boost::asio::streambuf buf_;
  bool ok_ = false;
};

// Connections that finish TLS and then say nothing, one from each of enough
// addresses to take every slot: a newcomer displaces one of them, so an
// honest client is served within a second. A connection that has sent an
// accepted request is kept, and its next request goes through on it.
TEST_F(HttpsUnderAttack, ConnectionsSilentAfterTlsCannotKeepAClientOut) {
  auto c = config();
  c.limits.max_connections = 16;
  c.limits.max_connections_per_address = 4;
  c.limits.new_address_reserve = 2;
  c.limits.handshake_timeout = 10s;
  c.limits.handshake_timeout_under_pressure = 10s;
  start(c);
  TlsPeer kept(port, "127.0.0.9");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept.post(token(), "{}"), 202);
  std::list<TlsPeer> crowd;
  for (int i = 0; i < 15; ++i) {
    crowd.emplace_back(port, "127.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(crowd.back().ok()) << i;
  }
  ASSERT_TRUE(eventually([&] { return transport->inbound_load().connections == c.limits.max_connections; }, 10s));
  for (const auto& p : kProtocols) honest_client_is_served(p);
  EXPECT_EQ(kept.post(token(), "{}"), 202);
  EXPECT_LE(transport->inbound_load().connections, c.limits.max_connections);
}

// A 20 KiB header block is answered 431 on both protocols.
TEST_F(HttpsUnderAttack, OversizedHeadersAre431OnBothProtocols) {
  start(config());
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p);
    auto r = curl(p + " -H 'X-Filler: " + std::string(20 * 1024, 'a') + "' -H 'Authorization: Bearer " + token() +
                  "' --data-binary x");
    EXPECT_EQ(r.status, 431);
    honest_client_is_served(p);
  }
}

}  // namespace
}  // namespace orvim::edge::testing
