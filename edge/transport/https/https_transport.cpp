// The HTTPS transport object: its runtime, send classification and listen.
#include "edge/transport/https/https_transport.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "edge/transport/https/client.hpp"
#include "edge/transport/https/lookup_pool.hpp"
#include "edge/transport/https/server.hpp"
#include "edge/transport/https/tls.hpp"

namespace orvim::edge::transport::https {

namespace asio = boost::asio;

// Sends envelopes through a shared client and runs at most one published server, both on one
// io_context driven by two threads. Callers' threads block in send and listen, while the state
// they share sits in Impl under mu, with cv waking waiters. A listen either parks or publishes its
// server and port there, and the wait functions read the result. Shutdown sets the stop flags,
// which end a running listen and cancel sends. Teardown of the runtime is left to Impl's
// destructor.
struct HttpsTransport::Impl {
  HttpServerConfig server_config;
  HttpsClientConfig client_config;
  std::map<std::string, std::string> peer_urls;

  asio::io_context io;
  // Keeps run() from returning while there is no work, so the two threads outlive idle periods.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  // Two workers and up to 256 waiting jobs. Declared after io, so it is destroyed first and its
  // workers are joined while io still exists.
  LookupPool lookups{2, 256};
  std::unique_ptr<HttpClient> client;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;                  // guarded by mu
  std::atomic<bool> sends_stopped{false};  // set with `stopping`; read by sends without mu
  std::optional<std::uint16_t> port;      // guarded by mu
  bool listen_failed = false;             // the last listen could not start; guarded by mu
  std::optional<TransportError> listen_error;  // why it could not; guarded by mu
  bool parked = false;                    // listening in client-only mode; guarded by mu
  std::shared_ptr<HttpsServer> server;    // guarded by mu

