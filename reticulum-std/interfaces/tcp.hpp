// TCP client and server interfaces (HDLC-framed packets over a stream).
// Internal header: it brings in Boost.Asio and is included only by the
// driver's and the interfaces' own sources.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "reticulum-core/packet/framing.hpp"
#include "reticulum-std/interfaces/interface.hpp"
#include "reticulum-std/interfaces/stream_guard.hpp"

namespace orvim::reticulum::std_ {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpClientConfig {
  std::string name;
  InterfaceId id = 0;
  tcp::endpoint target;
  std::chrono::milliseconds reconnect_interval{5000};
  std::chrono::milliseconds connect_timeout{5000};
  std::optional<std::uint64_t> max_reconnect_tries;
  std::size_t capacity = kDefaultTcpCapacity;
};

// TCP_NODELAY and keep-alive with a 5 s idle time; failures ignored.
void tune_tcp_socket(tcp::socket& s);

// One HDLC-framed TCP stream interface: the client side (reconnects, keeps
// its queue across connections) or one accepted server connection.
//
// Each connection (and each attempt to make one) has its own generation;
// completions of an older generation are ignored, so a connection that
// fails in its read and its write at once is lost, counted and reported
// once.
class TcpInterface final : public RunningInterface, public std::enable_shared_from_this<TcpInterface> {
 public:
  // Server side: an accepted, connected socket holding `slot` among its
  // server's connections, closed when it completes no frame within
  // `idle_timeout` (stream_guard.hpp).
  TcpInterface(Info info, tcp::socket socket, std::size_t capacity, InterfaceSink& sink,
               ConnectionSlot slot = {}, std::chrono::milliseconds idle_timeout = std::chrono::milliseconds{0});
  // Client side: not connected yet; call start().
  TcpInterface(Info info, asio::io_context& io, TcpClientConfig cfg, InterfaceSink& sink);

  void start();
  SendResult send_with_flag(ByteSpan bytes, bool targeted) override;
  bool is_online() const override { return !stopped_; }
  // The driver lets go of the interface: logs what a dropped handle ends
  // and closes everything.
  void stop() override;
  bool connected() const { return connected_; }
  // Logs WARN "TCP interface {} closed: {}" and ends the connection.
  void drop_peer(const std::string& why) override;
  void note_decodable() override {
    RunningInterface::note_decodable();
    deadline_.frame_decoded();
  }

 private:
  void connect();
  void on_connected();
  void do_read();
  void do_write();
  // The connection (or the attempt to make one) ended; `text` is the line
  // that says why, already logged when empty.
  void lost(const std::string& text, bool debug_line);
  // Closes the socket, the timer and the queue for good.
  void close_down();
  // Publishes the bytes held for the peer (TrafficStats::buffered_bytes)
  // after handing back the room of empty buffers.
  void account_buffers();

  asio::io_context& io_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::optional<TcpClientConfig> client_;
  InterfaceSink& sink_;
  std::size_t capacity_;
  HdlcDeframer deframer_ = hdlc_deframer_new(kTcpHwMtu + kMaxIfacSize);
  Bytes wbuf_;
  std::deque<Bytes> outq_;
  std::size_t outq_bytes_ = 0;
  ConnectionSlot slot_;
  std::chrono::milliseconds idle_timeout_{0};
  FrameDeadline deadline_;
  std::uint64_t gen_ = 0;  // generation of the current connection or attempt
  bool writing_ = false;
  bool connected_ = false;
  bool connected_before_ = false;
  bool stopped_ = false;
  std::uint64_t attempts_ = 0;
  bool connect_timed_out_ = false;
};

// Accepts connections as interfaces of their own, up to the limits' number
// at once: a connection beyond it is closed at once and logged, at WARN for
// the first refusal after a connection was taken, then at DEBUG:
// "TCP server on {}: connection limit ({}) reached, refusing {}".
class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  TcpServer(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink, std::size_t capacity,
            std::optional<IfacConfig> ifac, ConnectionLimits limits = kDefaultTcpLimits);
  // Binds and starts accepting; the error text on failure.
  std::optional<std::string> listen(const tcp::endpoint& ep);
  tcp::endpoint local_endpoint() const;
  void stop();
  // Connections open now (I/O thread).
  std::size_t open_connections() const { return gauge_->open(); }

 private:
  void accept();
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::atomic<std::uint64_t>& next_id_;
  InterfaceSink& sink_;
  std::size_t capacity_;
  std::optional<IfacConfig> ifac_;
  ConnectionLimits limits_;
  std::shared_ptr<ConnectionGauge> gauge_;
  std::string listen_text_;
  bool refusing_ = false;  // at the limit since the last refusal logged at WARN
};

// "tcp_server/1.2.3.4:5" or "tcp_server/[::1]:5".
std::string endpoint_text(const tcp::endpoint& ep);

}  // namespace orvim::reticulum::std_
