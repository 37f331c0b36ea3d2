// The inbound HTTPS server (Asio coroutines, Beast, nghttp2).
#include "edge/transport/https/server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/slot_table.hpp"
#include "base/time.hpp"
#include "edge/transport/https/bearer.hpp"
#include "edge/transport/https/beast_common.hpp"
#include "edge/transport/https/body_budget.hpp"
#include "edge/transport/https/h2_session.hpp"
#include "edge/transport/https/lookup_pool.hpp"
#include "edge/transport/https/route.hpp"
#include "edge/transport/https/tls.hpp"
#include "reticulum-std/interfaces/descriptors.hpp"
#include "reticulum-std/interfaces/interface.hpp"
#include "reticulum-std/interfaces/tcp.hpp"

namespace orvim::edge::transport::https {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Conn {
  explicit Conn(tcp::socket s, ssl::context& ctx) : stream(beast::tcp_stream(std::move(s)), ctx) {}
  TlsStream stream;
  beast::flat_buffer buffer;
  SlotTable::Ticket ticket = 0;  // its slot in State::slots
  std::string source;            // its address (IPv6 /64), for the body budget's shares
  bool closed = false;
  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
  }
};

struct Answer {
  unsigned status = 202;
  std::string body;
};

// The bearer check's outcome for one request: a refusal to send, or the
// accepted token's kid (none when the check is off).
struct Verdict {
  std::optional<Answer> refusal;
  std::optional<std::string> kid;
};

// Slots are counted per source as for the mesh's TCP servers.
using reticulum::std_::slot_source;

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct HttpsServer::State : std::enable_shared_from_this<HttpsServer::State> {
  State(asio::io_context& io_, HttpServerConfig c, InboundSink s, LookupPool& p)
      : io(io_), config(std::move(c)), sink(std::move(s)), pool(p), accept_strand(asio::make_strand(io_)),
        acceptor(io_), budget(std::make_shared<BodyBudget>(config.limits.body_memory_budget, body_share(config.limits))),
        slots(SlotLimits{config.limits.max_connections, config.limits.max_connections_per_address,
                         config.limits.new_address_reserve}) {}
  asio::io_context& io;
  HttpServerConfig config;
  InboundSink sink;
  LookupPool& pool;
  ServerTls tls;
  // The accept loop runs on this strand and the acceptor is closed through
  // it: the context has several threads, and a close running beside the
  // loop's next accept (or beside a second close, from stop_accepting and
  // then stop) races inside the reactor on the descriptor's state.
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;  // used on accept_strand only
  // Given up for a moment when an accept fails for want of descriptors, so
  // the pending connection is taken and closed instead of failing the same
  // accept again at once (used on accept_strand only).
  reticulum::std_::SpareDescriptor spare;
  bool shedding = false;  // within a stretch of shed newcomers; accept_strand only
  std::uint16_t port = 0;

  std::shared_ptr<BodyBudget> budget;

  mutable std::mutex mu;
  std::list<std::weak_ptr<Conn>> conns;  // guarded by mu
  // Connection slots: a connection that has not yet sent an accepted
  // request may be displaced by a newcomer: first those still in their TLS
  // handshake, then those past it, the oldest first. One that has sent a
  // request the bearer check accepted is kept.
  SlotTable slots;                                        // guarded by mu
  std::map<SlotTable::Ticket, std::weak_ptr<Conn>> held;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};
  std::optional<TransportError> failure;  // guarded by mu
  std::atomic<std::size_t> open{0};

  awaitable<void> accept_loop();
  // After an accept failed for want of descriptors: takes the pending
  // connection on the spare descriptor and closes it, or, with nobody
  // pending, waits until somebody is. Pauses when the spare is gone.
  awaitable<void> shed_pending(beast::error_code failure);
  awaitable<void> serve(std::shared_ptr<Conn> conn);
  awaitable<void> serve_h1(std::shared_ptr<Conn> conn);
  awaitable<void> serve_h2(std::shared_ptr<Conn> conn);
  // The bearer check of one request, from its headers alone.
  awaitable<Verdict> authorize(std::optional<std::string> authorization);
  // Hands an authorized request's body to the inbound channel.
  awaitable<Answer> deliver(Bytes body, std::optional<std::string> kid);
  // Takes a slot for a newcomer from `source`, displacing a connection in
  // its handshake when needed; false when it must be refused.
  bool take_slot(const std::shared_ptr<Conn>& conn, const std::string& source);
  void give_back_slot(const Conn& conn);
  // The connection has sent an accepted request: no newcomer displaces it.
  void keep_slot(SlotTable::Ticket ticket);
};

