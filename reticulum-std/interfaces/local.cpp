/*
 * Carries frames over a Unix-domain stream socket, for accepted clients and for the connecting
 * side alike. The server takes a place in its gauge for a client and gives the socket to an
 * interface, which it starts and reports to the sink. An interface runs a read chain that passes
 * decoded frames to the sink and a write chain that drains a bounded queue one frame at a time.
 * Pending handlers hold a shared pointer to their object, so it may be closed under them: they
 * then find it closed and return.
 */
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

LocalInterface::LocalInterface(Info info, local_stream::socket s, InterfaceSink& sink, std::size_t capacity,
                               ConnectionSlot slot, std::chrono::milliseconds idle_timeout)
    : RunningInterface(std::move(info)),
      sock_(std::move(s)),
      sink_(sink),
      capacity_(capacity ? capacity : 1),
      slot_(std::move(slot)),
      idle_timeout_(idle_timeout),
      deadline_(sock_.get_executor()) {}

// Takes shared_from_this, so the object must already belong to a shared_ptr; the constructor could
// not do this work.
void LocalInterface::start() {
  watch_deadline(deadline_, idle_timeout_, false, shared_from_this(), "unfinished frame not completed within");
  account_buffers();
  do_read();
}

void LocalInterface::account_buffers() {
  stats_->buffered_bytes.store(held_bytes(rbuf_.size(), deframer_, wbuf_, outq_bytes_), std::memory_order_relaxed);
}

void LocalInterface::drop_peer(const std::string& why) {
  if (stopped_) return;
  ORVIM_LOG(Warn, kTarget, "Local interface " + info_.name + " closed: " + why);
  end("Local interface " + info_.name + " dropped");
}

void LocalInterface::do_read() {
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(rbuf_), [self](const boost::system::error_code& e, std::size_t n) {
    // Closing the socket completes a pending read with an error; the check keeps that from being
    // reported as a lost connection.
    if (self->stopped_) return;
    if (e) {
      self->end(e == asio::error::eof ? "Local interface " + self->info_.name + " disconnected (EOF)"
                                      : "Local interface " + self->info_.name + " read error: " + e.message());
      return;
    }
    self->stats_->rx_bytes.fetch_add(n, std::memory_order_relaxed);
    auto [frames, completed, noise_limit] = read_frames(self->deframer_, ByteSpan(self->rbuf_.data(), n), *self);
    self->account_buffers();
    // Dropping the peer sets stopped_, so the loop below then delivers none of the frames decoded
    // from this read.
    if (noise_limit) self->drop_peer(noise_reason());
    for (auto& f : frames) {
      if (self->stopped_) return;
      self->sink_.frame_received(self->info_.id, std::move(f));
    }
    if (self->stopped_) return;
    self->deadline_.after_read(completed, holds_unfinished_frame(self->deframer_));
    self->do_read();
  });
}

Interface::SendResult LocalInterface::send_with_flag(ByteSpan bytes, bool) {
  if (stopped_) return SendResult::Closed;
  // The frame being written stays at the front until its write completes and so counts here: with
  // a capacity of 1, a second frame is refused until the first is out.
  if (outq_.size() >= capacity_) return SendResult::NoCapacity;
  outq_.emplace_back(bytes.begin(), bytes.end());
  outq_bytes_ += bytes.size();
  if (!writing_) do_write();
  account_buffers();
  return SendResult::Sent;
}

void LocalInterface::do_write() {
  if (outq_.empty() || stopped_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // wbuf_ must stay unchanged until the write completes; writing_ keeps a second write from
  // starting and encoding over it.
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
    self->outq_bytes_ -= self->outq_.front().size();
    self->outq_.pop_front();
    self->wbuf_.clear();
    trim_buffer(self->wbuf_);
    self->do_write();
    self->account_buffers();
  });
}

