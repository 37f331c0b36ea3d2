#include "reticulum-std/interfaces/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "base/log.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::interfaces::tcp";
}

void tune_tcp_socket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 5;
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

TcpInterface::TcpInterface(Info info, tcp::socket socket, std::size_t capacity, InterfaceSink& sink)
    : RunningInterface(std::move(info)),
      io_(static_cast<asio::io_context&>(socket.get_executor().context())),
      sock_(std::move(socket)),
      timer_(io_),
      sink_(sink),
      capacity_(capacity ? capacity : 1),
      connected_(true),
      connected_before_(true) {}

TcpInterface::TcpInterface(Info info, asio::io_context& io, TcpClientConfig cfg, InterfaceSink& sink)
    : RunningInterface(std::move(info)),
      io_(io),
      sock_(io),
      timer_(io),
      client_(std::move(cfg)),
      sink_(sink),
      capacity_(client_->capacity ? client_->capacity : 1) {}

void TcpInterface::start() {
  if (client_) {
    connect();
  } else {
    tune_tcp_socket(sock_);
    do_read();
  }
}

void TcpInterface::connect() {
  if (stopped_) return;
  auto self = shared_from_this();
  boost::system::error_code ec;
  sock_.close(ec);
  sock_ = tcp::socket(io_);
  connect_timed_out_ = false;
  timer_.expires_after(client_->connect_timeout);
  timer_.async_wait([self](const boost::system::error_code& e) {
    if (!e && !self->connected_) {
      self->connect_timed_out_ = true;
      boost::system::error_code ignore;
      self->sock_.cancel(ignore);
    }
  });
  sock_.async_connect(client_->target, [self](const boost::system::error_code& e) {
    self->timer_.cancel();
    if (self->stopped_) return;
    if (e) {
      ORVIM_LOG(Warn, kTarget,
                self->info_.name + ": connect to " + endpoint_text(self->client_->target) + " failed: " +
                    (self->connect_timed_out_ ? std::string("connect attempt timed out") : e.message()));
      self->lost("", false);
      return;
    }
    self->on_connected();
  });
}

void TcpInterface::on_connected() {
  tune_tcp_socket(sock_);
  connected_ = true;
  attempts_ = 0;
  hdlc_deframer_reset(deframer_);
  ORVIM_LOG(Info, kTarget, info_.name + ": connected to " + endpoint_text(client_->target));
  if (connected_before_) sink_.interface_reconnected(info_.id);
  connected_before_ = true;
  do_read();
  if (!outq_.empty() && !writing_) do_write();
}

void TcpInterface::do_read() {
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(rbuf_), [self](const boost::system::error_code& e, std::size_t n) {
    if (self->stopped_) return;
    if (e) {
      self->lost(e == asio::error::eof ? "TCP interface " + self->info_.name + " disconnected (EOF)"
                                       : "TCP interface " + self->info_.name + " read error: " + e.message(),
                 true);
      return;
    }
    self->stats_->rx_bytes.fetch_add(n, std::memory_order_relaxed);
    auto frames = hdlc_decode(self->deframer_, ByteSpan(self->rbuf_.data(), n));
    for (auto& f : frames) {
      if (self->stopped_) return;
      self->sink_.frame_received(self->info_.id, std::move(f));
    }
    if (!self->stopped_ && self->connected_) self->do_read();
  });
}

Interface::SendResult TcpInterface::send_with_flag(ByteSpan bytes, bool) {
  if (stopped_) return SendResult::Closed;
  if (outq_.size() >= capacity_) return SendResult::NoCapacity;
  outq_.emplace_back(bytes.begin(), bytes.end());
  if (connected_ && !writing_) do_write();
  return SendResult::Sent;
}