namespace {

// Runs `f` on the lookup pool and waits, without holding the I/O thread, at
// most `timeout` for its result. A timer on the caller's executor is the
// wake-up signal.
template <class F>
awaitable<std::optional<std::invoke_result_t<F>>> run_lookup(LookupPool& pool, std::chrono::milliseconds timeout, F f) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  struct Slot {
    explicit Slot(asio::any_io_executor e) : timer(std::move(e)) {}
    std::mutex mu;
    std::optional<R> value;
    asio::steady_timer timer;
  };
  auto slot = std::make_shared<Slot>(ex);
  slot->timer.expires_after(timeout);
  const bool queued = pool.submit([slot, f = std::move(f)]() mutable {
    R r = f();
    {
      std::lock_guard lock(slot->mu);
      slot->value.emplace(std::move(r));
    }
    asio::post(slot->timer.get_executor(), [slot] { slot->timer.cancel(); });
  });
  if (!queued) co_return std::nullopt;
  co_await slot->timer.async_wait(kTuple);
  std::lock_guard lock(slot->mu);
  co_return std::move(slot->value);
}

template <class Body>
void finish(http::response<Body>& res, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
}

}  // namespace

awaitable<Verdict> HttpsServer::State::authorize(std::optional<std::string> authorization) {
  if (!config.bearer) co_return Verdict{};
  // Named locals, not temporaries inside the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto job = [bearer = *config.bearer, authorization] {
    std::optional<std::string_view> auth;
    if (authorization) auth = *authorization;
    return check_bearer_token(auth, bearer, utc_now());
  };
  auto pending = run_lookup(pool, config.limits.lookup_timeout, std::move(job));
  auto verdict = co_await std::move(pending);
  if (!verdict) {
    ORVIM_LOG(Warn, kLogTarget, "HTTPS bearer-token rejected",
              field("reason", "directory lookup_public_key: no answer within the lookup deadline"));
    co_return Verdict{Answer{401, "directory lookup_public_key: unavailable"}, std::nullopt};
  }
  if (!*verdict) {
    ORVIM_LOG(Warn, kLogTarget, "HTTPS bearer-token rejected", field("reason", verdict->error().reason));
    co_return Verdict{Answer{401, verdict->error().public_text}, std::nullopt};
  }
  co_return Verdict{std::nullopt, std::move(**verdict)};
}

awaitable<Answer> HttpsServer::State::deliver(Bytes body, std::optional<std::string> kid) {
  ListenerEvent event{std::move(body), std::move(kid), std::string(kHttpTransportId), utc_now()};
  asio::steady_timer wait(co_await asio::this_coro::executor);
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    // The channel is full: the request stays open until the edge catches up.
    if (sink->offer(event)) co_return Answer{202, {}};
    if (sink->closed()) {
      ORVIM_LOG(Error, kLogTarget, "inbound channel send failed", field("error", "inbound channel closed"));
      co_return Answer{503, {}};
    }
    wait.expires_after(backoff);
    co_await wait.async_wait(kTuple);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
  }
}

