// The HTTPS inbound server against curl (HTTP/1.1 and HTTP/2) and raw TLS
// sockets: answers, limits, deadlines and the hand-off to the inbound
// channel; and the start-up failures of listen.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.hpp"
#include "edge/tests/edge_support.hpp"
#include "edge/tests/h2_client.hpp"
#include "edge/tests/https_support.hpp"
#include "edge/transport/https/https_transport.hpp"
#include "edge/transport/https/pem.hpp"
#include "edge/transport/https/route.hpp"
#include "testing/descriptors.hpp"
#include "testing/sanitizer.hpp"

namespace orvim::edge::testing {
namespace {

namespace h = transport::https;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kAlice = "alice-abcdefghij";

// One server on 127.0.0.1 with the development certificate, a bearer check
// over an in-memory key source, and its listen loop on a thread.
class HttpsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = h::mint_dev_self_signed_pair(tmp.file(""), "edge-b", "127.0.0.1");
    ASSERT_TRUE(pair.has_value());
    dev = *pair;
    keys->add(kAlice, ed_public(alice_seed));
  }
  void TearDown() override { stop(); }

  h::HttpServerConfig base_config() {
    h::HttpServerConfig c;
    c.tls_cert_path = dev.cert_path;
    c.tls_key_path = dev.key_path;
    c.listen_addr = *h::parse_socket_address("127.0.0.1:0");
    c.bearer = h::BearerSettings{std::nullopt, keys};
    return c;
  }

  void start(h::HttpServerConfig c, std::size_t capacity = 16) {
    sink = std::make_shared<InboundChannel>(capacity);
    auto t = h::HttpsTransport::create(std::move(c), {}, {});
    ASSERT_TRUE(t.has_value()) << t.error().display();
    transport = *t;
    listener = std::thread([this] { listen_result = transport->listen(sink); });
    auto p = transport->wait_listening(30s);
    ASSERT_TRUE(p.has_value());
    port = *p;
  }

  void stop() {
    if (transport) transport->shutdown();
    if (listener.joinable()) listener.join();
  }

  std::string token(std::int64_t lifetime = 300) {
    const std::int64_t now = utc_now().seconds;
    return sign_jwt(R"({"alg":"EdDSA","kid":"alice-abcdefghij"})",
                    R"({"iss":"alice-abcdefghij","sub":"s","iat":)" + std::to_string(now) + R"(,"exp":)" +
                        std::to_string(now + lifetime) + "}",
                    alice_seed);
  }

  std::string url(std::string_view path = "/edge/inbound") const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  CurlResult curl(const std::string& protocol, const std::string& extra, std::string_view path = "/edge/inbound") {
    return run_curl(protocol + " --cacert " + dev.cert_path + " " + extra + " '" + url(path) + "'");
  }

  std::vector<ListenerEvent> drain() {
    std::vector<ListenerEvent> out;
    while (auto e = sink->try_take()) out.push_back(std::move(*e));
    return out;
  }

  TempDir tmp;
  h::DevCertPair dev;
  Bytes alice_seed = Bytes(32, 0x11);
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  InboundSink sink;
  std::shared_ptr<h::HttpsTransport> transport;
  std::thread listener;
  Result<void, TransportError> listen_result;
  std::uint16_t port = 0;
};

const std::vector<std::pair<std::string, std::string>> kProtocols = {
    {"--http1.1", "1.1"},
    {"--http2-prior-knowledge", "2"},
    // The server names no protocol in the TLS handshake: a client that waits
    // for ALPN to say "h2" speaks HTTP/1.1, and is served.
    {"--http2", "1.1"},
};

TEST_F(HttpsServer, CurlDeliversOverBothProtocolsWithAToken) {
  start(base_config());
  for (const auto& [flag, version] : kProtocols) {
    SCOPED_TRACE(flag);
    auto r = curl(flag, "-H 'Authorization: Bearer " + token() + "' --data-binary '{\"x\":1}'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.http_version, version);
    EXPECT_EQ(r.body, "");
    auto items = drain();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::string(items[0].bytes.begin(), items[0].bytes.end()), "{\"x\":1}");
    EXPECT_EQ(items[0].sender_key_id, std::optional<std::string>(kAlice));
    EXPECT_EQ(items[0].transport_id, "http");
  }
}