void TcpInterface::do_write() {
  if (outq_.empty() || !connected_ || stopped_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  hdlc_encode(outq_.front(), wbuf_);
  auto self = shared_from_this();
  asio::async_write(sock_, asio::buffer(wbuf_), [self](const boost::system::error_code& e, std::size_t n) {
    self->writing_ = false;
    if (self->stopped_) return;
    if (e) {
      // The frame that failed is lost, not written again on the next
      // connection: a peer may already hold part of it, and the protocol
      // above recovers lost packets itself. Frames still queued behind it
      // go out once the link is back.
      self->outq_.pop_front();
      self->lost("TCP interface " + self->info_.name + " write error: " + e.message(), true);
      return;
    }
    self->stats_->tx_bytes.fetch_add(n, std::memory_order_relaxed);
    self->outq_.pop_front();
    self->do_write();
  });
}

void TcpInterface::lost(const std::string& text, bool debug_line) {
  if (stopped_) return;
  bool was_connected = connected_;
  connected_ = false;
  writing_ = false;
  boost::system::error_code ec;
  sock_.close(ec);
  if (debug_line && was_connected) ORVIM_LOG(Debug, kTarget, text);
  if (!client_) {
    close_down();
    sink_.interface_gone(info_.id);
    return;
  }
  if (was_connected) ORVIM_LOG(Warn, kTarget, info_.name + ": connection lost, will reconnect");
  ++attempts_;
  if (client_->max_reconnect_tries && attempts_ >= *client_->max_reconnect_tries) {
    ORVIM_LOG(Error, kTarget,
              info_.name + ": max reconnect attempts (" + std::to_string(*client_->max_reconnect_tries) + ") reached");
    close_down();
    sink_.interface_gone(info_.id);
    return;
  }
  ORVIM_LOG(Info, kTarget,
            info_.name + ": reconnecting in " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(client_->reconnect_interval).count()) +
                "s (attempt " + std::to_string(attempts_) + ")");
  auto self = shared_from_this();
  timer_.expires_after(client_->reconnect_interval);
  timer_.async_wait([self](const boost::system::error_code& e) {
    if (!e) self->connect();
  });
}

void TcpInterface::stop() {
  if (stopped_) return;
  if (connected_) ORVIM_LOG(Debug, kTarget, "TCP interface " + info_.name + " outgoing channel closed");
  if (client_) {
    if (connected_) ORVIM_LOG(Warn, kTarget, info_.name + ": connection lost, will reconnect");
    ORVIM_LOG(Debug, kTarget, info_.name + ": event loop shut down, stopping reconnect");
  }
  close_down();
}

void TcpInterface::close_down() {
  if (stopped_) return;
  stopped_ = true;
  connected_ = false;
  boost::system::error_code ec;
  timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  outq_.clear();
}

TcpServer::TcpServer(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink,
                     std::size_t capacity, std::optional<IfacConfig> ifac)
    : io_(io), acceptor_(io), next_id_(next_id), sink_(sink), capacity_(capacity), ifac_(std::move(ifac)) {}

std::optional<std::string> TcpServer::listen(const tcp::endpoint& ep) {
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return ec.message();
  }
  ORVIM_LOG(Info, "reticulum_std::interfaces::tcp", "TCP server listening on " + endpoint_text(ep));
  accept();
  return std::nullopt;
}

tcp::endpoint TcpServer::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void TcpServer::accept() {
  auto self = shared_from_this();
  acceptor_.async_accept([self](const boost::system::error_code& e, tcp::socket s) {
    if (!self->acceptor_.is_open()) return;
    if (!e) {
      boost::system::error_code ec;
      auto peer = s.remote_endpoint(ec);
      RunningInterface::Info info;
      info.id = self->next_id_.fetch_add(1);
      info.name = "tcp_server/" + (ec ? std::string("unknown") : endpoint_text(peer));
      info.hw_mtu = kTcpHwMtu;
      ORVIM_LOG(Info, "reticulum_std::interfaces::tcp",
                "Accepted connection: " + info.name + " (iface:" + std::to_string(info.id) + ")");
      auto iface = std::make_shared<TcpInterface>(std::move(info), std::move(s), self->capacity_, self->sink_);
      iface->start();
      self->sink_.interface_added(iface, self->ifac_);
    } else if (e == asio::error::operation_aborted) {
      return;
    } else {
      ORVIM_LOG(Warn, "reticulum_std::interfaces::tcp", "TCP accept error: " + e.message());
      auto pause = std::make_shared<asio::steady_timer>(self->io_, kAcceptRetryPause);
      pause->async_wait([self, pause](const boost::system::error_code&) {
        if (self->acceptor_.is_open()) self->accept();
      });
      return;
    }
    self->accept();
  });
}

void TcpServer::stop() {
  if (acceptor_.is_open()) ORVIM_LOG(Debug, "reticulum_std::interfaces::tcp", "TCP server shutting down (event loop exited)");
  boost::system::error_code ec;
  acceptor_.close(ec);
}

}  // namespace orvim::reticulum::std_
