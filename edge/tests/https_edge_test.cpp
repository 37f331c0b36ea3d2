// Two edges over HTTPS on loopback, each over its own SQLite directory:
// signed envelopes both ways through the edge core with mutual TLS (each
// client certificate carries the sender's federation key), HTTP/2 posts by
// curl of envelopes one edge signed, and the send outcomes of the client
// against canned peers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include <poll.h>

#include "edge/tests/edge_support.hpp"
#include "edge/tests/h2_client.hpp"
#include "edge/tests/https_support.hpp"
#include "edge/transport/https/client.hpp"
#include "edge/transport/https/https_transport.hpp"
#include "edge/transport/https/pem.hpp"

namespace orvim::edge::testing {
namespace {

namespace h = transport::https;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct HttpsNode {
  Node store;  // its loopback transport is unused
  std::shared_ptr<h::HttpsTransport> https;
  std::shared_ptr<Edge> edge;
  std::string cert_path, key_path;  // the edge's identity as a TLS certificate
  std::string server_cert;          // the development certificate its server presents
};

// The federation key of `self` as a self-signed certificate (CN = key id).
std::pair<std::string, std::string> identity_cert(const TempDir& tmp, const Signer& self) {
  const std::string dir = tmp.file("id-" + self.key_id);
  std::filesystem::create_directories(dir);
  auto pair = h::mint_self_signed_pair_for_key(dir, self.key_id, "localhost", self.seed);
  EXPECT_TRUE(pair.has_value());
  return {pair->cert_path, pair->key_path};
}

class HttpsEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    a.store = make_node(tmp.file("a.db"), s, s.a, 2, std::make_shared<LoopbackHub>());
    b.store = make_node(tmp.file("b.db"), s, s.b, 3, std::make_shared<LoopbackHub>());
    std::filesystem::create_directories(tmp.file("a"));
    std::filesystem::create_directories(tmp.file("b"));
    auto dev_a = h::mint_dev_self_signed_pair(tmp.file("a"), s.a.key_id, "127.0.0.1");
    auto dev_b = h::mint_dev_self_signed_pair(tmp.file("b"), s.b.key_id, "127.0.0.1");
    ASSERT_TRUE(dev_a && dev_b);
    // Each edge must know the other's port before either listens, so the
    // ports are chosen free and then bound; another process can take one in
    // between (an outgoing connection's local port), and then both edges are
    // built again on fresh ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port_a = free_port();
      const std::uint16_t port_b = free_port();
      build(a, s.a, 2, *dev_a, port_a, dev_b->cert_path, s.b.key_id, port_b);
      build(b, s.b, 3, *dev_b, port_b, dev_a->cert_path, s.a.key_id, port_a);
      ASSERT_TRUE(a.edge && b.edge);
      a.edge->start();
      b.edge->start();
      if (a.https->wait_listening(30s) && b.https->wait_listening(30s)) break;
      a.edge->stop();
      b.edge->stop();
      a.edge.reset();
      b.edge.reset();
    }
    ASSERT_TRUE(a.edge && b.edge) << "no pair of free ports could be bound";
    b.edge->register_handler(MessageType::InlineText, [this](const VerifiedEnvelope& v) -> Result<void, std::string> {
      std::lock_guard lock(mu);
      at_b.push_back(v.envelope.body);
      return {};
    });
    a.edge->register_handler(MessageType::InlineText, [this](const VerifiedEnvelope& v) -> Result<void, std::string> {
      std::lock_guard lock(mu);
      at_a.push_back(v.envelope.body);
      return {};
    });
  }
  void TearDown() override {
    for (HttpsNode* n : {&a, &b}) {
      if (n->edge) n->edge->stop();
    }
  }

  // The edge's HTTPS transport: its server demands a client certificate that
  // the directory admits; its client presents the edge's own key and trusts
  // the peer's development certificate.
  void build(HttpsNode& n, const Signer& self, std::uint8_t tag, const h::DevCertPair& dev, std::uint16_t port,
             const std::string& peer_cert, const std::string& peer, std::uint16_t peer_port) {
    auto [cert, key] = identity_cert(tmp, self);
    n.cert_path = cert;
    n.key_path = key;
    n.server_cert = dev.cert_path;
    h::HttpServerConfig server;
    server.tls_cert_path = dev.cert_path;
    server.tls_key_path = dev.key_path;
    server.listen_addr = *h::parse_socket_address("127.0.0.1:" + std::to_string(port));
    server.directory = make_directory_key_source(n.store.dir);
    server.mtls_required = true;
    h::HttpsClientConfig client;
    client.ca_pool = peer_cert;
    client.client_cert = cert;
    client.client_key = key;
    auto t = h::HttpsTransport::create(server, client,
                                       {{peer, "https://127.0.0.1:" + std::to_string(peer_port) + "/edge/inbound"}});
    ASSERT_TRUE(t.has_value()) << t.error().display();
    n.https = *t;
    auto built = Edge::build(EdgeBuilder()
                                 .with_directory(make_directory_key_source(n.store.dir))
                                 .with_federation_directory(n.store.dir)
                                 .with_outbound_queue(n.store.queue)
                                 .with_local_signer(identity_of(self, tag))
                                 .with_transport(n.https));
    ASSERT_TRUE(built.has_value());
    n.edge = *built;
  }

  std::vector<std::string> received(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  }

  TempDir tmp;
  Signers s;
  HttpsNode a, b;
  std::mutex mu;
  std::vector<std::string> at_a, at_b;
};