TEST_F(HttpsServer, AnExplicitlyOpenRouteTakesAnEmptyBodyWithoutSender) {
  auto c = base_config();
  c.bearer.reset();
  c.allow_unauthenticated = true;
  std::vector<std::string> warnings;
  std::mutex mu;
  log::set_sink([&](const log::Event& e) {
    if (e.level != log::Level::Warn) return;
    std::lock_guard lock(mu);
    warnings.emplace_back(e.message);
  });
  start(c);
  log::clear_sink();
  EXPECT_EQ(warnings, std::vector<std::string>{"HTTPS inbound route is unauthenticated: no bearer check and no client "
                                               "certificate; anyone who reaches the port can post envelopes"});
  auto r = curl("--http2-prior-knowledge", "-X POST");
  EXPECT_EQ(r.status, 202);
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].bytes.empty());
  EXPECT_FALSE(items[0].sender_key_id.has_value());
}

TEST_F(HttpsServer, RefusalsAndStandardAnswersNeverReachTheChannel) {
  std::vector<std::string> reasons;
  std::mutex mu;
  log::set_sink([&](const log::Event& e) {
    if (e.message != "HTTPS bearer-token rejected") return;
    std::lock_guard lock(mu);
    for (const auto& f : e.fields) reasons.push_back(std::string(f.name) + "=" + f.value);
  });
  start(base_config());
  for (const auto& [flag, version] : kProtocols) {
    SCOPED_TRACE(flag);
    auto none = curl(flag, "--data-binary x");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "missing Authorization header");
    auto expired = curl(flag, "-H 'Authorization: Bearer " + token(-120) + "' --data-binary x");
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, "jwt decode: ExpiredSignature");
    EXPECT_EQ(curl(flag, "-X GET").status, 405);
    EXPECT_EQ(curl(flag, "--data-binary x", "/other").status, 404);
    EXPECT_EQ(curl(flag, "--data-binary x", "/edge/inbound/").status, 404);
    EXPECT_EQ(curl(flag, "--data-binary x", "/other?/edge/inbound").status, 404);
  }
  EXPECT_TRUE(drain().empty());
  log::clear_sink();
  std::lock_guard lock(mu);
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons[0], "reason=missing Authorization header");
}

// The route is the target's path: a query does not change it, and the
// absolute form names the same route.
TEST_F(HttpsServer, TheRouteIsTheTargetsPathAlone) {
  start(base_config());
  const std::string auth = "-H 'Authorization: Bearer " + token() + "' --data-binary q ";
  for (const auto& [flag, version] : kProtocols) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(curl(flag, auth, "/edge/inbound?via=query").status, 202);
    EXPECT_EQ(drain().size(), 1u);
  }
  auto absolute = curl("--http1.1", auth + "--request-target '" + url("/edge/inbound?x=1") + "'");
  EXPECT_EQ(absolute.status, 202);
  EXPECT_EQ(drain().size(), 1u);
  auto elsewhere = curl("--http1.1", auth + "--request-target '" + url("/other") + "'");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_TRUE(drain().empty());

  struct Case {
    const char* target;
    const char* path;
  } paths[] = {
      {"/edge/inbound", "/edge/inbound"},
      {"/edge/inbound?a=b?c", "/edge/inbound"},
      {"https://h:1/edge/inbound?q", "/edge/inbound"},
      {"https://h:1?q", "/"},
      {"https://h:1", "/"},
      {"*", "*"},
      {"h:1", "h:1"},
  };
  for (const auto& c : paths) EXPECT_EQ(h::request_path(c.target), c.path) << c.target;
}

TEST_F(HttpsServer, BodyLimitIsExactAndComesBeforeTheTokenCheck) {
  start(base_config());
  const std::string exact = tmp.file("exact.bin");
  const std::string over = tmp.file("over.bin");
  write_text(exact, std::string(8388608, 'e'));
  write_text(over, std::string(8388609, 'o'));
  for (const auto& [flag, version] : kProtocols) {
    SCOPED_TRACE(flag);
    auto ok = curl(flag, "-H 'Authorization: Bearer " + token() + "' --data-binary @" + exact);
    EXPECT_EQ(ok.status, 202);
    auto items = drain();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].bytes.size(), 8388608u);
    // No Authorization header: the size decides first.
    auto big = curl(flag, "--data-binary @" + over);
    EXPECT_EQ(big.status, 413);
    // A refusal by route with a large body still reaches the client whole.
    EXPECT_EQ(curl(flag, "--data-binary @" + exact, "/other").status, 404);
    EXPECT_EQ(curl(flag, "-X PUT --data-binary @" + exact).status, 405);
    EXPECT_TRUE(drain().empty());
  }
  // An oversized header block.
  auto huge = curl("--http1.1", "-H 'Authorization: Bearer " + std::string(20000, 'a') + "' --data-binary x");
  EXPECT_EQ(huge.status, 431);
}