awaitable<void> HttpsServer::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (stopping || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Running out of descriptors is passing; anything else ends the server.
      if (ec == asio::error::connection_aborted) continue;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        co_await shed_pending(ec);
        if (stopping || !acceptor.is_open()) break;
        continue;
      }
      std::lock_guard lock(mu);
      failure = TransportError::io(ec.message());
      break;
    }
    shedding = false;
    beast::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    const std::string source = ignored ? std::string("unknown") : slot_source(peer.address());
    // Small frames (HTTP/2 SETTINGS acks, short answers) must not wait for
    // Nagle's algorithm and the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(std::move(socket), *tls.context);
    conn->source = source;
    if (!take_slot(conn, source)) {
      conn->close();
      continue;
    }
    ++open;
    asio::co_spawn(conn->stream.get_executor(), serve(conn), [self, conn](std::exception_ptr) {
      self->give_back_slot(*conn);
      --self->open;
    });
  }
  ended = true;
}

awaitable<void> HttpsServer::State::shed_pending(beast::error_code failure) {
  bool taken = false;
  bool spare_back = false;
  if (spare.release()) {
    // The acceptor is non-blocking: with nobody pending this fails at once.
    tcp::socket newcomer(io);
    beast::error_code ec;
    acceptor.accept(newcomer, ec);
    taken = !ec;
    if (taken) {
      newcomer.shutdown(tcp::socket::shutdown_both, ec);
      newcomer.close(ec);
    }
    spare_back = spare.hold();
  }
  if (taken) {
    // A flood that keeps the process out of descriptors warns once per
    // stretch of shed newcomers.
    const std::string line = "HTTPS accept error: " + failure.message() + "; closed the new connection";
    if (shedding) ORVIM_LOG(Debug, kLogTarget, line);
    else ORVIM_LOG(Warn, kLogTarget, line);
    shedding = true;
  }
  if (!spare_back) {
    // Without a spare (another part of the process took the descriptor) a
    // failing accept cannot take the newcomer: pause between tries.
    asio::steady_timer pause(co_await asio::this_coro::executor, reticulum::std_::kAcceptRetryPause);
    co_await pause.async_wait(kTuple);
  } else if (!taken) {
    // The system refuses accept() for want of a descriptor before it looks
    // for a connection, so at the limit an accept fails at once with nobody
    // waiting: wait until somebody is, instead of spinning.
    co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
  }
}

bool HttpsServer::State::take_slot(const std::shared_ptr<Conn>& conn, const std::string& source) {
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lock(mu);
    const auto d = slots.decide(source);
    if (!d.admitted) return false;
    if (d.evict) {
      if (auto it = held.find(*d.evict); it != held.end()) victim = it->second.lock();
      slots.remove(*d.evict);
      held.erase(*d.evict);
    }
    conns.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(conn);
    // Still in the handshake: displaceable, the oldest first.
    conn->ticket = slots.add(source, SlotRank{0, steady_ms()}, true);
    held[conn->ticket] = conn;
  }
  // A displaced connection has sent no accepted request; its own task sees
  // the close and ends.
  if (victim) asio::post(victim->stream.get_executor(), [victim] { victim->close(); });
  return true;
}

void HttpsServer::State::give_back_slot(const Conn& conn) {
  std::lock_guard lock(mu);
  slots.remove(conn.ticket);
  held.erase(conn.ticket);
}

void HttpsServer::State::keep_slot(SlotTable::Ticket ticket) {
  std::lock_guard lock(mu);
  slots.update(ticket, SlotRank{2, steady_ms()}, false);
}