TEST_F(HttpsEdges, EnvelopesTravelBothWaysOverMutualTls) {
  for (int i = 0; i < 5; ++i) {
    auto sent = a.edge->send(s.b.key_id, InlineTextBody{"to b " + std::to_string(i)});
    // An answer 200 is reported as the missing request-response step.
    EXPECT_EQ(sent.display(), "config error: ephemeral request-response correlation not wired (Phase 2)");
  }
  auto back = b.edge->send(s.a.key_id, InlineTextBody{"to a"});
  ASSERT_TRUE(is_delivered(back)) << back.display();
  ASSERT_TRUE(eventually([&] { return received(at_b).size() == 5 && received(at_a).size() == 1; }));
  EXPECT_EQ(received(at_b)[0], "{\"text\":\"to b 0\"}");
  EXPECT_EQ(received(at_a)[0], "{\"text\":\"to a\"}");
  // Five sends to B over one kept-alive connection.
  EXPECT_EQ(a.https->client_connections_opened(), 1u);
  EXPECT_EQ(a.edge->metrics().transport_bytes_out_total.count("http"), 1u);
}

TEST_F(HttpsEdges, CurlPostsAsEnvelopeOverHttp2AndTheEdgeVerifiesIt) {
  const std::string port = std::to_string(*b.https->wait_listening(20s));
  auto env = a.edge->build_signed(MessageType::InlineText, s.b.key_id, InlineTextBody{"over h2"}.to_json_value());
  ASSERT_TRUE(env.has_value());
  write_text(tmp.file("env.json"), env->to_json_text());
  const std::string common = "--cacert " + b.server_cert + " --cert " + a.cert_path + " --key " + a.key_path +
                             " --data-binary @" + tmp.file("env.json") + " https://127.0.0.1:" + port + "/edge/inbound";
  auto r = run_curl("--http2-prior-knowledge " + common);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.http_version, "2");
  ASSERT_TRUE(eventually([&] { return received(at_b).size() == 1; }));
  EXPECT_EQ(received(at_b)[0], "{\"text\":\"over h2\"}");
  // The same bytes again are a replay: accepted by HTTP, refused by the edge.
  EXPECT_EQ(run_curl("--http2-prior-knowledge " + common).status, 202);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received(at_b).size(), 1u);
  // Without a client certificate the handshake fails: no HTTP answer at all.
  auto anon = run_curl("--http2-prior-knowledge --cacert " + b.server_cert + " --data-binary x https://127.0.0.1:" +
                       port + "/edge/inbound");
  EXPECT_NE(anon.exit_code, 0);
  EXPECT_EQ(anon.status, 0);
  // A certificate under a name the directory does not hold: refused too.
  Signer stranger("stranger-9", 9);
  auto [cert, key] = identity_cert(tmp, stranger);
  auto wrong = run_curl("--http1.1 --cacert " + b.server_cert + " --cert " + cert + " --key " + key +
                        " --data-binary x https://127.0.0.1:" + port + "/edge/inbound");
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_EQ(wrong.status, 0);
}