// Reports the loss to the sink at most once, since close_down sets stopped_ first. stop() goes
// straight to close_down, so a close asked for by the driver is not reported.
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
  deadline_.cancel();
  sock_.close(ec);
  // The queue can be cleared under a pending write because its handler returns on stopped_ before
  // it reaches outq_.front(). wbuf_ is left alone, as that write may still refer to it.
  outq_.clear();
  outq_bytes_ = 0;
  Bytes().swap(deframer_.buffer);
  stats_->buffered_bytes.store(0, std::memory_order_relaxed);
  slot_.release();
}

LocalServer::LocalServer(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink,
                         std::string instance, ConnectionLimits limits)
    : acceptor_(io),
      next_id_(next_id),
      sink_(sink),
      logical_("rns/" + instance),
      limits_(limits),
      gauge_(std::make_shared<ConnectionGauge>(limits.max_connections)) {}

Result<void, std::string> LocalServer::listen(const std::filesystem::path& path) {
  if (auto r = rpc::clear_stale_socket(path); !r) return r;
  boost::system::error_code ec;
  local_stream::endpoint ep(path.string());
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  // The mode is set between bind, which creates the file, and listen: until listen runs no connect
  // succeeds, so none gets in under a wider mode.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return unexpected(ec.message());
  }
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
      // The handler holds the timer as well as the server; without that the timer would be
      // destroyed on return and its wait cancelled.
      pause->async_wait([self, pause](const boost::system::error_code&) {
        if (self->acceptor_.is_open()) self->accept();
      });
      return;
    } else if (!self->gauge_->try_take()) {
      const std::string line =
          "Local server: connection limit (" + std::to_string(self->gauge_->max()) + ") reached, refusing a client";
      if (!self->refusing_) ORVIM_LOG(Warn, kTarget, line);
      else ORVIM_LOG(Debug, kTarget, line);
      self->refusing_ = true;
      boost::system::error_code ec;
      s.close(ec);
    } else {
      self->refusing_ = false;
      // For instance "default" the names run Local[rns/default]/0, Local[rns/default]/1 and so on;
      // a refused client uses up neither a number nor an id.
      RunningInterface::Info info{self->next_id_.fetch_add(1), "Local[" + self->logical_ + "]/" + std::to_string(self->clients_++),
                                  kLocalHwMtu, std::nullopt, true};
      ORVIM_LOG(Info, kTarget, "Local client connected: " + info.name + " (iface:" + std::to_string(info.id) + ")");
      auto iface = std::make_shared<LocalInterface>(std::move(info), std::move(s), self->sink_, kLocalCapacity,
                                                    ConnectionSlot(self->gauge_), self->limits_.idle_timeout);
      // Asio never runs a handler inside the call that starts the operation, so on the one I/O
      // thread the first read is handled after interface_added.
      iface->start();
      self->sink_.interface_added(iface, std::nullopt);
    }
    self->accept();
  });
}

void LocalServer::stop() {
  if (acceptor_.is_open()) ORVIM_LOG(Debug, kTarget, "Local server shutting down (event loop exited)");
  boost::system::error_code ec;
  // The socket file stays: the next server start of this instance removes
  // it before binding.
  acceptor_.close(ec);
}

Result<std::shared_ptr<LocalInterface>, std::string> connect_local_client(asio::io_context& io, InterfaceId id,
                                                                          const std::string& instance,
                                                                          const std::filesystem::path& path,
                                                                          InterfaceSink& sink) {
  // Comes before the endpoint is built, because Asio throws on a path too long for a socket
  // address.
  if (auto r = rpc::check_socket_path(path); !r) return unexpected(r.error());
  local_stream::socket s(io);
  boost::system::error_code ec;
  s.connect(local_stream::endpoint(path.string()), ec);
  if (ec) return unexpected(ec.message());
  RunningInterface::Info info{id, "LocalClient[" + instance + "]", kLocalHwMtu, std::nullopt, false};
  // The interface comes back not yet started: nothing is read until start() is called. It has the
  // default slot and a zero idle timeout, as no server accepted it.
  return std::make_shared<LocalInterface>(std::move(info), std::move(s), sink, kLocalCapacity);
}

}  // namespace orvim::reticulum::std_