awaitable<void> HttpsServer::State::serve(std::shared_ptr<Conn> conn) {
  auto& lowest = beast::get_lowest_layer(conn->stream);
  // Under pressure a handshake gets less time: a crowd that never starts
  // TLS holds its slots for the short deadline only.
  bool pressed = false;
  {
    std::lock_guard lock(mu);
    pressed = slots.size() * 2 >= slots.limits().max_total;
  }
  lowest.expires_after(pressed ? std::min(config.limits.handshake_timeout,
                                          config.limits.handshake_timeout_under_pressure)
                               : config.limits.handshake_timeout);
  auto [hs] = co_await conn->stream.async_handshake(ssl::stream_base::server, kTuple);
  if (hs || stopping || conn->closed) {
    conn->close();
    co_return;
  }
  // Past the handshake but silent so far: a crowd that completes TLS and
  // then says nothing must not hold the slots either. Displaced after the
  // connections still in their handshake.
  {
    std::lock_guard lock(mu);
    slots.update(conn->ticket, SlotRank{1, steady_ms()}, true);
  }
  // Read until the HTTP/2 preface is complete or ruled out.
  lowest.expires_after(config.limits.request_timeout);
  bool h2 = false;
  for (;;) {
    const auto data = conn->buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(seen.size(), kH2Preface.size());
    if (seen.substr(0, n) != kH2Preface.substr(0, n)) break;
    if (n == kH2Preface.size()) {
      h2 = true;
      break;
    }
    auto [ec, got] = co_await conn->stream.async_read_some(conn->buffer.prepare(4096), kTuple);
    if (ec) {
      conn->close();
      co_return;
    }
    conn->buffer.commit(got);
  }
  auto protocol = h2 ? serve_h2(conn) : serve_h1(conn);
  co_await std::move(protocol);
  conn->close();
}

namespace {

// Answers `status` to a request whose body stays unread and ends the
// connection. Before closing it reads (and drops) what the client is still
// sending, briefly and into a small buffer: closing a socket with unread
// bytes resets the connection, and the client could lose the answer.
awaitable<void> refuse_unread(std::shared_ptr<Conn> conn, unsigned status, std::string body) {
  auto& lowest = beast::get_lowest_layer(conn->stream);
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == 503) res.set(http::field::retry_after, "1");
  res.body() = std::move(body);
  finish(res, false);
  lowest.expires_after(std::chrono::seconds(5));
  auto [ew, nw] = co_await http::async_write(conn->stream, res, kTuple);
  (void)nw;
  if (ew) co_return;
  lowest.expires_after(std::chrono::milliseconds(500));
  std::array<char, 4096> scratch;
  for (std::size_t dropped = 0; dropped < (64u << 10);) {
    auto [er, n] = co_await conn->stream.async_read_some(asio::buffer(scratch), kTuple);
    if (er) break;
    dropped += n;
  }
}

}  // namespace

