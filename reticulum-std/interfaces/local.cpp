#include "reticulum-std/interfaces/local.hpp"

#include <sys/stat.h>

#include "base/log.hpp"
#include "reticulum-std/rpc/server.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::interfaces::local";
}

std::string local_socket_file_name(std::string_view logical) {
  std::string s = "quendaril-" + std::string(logical);
  for (char& c : s)
    if (c == '/') c = '-';
  return s;
}

LocalInterface::LocalInterface(Info info, local_stream::socket s, InterfaceSink& sink, std::size_t capacity)
    : RunningInterface(std::move(info)), sock_(std::move(s)), sink_(sink), capacity_(capacity ? capacity : 1) {}

void LocalInterface::start() { do_read(); }

void LocalInterface::do_read() {
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(rbuf_), [self](const boost::system::error_code& e, std::size_t n) {
    if (self->stopped_) return;
    if (e) {
      self->end(e == asio::error::eof ? "Local interface " + self->info_.name + " disconnected (EOF)"
                                      : "Local interface " + self->info_.name + " read error: " + e.message());
      return;
    }
    self->stats_->rx_bytes.fetch_add(n, std::memory_order_relaxed);
    for (auto& f : hdlc_decode(self->deframer_, ByteSpan(self->rbuf_.data(), n))) {
      if (self->stopped_) return;
      self->sink_.frame_received(self->info_.id, std::move(f));
    }
    if (!self->stopped_) self->do_read();
  });
}

Interface::SendResult LocalInterface::send_with_flag(ByteSpan bytes, bool) {
  if (stopped_) return SendResult::Closed;
  if (outq_.size() >= capacity_) return SendResult::NoCapacity;
  outq_.emplace_back(bytes.begin(), bytes.end());
  if (!writing_) do_write();
  return SendResult::Sent;
}

void LocalInterface::do_write() {
  if (outq_.empty() || stopped_) {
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
      self->end("Local interface " + self->info_.name + " write error: " + e.message());
      return;
    }
    self->stats_->tx_bytes.fetch_add(n, std::memory_order_relaxed);
    self->outq_.pop_front();
    self->do_write();
  });
}

void LocalInterface::end(const std::string& why) {
  if (stopped_) return;
  ORVIM_LOG(Debug, kTarget, why);
  close_down();
  sink_.interface_gone(info_.id);
}

void LocalInterface::stop() {
  if (!stopped_) ORVIM_LOG(Debug, kTarget, "Local interface " + info_.name + " outgoing channel closed");
  close_down();
}

void LocalInterface::close_down() {
  stopped_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  outq_.clear();
}

LocalServer::LocalServer(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink,
                         std::string instance)
    : acceptor_(io), next_id_(next_id), sink_(sink), logical_("rns/" + instance) {}

Result<void, std::string> LocalServer::listen(const std::filesystem::path& path) {
  if (auto r = rpc::clear_stale_socket(path); !r) return r;
  boost::system::error_code ec;
  local_stream::endpoint ep(path.string());
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return unexpected("local socket " + path.string() + ": " + ec.message());
  }
  path_ = path;
  ORVIM_LOG(Info, kTarget, "Local server listening on socket " + logical_);
  accept();
  return {};
}

void LocalServer::accept() {
  auto self = shared_from_this();
  acceptor_.async_accept([self](const boost::system::error_code& e, local_stream::socket s) {
    if (!self->acceptor_.is_open()) return;
    if (e) {
      ORVIM_LOG(Warn, kTarget, "Local accept error: " + e.message());
      auto pause = std::make_shared<asio::steady_timer>(self->acceptor_.get_executor(), kAcceptRetryPause);
      pause->async_wait([self, pause](const boost::system::error_code&) {
        if (self->acceptor_.is_open()) self->accept();
      });
      return;
    } else {
      RunningInterface::Info info{self->next_id_.fetch_add(1), "Local[" + self->logical_ + "]/" + std::to_string(self->clients_++),
                                  kLocalHwMtu, std::nullopt, true};
      ORVIM_LOG(Info, kTarget, "Local client connected: " + info.name + " (iface:" + std::to_string(info.id) + ")");
      auto iface = std::make_shared<LocalInterface>(std::move(info), std::move(s), self->sink_, kLocalCapacity);
      iface->start();
      self->sink_.interface_added(iface, std::nullopt);
    }
    self->accept();
  });
}

void LocalServer::stop() {
  if (acceptor_.is_open()) ORVIM_LOG(Debug, kTarget, "Local server shutting down (event loop exited)");
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::shared_ptr<LocalInterface>, std::string> connect_local_client(asio::io_context& io, InterfaceId id,
                                                                          const std::string& instance,
                                                                          const std::filesystem::path& path,
                                                                          InterfaceSink& sink) {
  local_stream::socket s(io);
  boost::system::error_code ec;
  s.connect(local_stream::endpoint(path.string()), ec);
  if (ec) return unexpected("cannot connect to shared instance " + path.string() + ": " + ec.message());
  RunningInterface::Info info{id, "LocalClient[" + instance + "]", kLocalHwMtu, std::nullopt, false};
  return std::make_shared<LocalInterface>(std::move(info), std::move(s), sink, kLocalCapacity);
}

}  // namespace orvim::reticulum::std_