TEST_F(HttpsServer, AClosedChannelAnswers503ToWaitingRequests) {
  std::atomic<int> errors{0};
  log::set_sink([&](const log::Event& e) {
    if (e.message == "inbound channel send failed") ++errors;
  });
  start(base_config(), 1);
  ASSERT_TRUE(sink->try_put(ListenerEvent{Bytes{1}, std::nullopt, "http", utc_now()}));
  CurlResult waiting;
  std::thread t([&] { waiting = curl("--http1.1", "-H 'Authorization: Bearer " + token() + "' --data-binary x"); });
  // The bearer check looks the caller's key up just before the request
  // offers its event to the full channel: once it has, the request is inside
  // and waits for room (a fixed pause could end before curl even connects).
  EXPECT_TRUE(eventually([&] { return keys->lookups.load() >= 1; }, 60s));
  sink->close();
  t.join();
  EXPECT_EQ(waiting.status, 503);
  EXPECT_EQ(waiting.body, "");
  EXPECT_EQ(errors.load(), 1);
  log::clear_sink();
  // Closing the channel also ends listen, without an error.
  listener.join();
  EXPECT_TRUE(listen_result.has_value());
}

// Closing the channel stops accepting, then stops the server: two closes of
// the acceptor posted back to back onto a context with two threads, beside
// the accept loop's own wake-up. Many rounds give a race among them its
// chance to show under the sanitizers.
TEST_F(HttpsServer, ClosingTheChannelEndsListenCleanlyEveryTime) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    start(base_config());
    sink->close();
    listener.join();
    EXPECT_TRUE(listen_result.has_value());
    transport->shutdown();
    transport.reset();
  }
}