awaitable<void> HttpsServer::State::serve_h1(std::shared_ptr<Conn> conn) {
  auto& lowest = beast::get_lowest_layer(conn->stream);
  for (;;) {
    http::request_parser<http::vector_body<std::uint8_t>> parser;
    parser.header_limit(static_cast<std::uint32_t>(config.limits.max_header_bytes));
    parser.body_limit(config.limits.max_body_bytes);
    lowest.expires_after(config.limits.request_timeout);
    auto [eh, nh] = co_await http::async_read_header(conn->stream, conn->buffer, parser, kTuple);
    (void)nh;
    unsigned status = 0;
    if (eh == http::error::end_of_stream || eh == beast::error::timeout || eh == asio::error::eof ||
        eh == ssl::error::stream_truncated || stopping) {
      co_return;
    }
    if (eh == http::error::header_limit) {
      status = 431;
    } else if (eh == http::error::body_limit) {
      status = 413;  // the declared length is already too large
    } else if (eh) {
      if (eh.category() != beast::error_code(http::error::end_of_stream).category()) co_return;  // transport failure
      status = 400;
    }
    auto& req = parser.get();
    if (status == 0 || status == 413) {
      std::optional<std::uint64_t> declared;
      if (parser.content_length()) declared = *parser.content_length();
      // A declared length over the limit stops the parser early: the route
      // still decides first.
      if (status == 413) declared = config.limits.max_body_bytes + 1;
      status = early_status(req.method_string(), req.target(), declared, config.limits);
    }
    if (status != 0) {
      // The body (if any) is left unread, so the connection cannot be reused.
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.body() = std::string(http::obsolete_reason(res.result()));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      if (status == 405) res.set(http::field::allow, "POST");
      finish(res, false);
      lowest.expires_after(config.limits.request_timeout);
      co_await http::async_write(conn->stream, res, kTuple);
      co_return;
    }
    // The token is checked from the headers alone: a refused request's body
    // is never read. The check has its own deadline (lookup_timeout).
    std::optional<std::string> authorization;
    if (auto it = req.find(http::field::authorization); it != req.end()) authorization = std::string(it->value());
    lowest.expires_never();
    auto checking = authorize(std::move(authorization));
    Verdict verdict = co_await std::move(checking);
    if (verdict.refusal) {
      co_await refuse_unread(conn, verdict.refusal->status, std::move(verdict.refusal->body));
      co_return;
    }
    keep_slot(conn->ticket);
    // Room for the whole body before any of it is read: the declared
    // length, or the limit when the length is not declared (chunked). It
    // counts against the connection's address and the token's key, each of
    // which may hold only its share of the budget.
    BodyReservation reservation(budget, conn->source);
    if (verdict.kid) reservation.attribute_to(*verdict.kid);
    const std::uint64_t need = parser.content_length() ? *parser.content_length() : config.limits.max_body_bytes;
    if (!reservation.grow(static_cast<std::size_t>(need))) {
      co_await refuse_unread(conn, 503, "Service Unavailable");
      co_return;
    }
    lowest.expires_after(config.limits.request_timeout);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [ec100, n100] = co_await http::async_write(conn->stream, cont, kTuple);
      (void)n100;
      if (ec100) co_return;
    }
    auto [eb, nb] = co_await http::async_read(conn->stream, conn->buffer, parser, kTuple);
    (void)nb;
    if (eb == http::error::body_limit) {
      reservation.release();
      co_await refuse_unread(conn, 413, "Payload Too Large");
      co_return;
    }
    if (eb) {
      // A body that breaks its own framing (a malformed chunk, say) is
      // answered 400; a client that went away or fell silent gets nothing.
      const bool framing = eb.category() == beast::error_code(http::error::bad_chunk).category() &&
                           eb != http::error::end_of_stream && eb != http::error::partial_message &&
                           eb != http::error::short_read;
      reservation.release();
      if (framing && !stopping) co_await refuse_unread(conn, 400, "Bad Request");
      co_return;
    }
    const bool keep = req.keep_alive();
    // The hand-off may wait on a full inbound channel; no read is pending,
    // so the connection deadline is suspended meanwhile.
    lowest.expires_never();
    auto handling = deliver(std::move(req.body()), std::move(verdict.kid));
    Answer answer = co_await std::move(handling);
    reservation.release();
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    if (!answer.body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(answer.body);
    finish(res, keep);
    lowest.expires_after(config.limits.request_timeout);
    auto [ew, nw] = co_await http::async_write(conn->stream, res, kTuple);
    (void)nw;
    if (ew || !keep || stopping) co_return;
  }
}

namespace {

struct H2Conn {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<H2ServerSession> session;
  asio::steady_timer wake;
  asio::steady_timer tick;
  Clock::time_point last_activity = Clock::now();
  Clock::time_point write_started;
  bool writing = false;
  bool draining = false;  // flush what is queued, then close
  bool done = false;