  // The client goes first, while io is still alive. Then io.stop() makes run() return without
  // draining pending handlers, and the joins must finish before the members are destroyed:
  // destroying a joinable std::thread terminates the process.
  ~Impl() {
    client.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

HttpsTransport::HttpsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsTransport::~HttpsTransport() { shutdown(); }

// TLS is built before Impl exists, so a bad client configuration returns its error with no thread
// started.
Result<std::shared_ptr<HttpsTransport>, TransportError> HttpsTransport::create(
    HttpServerConfig server, HttpsClientConfig client, std::map<std::string, std::string> peer_urls) {
  ensure_crypto_provider();
  auto tls = build_client_tls(client);
  if (!tls) return unexpected(tls.error());
  auto impl = std::make_unique<Impl>();
  impl->server_config = std::move(server);
  // A copy, since the original is moved into the HttpClient below; the order matters.
  impl->client_config = client;
  impl->peer_urls = std::move(peer_urls);
  impl->client = std::make_unique<HttpClient>(impl->io, std::move(*tls), std::move(client));
  // The threads hold a pointer to io, which stays valid because Impl lives on the heap and only
  // its unique_ptr moves.
  for (int i = 0; i < 2; ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
  return std::shared_ptr<HttpsTransport>(new HttpsTransport(std::move(impl)));
}

Result<SendOutcome, TransportError> HttpsTransport::send(std::string_view destination_key_id, ByteSpan envelope) {
  return send_bounded(destination_key_id, envelope, SendBounds{});
}

Result<SendOutcome, TransportError> HttpsTransport::send_bounded(std::string_view destination_key_id, ByteSpan envelope,
                                                                 const SendBounds& bounds) {
  auto it = impl_->peer_urls.find(std::string(destination_key_id));
  if (it == impl_->peer_urls.end()) {
    return unexpected(TransportError::unreachable("no HTTPS URL configured for destination_key_id=" +
                                                  std::string(destination_key_id)));
  }
  // An envelope of exactly the limit passes. This and the URL lookup fail before any network work.
  if (envelope.size() > kTransportMaxEnvelopeBytes) {
    return unexpected(TransportError::body_too_large(envelope.size(), kTransportMaxEnvelopeBytes));
  }
  const auto began = std::chrono::steady_clock::now();
  // Checked once before posting and also handed to the client, so a shutdown reaches a request in
  // flight. The flag is atomic to spare sends the mutex.
  auto stop = [&] { return bounds.cancelled() || impl_->sends_stopped.load(std::memory_order_acquire); };
  if (stop()) return unexpected(TransportError::io("send cancelled"));
  auto res = impl_->client->post(it->second, envelope, stop, bounds.deadline);
  if (!res) {
    switch (res.error().kind) {
      case ClientErrorKind::Timeout: {
        // The bound given, when it came first; else the request timeout.
        auto waited = impl_->client->timeout();
        // max() stands for no deadline. A deadline already past when the send began makes this
        // negative.
        if (bounds.deadline != std::chrono::steady_clock::time_point::max())
          waited = std::min(waited, std::chrono::duration_cast<std::chrono::milliseconds>(bounds.deadline - began));
        // Rounds up to whole seconds, at least 1: 1500 ms gives 2499 and so 2 s, while -200 ms
        // gives 799, 0 s, and is reported as 1.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited + std::chrono::milliseconds(999));
        return unexpected(TransportError::timeout(static_cast<std::uint64_t>(std::max<std::int64_t>(1, seconds.count()))));
      }
      case ClientErrorKind::Cancelled:
        return unexpected(TransportError::io("send cancelled"));
      case ClientErrorKind::Connect:
        return unexpected(TransportError::unreachable(res.error().text));
      case ClientErrorKind::Other:
        return unexpected(TransportError::io(res.error().text));
    }
  }
  const unsigned status = res->status;
  if (status >= 200 && status < 300) return SendOutcome::delivered();
  // 401 and 429 must be tested before the general 4xx range, which would otherwise take them as
  // client_error.
  if (status == 401) {
    return SendOutcome::rejected("unauthorized", "HTTP 401: " + response_text(res->body, res->content_type));
  }
  if (status == 429) return SendOutcome::rejected("rate_limited", "HTTP " + render_status(429));
  if (status >= 400 && status < 500) {
    return SendOutcome::rejected("client_error",
                                 "HTTP " + render_status(status) + ": " + response_text(res->body, res->content_type));
  }
  // Whatever is neither 2xx nor 4xx, such as a redirect or a 5xx, is an error and not a rejection.
  return unexpected(TransportError::io("HTTP " + render_status(status)));
}

Result<void, TransportError> HttpsTransport::listen(InboundSink sink) {
  const HttpServerConfig& config = impl_->server_config;
  auto done = [&] {
    std::unique_lock lock(impl_->mu);
    // The sink cannot wake us when it closes; look again every 50 ms.
    while (!impl_->stopping && !sink->closed()) impl_->cv.wait_for(lock, std::chrono::milliseconds(50));
  };
  if (!config.tls_cert_path) {
    ORVIM_LOG(Info, kLogTarget, "HTTPS transport in client-only mode; listener parking");
    {
      std::lock_guard lock(impl_->mu);
      impl_->parked = true;
    }
    impl_->cv.notify_all();
    done();
    return {};
  }
  ensure_crypto_provider();
  if (config.dev_self_signed) {
    ORVIM_LOG(Warn, kLogTarget,
              "DEV_ONLY: HTTPS transport configured with self-signed certificate — MUST NOT be used in production",
              field("cert", *config.tls_cert_path));
  }
  {
    std::lock_guard lock(impl_->mu);
    // A shutdown that came first is a normal end: nothing is bound.
    if (impl_->stopping) return {};
    if (impl_->server) return unexpected(TransportError::config("HTTPS listen already running"));
  }
  // Runs without mu, so shutdown and the waiting functions are not held up by the start.
  auto server = HttpsServer::start(impl_->io, config, sink, impl_->lookups);
  if (!server) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->listen_failed = true;
      impl_->listen_error = server.error();
    }
    impl_->cv.notify_all();
    return unexpected(server.error());
  }
  {
    // Port and server appear under one lock, and an earlier failure is cleared with them, so a
    // woken waiter never sees a mix.
    std::lock_guard lock(impl_->mu);
    impl_->listen_failed = false;
    impl_->listen_error.reset();
    impl_->server = *server;
    impl_->port = (*server)->port();
  }
  impl_->cv.notify_all();
  {
    std::unique_lock lock(impl_->mu);
    // The condition is tested before the first wait, so a shutdown that arrived during the start
    // ends the listen here at once.
    while (!impl_->stopping && !sink->closed() && !(*server)->ended()) {
      impl_->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // Read before the teardown below, and returned only after the server is stopped and unpublished.
  auto failure = (*server)->error();
  if (sink->closed()) {
    // Requests already inside get their answer (503 when they were waiting
    // for room in the channel) before the connections are cut.
    (*server)->stop_accepting();
    // Up to 250 ms, polled every 10 ms and without mu. A shutdown with the sink still open skips
    // this grace.
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while ((*server)->open_connections() > 0 && std::chrono::steady_clock::now() < grace_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  (*server)->stop();
  {
    // With these cleared a later listen may start, and waiters no longer get the old port.
    std::lock_guard lock(impl_->mu);
    impl_->server.reset();
    impl_->port.reset();
  }
  if (failure) return unexpected(*failure);
  return {};
}

void HttpsTransport::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    // Changed under mu so that a waiter between its test and its sleep cannot miss the notify.
    impl_->stopping = true;
    impl_->sends_stopped.store(true, std::memory_order_release);
  }
  impl_->cv.notify_all();
}

std::optional<std::uint16_t> HttpsTransport::wait_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Parking does not end this wait: in client-only mode it runs the full timeout and returns
  // nothing, where wait_started answers 0.
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->port.has_value() || impl_->listen_failed; });
  return impl_->port;
}

bool HttpsTransport::started_listening() const {
  std::lock_guard lock(impl_->mu);
  // Also true before any listen and while parked; only a failed start makes it false, until a
  // later start succeeds.
  return !impl_->listen_failed;
}

Result<std::uint16_t, TransportError> HttpsTransport::wait_started(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  const bool reported = impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->port.has_value() || impl_->listen_failed || impl_->parked || impl_->stopping;
  });
  // The order decides when several hold: a live port wins even after shutdown was called, then
  // parking, then the stored error.
  if (impl_->port) return *impl_->port;
  if (impl_->parked) return std::uint16_t{0};
  if (impl_->listen_failed && impl_->listen_error) return unexpected(*impl_->listen_error);
  const std::string where = "HTTPS listen on " + impl_->server_config.listen_addr.text() + ": ";
  if (!reported) {
    return unexpected(TransportError::io(where + "did not start within " + std::to_string(timeout.count()) + " ms"));
  }
  return unexpected(TransportError::io(where + "shut down before it started"));
}

std::uint64_t HttpsTransport::client_connections_opened() const { return impl_->client->connections_opened(); }

HttpsTransport::InboundLoad HttpsTransport::inbound_load() const {
  std::lock_guard lock(impl_->mu);
  // mu is held through load(), so listen cannot drop the server meanwhile.
  if (!impl_->server) return {};
  const auto l = impl_->server->load();
  return InboundLoad{l.connections, l.body_bytes, l.body_bytes_peak, l.body_refusals};
}

}  // namespace orvim::edge::transport::https