// A raw TLS client for the deadline tests.
struct RawTls {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<asio::ip::tcp::socket> s{io, ctx};
  explicit RawTls(std::uint16_t port) {
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Milliseconds until the server closes the connection.
  long long ms_until_closed(bool tls) {
    const auto start = std::chrono::steady_clock::now();
    char buf[256];
    boost::system::error_code ec;
    if (tls) {
      s.read_some(asio::buffer(buf), ec);
    } else {
      s.next_layer().read_some(asio::buffer(buf), ec);
    }
    EXPECT_TRUE(ec);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
};

// A body that breaks its chunked framing is answered 400 once the token is
// accepted, and nothing reaches the channel.
TEST_F(HttpsServer, AMalformedChunkedBodyIsAnswered400) {
  start(base_config());
  RawTls client(port);
  client.s.set_verify_mode(asio::ssl::verify_none);
  client.s.handshake(asio::ssl::stream_base::client);
  asio::write(client.s, asio::buffer("POST /edge/inbound HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token() +
                                     "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n"));
  std::string answer;
  char buf[1024];
  boost::system::error_code ec;
  while (!ec) answer.append(buf, client.s.read_some(asio::buffer(buf), ec));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_TRUE(drain().empty());
}

// Stopping ends the listen loop and cuts every connection at once, whatever
// the clients are doing: one that never starts TLS, one silent after it, and
// one whose request waits for room in a full channel. Nothing waits for the
// handshake (10 s) or request (30 s) deadlines: all is over within 5 s, room
// for a loaded host's late threads and curl's exit.
TEST_F(HttpsServer, StoppingCutsEveryConnectionWithoutWaitingForItsDeadlines) {
  struct Case {
    const char* name;
    bool by_shutdown;  // else the edge closes the inbound channel
  } cases[] = {{"shutdown", true}, {"channel closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(base_config(), 1);
    ASSERT_TRUE(sink->try_put(ListenerEvent{}));
    RawTls mute(port);
    RawTls silent(port);
    silent.s.handshake(asio::ssl::stream_base::client);
    // A request that waits for room: the channel of one holds one already.
    std::thread waiting([&] {
      (void)run_curl("-sk --max-time 20 -H 'Authorization: Bearer " + token() + "' --data-binary x '" + url() + "'");
    });
    // The request waits for room once the server holds its body.
    EXPECT_TRUE(eventually([&] { return transport->inbound_load().body_bytes > 0; }))
        << "the request never reached the server";
    const auto t0 = std::chrono::steady_clock::now();
    std::thread watch_mute([&] { (void)mute.ms_until_closed(false); });
    std::thread watch_silent([&] { (void)silent.ms_until_closed(true); });
    if (c.by_shutdown) {
      transport->shutdown();
    } else {
      sink->close();
    }
    listener.join();
    watch_mute.join();
    watch_silent.join();
    waiting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    transport->shutdown();
    transport.reset();
  }
}

TEST_F(HttpsServer, SlowClientsAreCutAtTheHandshakeAndRequestDeadlines) {
  auto c = base_config();
  c.limits.handshake_timeout = 300ms;
  c.limits.request_timeout = 400ms;
  c.limits.idle_timeout = 400ms;
  start(c);
  // Each is cut within 5 s, with room for a loaded host's late timers, and
  // still well before the defaults (10 s handshake, 30 s request, 60 s idle)
  // would cut it.
  {
    RawTls silent(port);  // TCP only, never a ClientHello
    EXPECT_LT(silent.ms_until_closed(false), 5000);
  }
  {
    RawTls slow(port);
    slow.s.set_verify_mode(asio::ssl::verify_none);
    slow.s.handshake(asio::ssl::stream_base::client);
    asio::write(slow.s, asio::buffer(std::string("POST /edge/inbound HTTP/1.1\r\nHost: x\r\n")));
    EXPECT_LT(slow.ms_until_closed(true), 5000);
  }
  {
    // HTTP/2: a stream that never finishes its body is reset, then the idle
    // connection is closed.
    RawTls slow(port);
    slow.s.set_verify_mode(asio::ssl::verify_none);
    slow.s.handshake(asio::ssl::stream_base::client);
    asio::write(slow.s, asio::buffer(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
    asio::write(slow.s, asio::buffer(std::string("\0\0\0\4\0\0\0\0\0", 9)));  // empty SETTINGS
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) slow.s.read_some(asio::buffer(buf), ec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// An HTTP/2 connection left idle is closed with a GOAWAY (NO_ERROR) that
// names the last stream taken, not with the bare close of a connection that
// failed: its client then knows that a request sent after it was not taken.
TEST_F(HttpsServer, AnIdleHttp2ConnectionIsClosedWithAGoAway) {
  auto c = base_config();
  c.bearer.reset();
  c.allow_unauthenticated = true;
  // Long enough that a loaded machine still sends both requests in time.
  c.limits.idle_timeout = 1000ms;
  start(c);
  for (const int requests : {0, 2}) {
    SCOPED_TRACE("requests before the idle time: " + std::to_string(requests));
    H2Client client;
    ASSERT_TRUE(client.connect(port, dev.cert_path, dev.cert_path, dev.key_path)) << client.last_error();
    for (int i = 0; i < requests; ++i) EXPECT_EQ(client.post_all("/edge/inbound", {"{}"}), std::vector<int>{202});
    const auto ending = client.wait_for_close(10s);
    EXPECT_TRUE(ending.closed);
    ASSERT_TRUE(ending.goaway.has_value()) << "closed without a GOAWAY";
    EXPECT_EQ(*ending.goaway, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(ending.goaway_last_stream, requests == 0 ? 0 : 2 * requests - 1);
  }
}

// The client's pool closes every connection idle past its keep-alive, not
// only those it reaches: the newest is reused first, so an older one behind
// it was kept open for as long as the newer one kept being used (seen from
// the server as a connection that never ends).
TEST_F(HttpsServer, TheClientPoolClosesEveryStaleConnectionBehindAFreshOne) {
  auto c = base_config();
  c.bearer.reset();
  c.allow_unauthenticated = true;
  start(c, 1);
  h::HttpsClientConfig client;
  client.ca_pool = dev.cert_path;
  // Long beside the pauses below, so that a loaded machine cannot age the
  // connection that keeps being reused.
  client.idle_keepalive = 2000ms;
  auto sender = *h::HttpsTransport::create({}, client, {{"bob-abcdefghij", url()}});
  const std::string body = "{}";
  auto post = [&] { return sender->send("bob-abcdefghij", as_bytes(body)).has_value(); };
  // Two connections in the pool: with the channel (room for one item) full,
  // two posts wait in the server at once, each on a connection of its own.
  ASSERT_TRUE(post());
  std::atomic<int> done{0};
  std::thread first([&] { EXPECT_TRUE(post()); ++done; });
  std::thread second([&] { EXPECT_TRUE(post()); ++done; });
  EXPECT_TRUE(eventually([&] { return sender->client_connections_opened() == 2; }));
  EXPECT_TRUE(eventually([&] {
    drain();
    return done == 2;
  }));
  first.join();
  second.join();
  drain();
  ASSERT_EQ(sender->client_connections_opened(), 2u);
  ASSERT_EQ(transport->inbound_load().connections, 2u);
  // The newer connection is reused and stays fresh; the older one goes
  // past the keep-alive behind it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(post());
    drain();
  }
  EXPECT_EQ(sender->client_connections_opened(), 2u);
  EXPECT_TRUE(eventually([&] { return transport->inbound_load().connections == 1; }, 5s))
      << "the stale pooled connection was never closed";
}

// The process's CPU time (every thread) so far.
std::chrono::microseconds cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Out of descriptors, an accept fails before it looks for a connection, and
// fails again at once when retried: the server gives up its spare
// descriptor to take the newcomer and close it, then waits for the next one
// instead of spinning. With descriptors back it serves as before.
TEST_F(HttpsServer, OutOfDescriptorsTheNewcomerIsClosedWithoutSpinning) {
#if ORVIM_SANITIZED
  GTEST_SKIP() << "needs the descriptor table to itself";
#endif
  start(base_config());
  asio::io_context io;
  asio::ip::tcp::socket newcomer(io);
  newcomer.open(asio::ip::tcp::v4());

  orvim::testing::NoFreeDescriptor none_free;
  ASSERT_TRUE(none_free.active());

  const auto cpu_before = cpu_time();
  const auto t0 = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  newcomer.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // The server closes the connection it could not keep.
  bool closed = false;
  if (!ec) {
    const auto deadline = t0 + 3s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pollfd p{newcomer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char b = 0;
        const auto n = ::recv(newcomer.native_handle(), &b, 1, 0);
        closed = n == 0 || (n < 0 && errno == ECONNRESET);
      }
    }
  }
  // A second with nobody connecting: a server retrying its failed accept
  // would burn a core for all of it.
  while (std::chrono::steady_clock::now() < t0 + 1s) {
    pollfd p{newcomer.native_handle(), 0, 0};
    ::poll(&p, 1, 50);
  }
  const auto cpu_spent = cpu_time() - cpu_before;
  ASSERT_TRUE(none_free.restore());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(closed);
  EXPECT_LT(cpu_spent, 300ms) << cpu_spent.count() << " us of CPU";

  auto r = curl("--http1.1", "-H 'Authorization: Bearer " + token() + "' --data-binary x");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(HttpsServer, ListenStartFailures) {
  std::vector<std::string> events;
  std::mutex mu;
  log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(mu);
    events.emplace_back(e.message);
  });
  auto sink_ = std::make_shared<InboundChannel>(4);
  {
    auto c = base_config();
    c.tls_key_path = tmp.file("absent-key.pem");
    auto t = h::HttpsTransport::create(c, {}, {});
    // Nothing has tried to start yet: the wait ends at its bound.
    auto early = (*t)->wait_started(50ms);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().text, "HTTPS listen on 127.0.0.1:0: did not start within 50 ms");
    auto r = (*t)->listen(sink_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "transport configuration error: read tls key " + tmp.file("absent-key.pem") +
                                       ": No such file or directory");
    // A start waiter gets the listen's own error.
    auto started = (*t)->wait_started(30s);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), r.error().display());
  }
  {
    auto c = base_config();
    c.bearer.reset();
    auto t = h::HttpsTransport::create(c, {}, {});
    auto r = (*t)->listen(sink_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TransportErrorKind::Config);
  }
  {
    auto c = base_config();
    c.mtls_required = true;
    c.bearer.reset();
    auto t = h::HttpsTransport::create(c, {}, {});
    auto r = (*t)->listen(sink_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("mtls_required=true requires HttpServerConfig::directory")) << r.error().text;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(events.begin(), events.end(), "HTTPS transport listening"), 0);
  }
  start(base_config());
  {
    auto c = base_config();
    c.listen_addr.port = port;  // taken by the running server
    auto t = h::HttpsTransport::create(c, {}, {});
    auto r = (*t)->listen(sink_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TransportErrorKind::Io);
    EXPECT_EQ(r.error().text, "HTTPS listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    // A waiter learns of the failure at once instead of at its timeout.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE((*t)->wait_listening(30s).has_value());
    auto started = (*t)->wait_started(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text, r.error().text);
  }
  EXPECT_EQ(*transport->wait_started(1s), port);
  {
    // Client-only mode parks without a port until shut down.
    auto t = *h::HttpsTransport::create({}, {}, {});
    std::thread parked([&] { EXPECT_TRUE(t->listen(sink_).has_value()); });
    EXPECT_FALSE(t->wait_listening(200ms).has_value());
    EXPECT_EQ(*t->wait_started(30s), 0);
    t->shutdown();
    parked.join();
  }
  log::clear_sink();
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(events.begin(), events.end(), "HTTPS transport in client-only mode; listener parking"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "HTTPS transport listening"), 2);
}

}  // namespace
}  // namespace orvim::edge::testing