// A client that comes back on a new connection and offers to resume its
// last session still gets a full handshake: every connection presents its
// certificate to the directory check, and none is refused for offering.
TEST_F(HttpsEdges, EveryConnectionOfAReturningClientHasItsCertificateChecked) {
  const std::string port = std::to_string(*b.https->wait_listening(20s));
  const std::string url = " https://127.0.0.1:" + port + "/edge/inbound";
  for (const char* version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
    SCOPED_TRACE(version);
    // One curl run keeps its sessions between the three connections.
    const std::string cmd = std::string("curl -sS --max-time 10 --http1.1 ") + version +
                            " -H 'Connection: close' -o /dev/null -w '%{http_code}\\n' --cacert " +
                            b.server_cert + " --cert " + a.cert_path + " --key " + a.key_path + " --data-binary x" +
                            url + " -o /dev/null" + url + " -o /dev/null" + url + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(out, "202\n202\n202\n");
  }
}

TEST_F(HttpsEdges, ConcurrentHttp2StreamsCarryEnvelopesFromAToB) {
  H2Client client;
  ASSERT_TRUE(client.connect(*b.https->wait_listening(20s), b.server_cert, a.cert_path, a.key_path))
      << client.last_error();
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) {
    auto env = a.edge->build_signed(MessageType::InlineText, s.b.key_id,
                                    InlineTextBody{"stream " + std::to_string(i)}.to_json_value());
    ASSERT_TRUE(env.has_value());
    bodies.push_back(env->to_json_text());
  }
  bodies.push_back("not an envelope");
  auto statuses = client.post_all("/edge/inbound", bodies);
  ASSERT_EQ(statuses.size(), bodies.size()) << client.last_error();
  for (int st : statuses) EXPECT_EQ(st, 202);  // HTTP only queues; the edge refuses the last one
  ASSERT_TRUE(eventually([&] { return received(at_b).size() == 12; }));
  auto got = received(at_b);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], "{\"text\":\"stream 0\"}");
  // The connection stays usable for another round.
  EXPECT_EQ(client.post_all("/elsewhere", {"x"}), std::vector<int>{404});
}