  H2Conn(std::shared_ptr<Conn> c, asio::any_io_executor ex) : conn(std::move(c)), wake(ex), tick(ex) {}
  void signal() { wake.cancel(); }
  void close() {
    done = true;
    conn->close();
    wake.cancel();
    tick.cancel();
  }
};

awaitable<void> h2_writer(std::shared_ptr<H2Conn> c) {
  for (;;) {
    if (c->done) co_return;
    std::string out;
    if (!c->session->take_output(out)) {
      c->close();
      co_return;
    }
    if (!out.empty()) {
      c->writing = true;
      c->write_started = Clock::now();
      auto [ec, n] = co_await asio::async_write(c->conn->stream, asio::buffer(out), kTuple);
      (void)n;
      c->writing = false;
      if (ec) {
        c->close();
        co_return;
      }
      continue;
    }
    if (c->draining || c->session->finished()) {
      c->close();
      co_return;
    }
    c->wake.expires_at(Clock::time_point::max());
    co_await c->wake.async_wait(kTuple);
  }
}

awaitable<void> h2_ticker(std::shared_ptr<H2Conn> c, HttpLimits limits) {
  for (;;) {
    c->tick.expires_after(std::chrono::seconds(1));
    co_await c->tick.async_wait(kTuple);
    if (c->done) co_return;
    const auto now = Clock::now();
    c->session->expire(now, limits.request_timeout);
    const bool idle = c->session->open_streams() == 0 && now - c->last_activity > limits.idle_timeout;
    const bool stalled = c->writing && now - c->write_started > limits.request_timeout;
    if (stalled || (idle && c->draining)) {
      c->close();
      co_return;
    }
    if (idle) {
      // Closed with a GOAWAY first: a client that finds the connection gone
      // under a request cannot tell whether the request was taken, and must
      // not post it blindly again; the GOAWAY tells it. The writer closes
      // once the frame is out; if it is not out by the next tick, the
      // connection is cut there.
      c->session->go_away();
      c->draining = true;
    }
    c->signal();
  }
}

}  // namespace

awaitable<void> HttpsServer::State::serve_h2(std::shared_ptr<Conn> conn) {
  auto ex = co_await asio::this_coro::executor;
  auto& lowest = beast::get_lowest_layer(conn->stream);
  // The ticker owns the deadlines from here on.
  lowest.expires_never();
  auto c = std::make_shared<H2Conn>(conn, ex);
  auto self = shared_from_this();
  std::weak_ptr<H2Conn> weak = c;
  H2ServerSession::Hooks hooks;
  const SlotTable::Ticket ticket = conn->ticket;
  hooks.on_request = [weak, self, ex, ticket](InboundRequest r) {
    self->keep_slot(ticket);  // past the bearer check, when there is one
    asio::co_spawn(
        ex,
        [weak, self, r = std::move(r)]() mutable -> awaitable<void> {
          const std::int32_t id = r.stream_id;
          auto handling = self->deliver(std::move(r.body), std::move(r.sender_key_id));
          Answer a = co_await std::move(handling);
          r.reservation.release();
          if (auto c2 = weak.lock(); c2 && !c2->done) {
            c2->session->respond(id, a.status, std::move(a.body));
            c2->signal();
          }
        },
        asio::detached);
  };
  if (config.bearer) {
    // Runs after the session's callback has returned, never inside it.
    hooks.on_authorize = [weak, self, ex, ticket](std::int32_t id, std::optional<std::string> authorization) {
      asio::post(ex, [weak, self, ex, id, ticket, authorization = std::move(authorization)]() mutable {
        asio::co_spawn(
            ex,
            [weak, self, id, ticket, authorization = std::move(authorization)]() mutable -> awaitable<void> {
              auto checking = self->authorize(std::move(authorization));
              Verdict v = co_await std::move(checking);
              if (!v.refusal) self->keep_slot(ticket);
              auto c2 = weak.lock();
              if (!c2 || c2->done) co_return;
              if (v.refusal) c2->session->respond(id, v.refusal->status, std::move(v.refusal->body));
              else c2->session->authorized(id, std::move(v.kid));
              c2->signal();
            },
            asio::detached);
      });
    };
  }
  c->session = H2ServerSession::create(config.limits, budget, std::move(hooks), conn->source);
  if (!c->session) co_return;
  const auto first = conn->buffer.data();
  if (!c->session->receive(ByteSpan(static_cast<const std::uint8_t*>(first.data()), first.size()))) c->draining = true;
  conn->buffer.consume(conn->buffer.size());
  asio::co_spawn(ex, h2_writer(c), asio::detached);
  asio::co_spawn(ex, h2_ticker(c, config.limits), asio::detached);
  std::vector<std::uint8_t> buf(16384);
  while (!c->done && !c->draining) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(buf), kTuple);
    if (ec || stopping) {
      c->close();
      break;
    }
    c->last_activity = Clock::now();
    if (!c->session->receive(ByteSpan(buf.data(), n))) c->draining = true;
    c->signal();
  }
  // The writer flushes what is queued (a GOAWAY after a protocol error) and
  // closes; wait for it so the connection outlives its last write.
  while (!c->done) {
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(kTuple);
    if (Clock::now() - c->last_activity > config.limits.request_timeout) c->close();
  }
}