// A TLS peer that answers every request with one canned response (or never).
class CannedPeer {
 public:
  CannedPeer(const h::DevCertPair& dev, std::string response) : response_(std::move(response)) {
    ctx_.use_certificate_chain_file(dev.cert_path);
    ctx_.use_private_key_file(dev.key_path, asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedPeer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/edge/inbound"; }

 private:
  void serve() {
    while (!stop_) {
      asio::ssl::stream<asio::ip::tcp::socket> s(io_, ctx_);
      boost::system::error_code ec;
      acceptor_.accept(s.next_layer(), ec);
      if (ec || stop_) return;
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buf;
      const std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      const auto cl = head.find("Content-Length: ");
      std::size_t body = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      std::size_t have = buf.size() - n;
      std::vector<char> rest(body > have ? body - have : 0);
      asio::read(s, asio::buffer(rest), ec);
      if (response_.empty()) {
        // Never answers: the connection stays open until the client gives
        // up on it and closes its end (or the peer is stopped). A fixed hold
        // would close it first whenever a loaded host fires the client's
        // timer late, and the client would report a dropped connection.
        pollfd gone{s.next_layer().native_handle(), POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && std::chrono::steady_clock::now() < until && ::poll(&gone, 1, 50) == 0) {
        }
        continue;
      }
      asio::write(s, asio::buffer(response_), ec);
    }
  }
  std::string response_;
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HttpsSend, OutcomesOfEveryEnding) {
  TempDir tmp;
  auto dev = *h::mint_dev_self_signed_pair(tmp.file(""), "peer", "127.0.0.1");
  auto respond = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  auto typed = [](const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string response;
    std::string expected;  // "delivered", "rejected <code>: <message>", or the error display
  };
  const std::vector<Case> cases = {
      {"204", respond("204 No Content", ""), "delivered"},
      {"401", respond("401 Unauthorized", "missing Authorization header"),
       "rejected unauthorized: HTTP 401: missing Authorization header"},
      {"429", respond("429 Too Many Requests", "slow down"), "rejected rate_limited: HTTP 429 Too Many Requests"},
      {"413", respond("413 Payload Too Large", "too big \xff"),
       "rejected client_error: HTTP 413 Payload Too Large: too big \xef\xbf\xbd"},
      {"499", respond("499 Whatever", ""), "rejected client_error: HTTP 499 <unknown status code>: "},
      // The body is read in the charset the answer declares.
      {"latin-1", typed("401 Unauthorized", "text/plain; charset=\"ISO-8859-1\"", "caf\xe9 \x80"),
       "rejected unauthorized: HTTP 401: caf\xc3\xa9 \xe2\x82\xac"},
      {"utf-16le", typed("403 Forbidden", "text/plain;charset=utf-16le", std::string("n\0o\0", 4)),
       "rejected client_error: HTTP 403 Forbidden: no"},
      {"bom", typed("403 Forbidden", "text/plain; charset=latin1", "\xef\xbb\xbf\xc3\xa9"),
       "rejected client_error: HTTP 403 Forbidden: \xc3\xa9"},
      {"unknown charset", typed("403 Forbidden", "text/plain; charset=x-made-up", "\xc3\xa9"),
       "rejected client_error: HTTP 403 Forbidden: \xc3\xa9"},
      {"500", respond("500 Internal Server Error", "boom"),
       "transport-level i/o error: HTTP 500 Internal Server Error"},
      {"silent", "", "transport timeout after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedPeer peer(dev, c.response);
    h::HttpsClientConfig client;
    client.ca_pool = dev.cert_path;
    client.request_timeout = 1s;
    auto t = *h::HttpsTransport::create({}, client, {{"bob-abcdefghij", peer.url()}});
    auto r = t->send("bob-abcdefghij", as_bytes(std::string("{}")));
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (r->kind == SendOutcome::Kind::Delivered) {
      got = "delivered";
    } else {
      got = "rejected " + r->code + ": " + r->message;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Answer bodies in charsets beyond UTF-8, Latin-1 and UTF-16 are read in
// the one they declare; a byte that charset cannot decode, or a sequence cut
// short at the end, becomes U+FFFD; a label the C library does not know, or
// one carrying iconv's own flags, is read as UTF-8.
TEST(HttpsSend, AnswerBodiesAreReadInTheirDeclaredCharset) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"text/plain; charset=KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"text/plain; charset=\"windows-1251\"", "\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"text/plain; charset=iso-8859-2", "\xb1", "\xc4\x85"},
      {"text/plain; charset=Shift_JIS", "\x82\xa0", "\xe3\x81\x82"},
      {"text/plain; charset=iso-2022-jp", "\x1b$B$\"\x1b(B!", "\xe3\x81\x82!"},
      {"text/plain; charset=euc-jp", "\xa4\xa2\xff", "\xe3\x81\x82" + fffd},
      {"text/plain; charset=euc-jp", "\xff\xa4\xa2", fffd + "\xe3\x81\x82"},
      {"text/plain; charset=shift_jis", "a\x82", "a" + fffd},
      {"text/plain; charset=x-made-up", "\xf0\xd2", fffd + fffd},
      {"text/plain; charset=koi8-r//translit", "\xf0\xd2", fffd + fffd},
      {"text/plain; charset=koi8-r", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h::response_text(c.body, c.content_type), c.text) << c.content_type;
}

// A peer that takes the connection (the kernel's backlog does) and never
// starts TLS: a request to it waits for its whole timeout, unless the bound
// of the send, or the transport's shutdown, ends it first.
TEST(HttpsSend, AWaitEndsAtItsBoundItsFlagOrTheShutdown) {
  TempDir tmp;
  auto dev = *h::mint_dev_self_signed_pair(tmp.file(""), "peer", "127.0.0.1");
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io);
  mute.open(asio::ip::tcp::v4());
  mute.bind({asio::ip::make_address("127.0.0.1"), 0});
  mute.listen();
  const std::string url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/edge/inbound";
  h::HttpsClientConfig client;
  client.ca_pool = dev.cert_path;
  client.request_timeout = 30s;

  struct Case {
    const char* name;
    std::chrono::milliseconds deadline_in;  // 0: none
    bool flag;                              // else the transport shuts down
    std::string expected;
  } cases[] = {
      {"deadline", 400ms, false, "transport timeout after 1s"},
      {"flag", 0ms, true, "transport-level i/o error: send cancelled"},
      {"shutdown", 0ms, false, "transport-level i/o error: send cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = *h::HttpsTransport::create({}, client, {{"bob-abcdefghij", url}});
    std::atomic<bool> cancel{false};
    SendBounds bounds;
    bounds.cancel = &cancel;
    if (c.deadline_in.count() > 0) bounds.deadline = std::chrono::steady_clock::now() + c.deadline_in;
    std::thread stopper;
    if (c.deadline_in.count() == 0)
      stopper = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        if (c.flag) cancel = true;
        else t->shutdown();
      });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = t->send_bounded("bob-abcdefghij", as_bytes(std::string("{}")), bounds);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.expected);
    // Well short of the 30 s request timeout, with room for a loaded host's
    // late timers and threads: the wait ended at its bound, not its timeout.
    EXPECT_LT(took, 10s);
  }
  // A transport shut down sends nothing more.
  auto t = *h::HttpsTransport::create({}, client, {{"bob-abcdefghij", url}});
  t->shutdown();
  auto late = t->send("bob-abcdefghij", as_bytes(std::string("{}")));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "transport-level i/o error: send cancelled");
}

TEST(HttpsSend, RefusedBeforeAnyConnection) {
  TempDir tmp;
  auto dev = *h::mint_dev_self_signed_pair(tmp.file(""), "peer", "127.0.0.1");
  CannedPeer peer(dev, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  h::HttpsClientConfig trusting;
  trusting.ca_pool = dev.cert_path;
  auto t = *h::HttpsTransport::create({}, trusting, {{"bob-abcdefghij", peer.url()},
                                                     {"closed", "https://127.0.0.1:" + std::to_string(free_port())},
                                                     {"bad-url", "http://127.0.0.1/"}});
  auto unknown = t->send("BOB-abcdefghij", as_bytes(std::string("{}")));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(),
            "destination unreachable: no HTTPS URL configured for destination_key_id=BOB-abcdefghij");
  const Bytes exact(8388608, 'x');
  const Bytes over(8388609, 'x');
  EXPECT_TRUE(t->send("bob-abcdefghij", exact).has_value());
  auto big = t->send("bob-abcdefghij", over);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "envelope too large: 8388609 bytes > 8388608");
  auto closed = t->send("closed", exact);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, TransportErrorKind::Unreachable);
  auto bad = t->send("bad-url", exact);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "transport-level i/o error: invalid URL: scheme must be https");
  // A peer whose certificate is not trusted: the TLS handshake fails.
  auto untrusting = *h::HttpsTransport::create({}, {}, {{"bob-abcdefghij", peer.url()}});
  auto refused = untrusting->send("bob-abcdefghij", exact);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportErrorKind::Unreachable);
}

}  // namespace
}  // namespace orvim::edge::testing