Result<std::shared_ptr<HttpsServer>, TransportError> HttpsServer::start(asio::io_context& io,
                                                                        const HttpServerConfig& config,
                                                                        InboundSink sink, LookupPool& pool) {
  auto state = std::make_shared<State>(io, config, std::move(sink), pool);
  auto tls = build_server_tls(config, pool);
  if (!tls) return unexpected(tls.error());
  state->tls = std::move(*tls);
  if (!config.bearer && !config.mtls_required) {
    if (!config.allow_unauthenticated) {
      return unexpected(TransportError::config(
          "inbound route needs a bearer check or mutual TLS (set allow_unauthenticated to serve it open)"));
    }
    // Asked for on purpose, yet whoever runs the edge must know: anyone who
    // reaches the port can fill the inbound channel.
    ORVIM_LOG(Warn, kLogTarget,
              "HTTPS inbound route is unauthenticated: no bearer check and no client certificate; anyone who "
              "reaches the port can post envelopes",
              field("addr", config.listen_addr.text()));
  }
  ORVIM_LOG(Info, kLogTarget, "HTTPS transport listening", field("addr", config.listen_addr.text()),
            field("mtls", config.mtls_required));
  beast::error_code ec;
  const auto address = asio::ip::make_address(config.listen_addr.ip, ec);
  if (ec) return unexpected(TransportError::io(ec.message()));
  const tcp::endpoint endpoint(address, config.listen_addr.port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The accept that sheds a pending connection must not wait for one.
  if (!ec) state->acceptor.non_blocking(true, ec);
  if (ec) return unexpected(TransportError::io("HTTPS listen on " + config.listen_addr.text() + ": " + ec.message()));
  state->spare.hold();
  state->port = state->acceptor.local_endpoint(ec).port();
  asio::co_spawn(state->accept_strand, state->accept_loop(), asio::detached);
  return std::shared_ptr<HttpsServer>(new HttpsServer(state));
}

HttpsServer::~HttpsServer() { stop(); }

std::uint16_t HttpsServer::port() const { return state_->port; }

void HttpsServer::stop_accepting() {
  auto state = state_;
  asio::post(state->accept_strand, [state] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->spare.release();
  });
}

std::size_t HttpsServer::open_connections() const { return state_->open.load(); }

HttpsServer::Load HttpsServer::load() const {
  std::size_t held = 0;
  {
    std::lock_guard lock(state_->mu);
    held = state_->slots.size();
  }
  return Load{held, state_->budget->held(), state_->budget->peak(), state_->budget->refusals()};
}

void HttpsServer::stop() {
  if (state_->stopping.exchange(true)) return;
  stop_accepting();
  auto state = state_;
  std::lock_guard lock(state->mu);
  for (auto& w : state->conns) {
    if (auto c = w.lock()) asio::post(c->stream.get_executor(), [c] { c->close(); });
  }
  state->conns.clear();
}

bool HttpsServer::ended() const { return state_->ended.load(); }

std::optional<TransportError> HttpsServer::error() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

}  // namespace orvim::edge::transport::https
