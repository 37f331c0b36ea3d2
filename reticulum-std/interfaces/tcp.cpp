#include "reticulum-std/interfaces/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "reticulum-std/interfaces/descriptors.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::interfaces::tcp";
}

void tune_tcp_socket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 5;
  // The idle time before the first probe: TCP_KEEPIDLE on Linux and the BSDs,
  // TCP_KEEPALIVE on macOS.
#if defined(TCP_KEEPIDLE)
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return a.to_string() + ":" + std::to_string(ep.port());
  // The zone is written as the interface number: the library's own text
  // would put the host's name for the interface there, which differs from
  // host to host for the same peer.
  auto v6 = a.to_v6();
  const unsigned long zone = v6.scope_id();
  v6.scope_id(0);
  std::string host = "[" + v6.to_string();
  if (zone != 0) host += "%" + std::to_string(zone);
  return host + "]:" + std::to_string(ep.port());
}

std::int64_t slot_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string slot_source(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

SlotLimits tcp_slot_limits(const ConnectionLimits& limits) {
  SlotLimits s;
  s.max_total = limits.max_connections;
  s.max_per_source = limits.max_per_address.value_or(std::max<std::size_t>(4, limits.max_connections / 16));
  s.reserve_for_new_sources = limits.new_address_reserve.value_or(limits.max_connections / 8);
  return s;
}

void TcpSlot::spoke() {
  if (!slots_) return;
  const std::int64_t now = slot_clock_ms();
  if (!first_ms_) first_ms_ = now;
  const int tier = now - *first_ms_ >= kEstablishedAfterMs ? kEstablishedTier : 1;
  slots_->table.update(ticket_, SlotRank{tier, now}, true);
}

void TcpSlot::release() {
  if (!slots_) return;
  slots_->table.remove(ticket_);
  slots_->held.erase(ticket_);
  slots_.reset();
}

TcpInterface::TcpInterface(Info info, tcp::socket socket, std::size_t capacity, InterfaceSink& sink, TcpSlot slot,
                           std::chrono::milliseconds idle_timeout)
    : RunningInterface(std::move(info)),
      io_(static_cast<asio::io_context&>(socket.get_executor().context())),
      sock_(std::move(socket)),
      timer_(io_),
      sink_(sink),
      capacity_(capacity ? capacity : 1),
      slot_(std::move(slot)),
      idle_timeout_(idle_timeout),
      deadline_(io_.get_executor()),
      connected_(true),
      connected_before_(true) {}

TcpInterface::TcpInterface(Info info, asio::io_context& io, TcpClientConfig cfg, InterfaceSink& sink)
    : RunningInterface(std::move(info)),
      io_(io),
      sock_(io),
      timer_(io),
      client_(std::move(cfg)),
      sink_(sink),
      capacity_(client_->capacity ? client_->capacity : 1),
      deadline_(io.get_executor()) {}

void TcpInterface::start() {
  if (client_) {
    connect();
    return;
  }
  tune_tcp_socket(sock_);
  // A peer that opened a connection owes the node a frame: one that never
  // sends any gives its slot back after the idle deadline.
  watch_deadline(deadline_, idle_timeout_, true, shared_from_this(), "no complete frame within");
  account_buffers();
  do_read();
}

void TcpInterface::connect() {
  if (stopped_) return;
  auto self = shared_from_this();
  std::uint64_t gen = 0;
  {
    std::unique_lock l(wmu_);
    await_caller_write(l);
    gen = ++gen_;
    boost::system::error_code ec;
    sock_.close(ec);
    sock_ = tcp::socket(io_);
  }
  connect_timed_out_ = false;
  timer_.expires_after(client_->connect_timeout);
  timer_.async_wait([self, gen](const boost::system::error_code& e) {
    if (!e && gen == self->gen_ && !self->connected_) {
      self->connect_timed_out_ = true;
      boost::system::error_code ignore;
      self->sock_.cancel(ignore);
    }
  });
  sock_.async_connect(client_->target, [self, gen](const boost::system::error_code& e) {
    if (self->stopped_ || gen != self->gen_) return;
    self->timer_.cancel();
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

std::optional<std::string> TcpInterface::register_for_reads_locked() {
  boost::system::error_code ec;
  const auto protocol = sock_.local_endpoint(ec).protocol();
  if (ec) return ec.message();
  // The descriptor stays open throughout, so a sending thread that writes
  // to it outside wmu_ meanwhile is not disturbed.
  const int fd = sock_.release(ec);
  if (ec) return ec.message();
  write_waited_ = false;
  sock_.assign(protocol, fd, ec);
  if (!ec) return std::nullopt;
  ::close(fd);
  return ec.message();
}

void TcpInterface::on_connected() {
  tune_tcp_socket(sock_);
  // The connect left the descriptor registered for writability, and the
  // reactor never takes that back: every acknowledgement of a frame would
  // then wake the I/O thread for nothing. Registered afresh it waits for
  // reads only, until a write has to wait for room.
  std::optional<std::string> failed;
  {
    std::lock_guard l(wmu_);  // no other thread writes before connected_ is set
    failed = register_for_reads_locked();
  }
  if (failed) {
    lost("TCP interface " + info_.name + " registration error: " + *failed, true);
    return;
  }
  {
    std::lock_guard l(wmu_);
    connected_ = true;
    do_write_locked();  // what was queued while there was no connection
  }
  attempts_ = 0;
  hdlc_deframer_reset(deframer_);
  ORVIM_LOG(Info, kTarget, info_.name + ": connected to " + endpoint_text(client_->target));
  if (connected_before_) sink_.interface_reconnected(info_.id);
  connected_before_ = true;
  do_read();
}

namespace {

// Reads go through one buffer per I/O thread, shared by the connections it
// serves: a connection holds no read buffer while it waits, and a large
// frame arrives in a few dozen reads instead of one per 2000 bytes. The
// reads of one readiness stop after kReadsPerWake so that a peer that keeps
// its socket full cannot hold back the others on the thread.
constexpr std::size_t kReadRun = 64 * 1024;
constexpr int kReadsPerWake = 16;

std::span<std::uint8_t> read_run() {
  thread_local std::vector<std::uint8_t> run(kReadRun);
  return run;
}

}  // namespace

void TcpInterface::do_read() {
  auto self = shared_from_this();
  const std::uint64_t gen = gen_;
  sock_.async_wait(tcp::socket::wait_read, [self, gen](const boost::system::error_code& e) {
    if (self->stopped_ || gen != self->gen_) return;
    // The wait that was pending when the socket was registered afresh ended
    // cancelled by it (or had already seen the socket readable): it waits
    // again on the new registration.
    const bool reregistered = std::exchange(self->read_reregistered_, false);
    if (e == asio::error::operation_aborted && reregistered) {
      self->do_read();
      return;
    }
    if (e) {
      self->lost("TCP interface " + self->info_.name + " readability error: " + e.message(), true);
      return;
    }
    boost::system::error_code ec;
    // Once per connection: the flag is remembered by the socket object, and
    // setting it again would cost a system call on every wake.
    if (!self->sock_.non_blocking()) self->sock_.non_blocking(true, ec);
    // Readable: read without waiting until the socket has nothing left.
    for (int i = 0; i < kReadsPerWake && !ec; ++i) {
      const std::span<std::uint8_t> run = read_run();
      const std::size_t n = self->sock_.read_some(asio::buffer(run.data(), run.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        self->lost(ec == asio::error::eof ? "TCP interface " + self->info_.name + " disconnected (EOF)"
                                          : "TCP interface " + self->info_.name + " read error: " + ec.message(),
                   true);
        return;
      }
      self->stats_->rx_bytes.fetch_add(n, std::memory_order_relaxed);
      // A frame over the size bound is noise as much as one that does not
      // decode; the driver judges the others as it takes them.
      auto [frames, completed, noise_limit] = read_frames(self->deframer_, ByteSpan(run.data(), n), *self);
      self->account_buffers();
      if (noise_limit) self->drop_peer(noise_reason());
      for (auto& f : frames) {
        if (self->stopped_ || gen != self->gen_) return;
        self->sink_.frame_received(self->info_.id, std::move(f));
      }
      if (self->stopped_ || gen != self->gen_ || !self->connected_) return;
      self->deadline_.after_read(completed, holds_unfinished_frame(self->deframer_));
      // A read that did not fill the buffer emptied the socket: another
      // would only say so. Waiting again re-arms the descriptor, which
      // reports at once any bytes that came in since.
      if (n < run.size()) break;
    }
    self->do_read();
  });
}

Interface::SendResult TcpInterface::send_with_flag(ByteSpan bytes, bool) {
  std::lock_guard l(wmu_);
  if (stopped_) return SendResult::Closed;
  if (connected_ && !writing_ && !io_.get_executor().running_in_this_thread()) {
    if (LaterWrites* later = LaterWrites::open_here()) {
      // Written as soon as the caller lets the node lock go, so not held to
      // the queue's bound, as a frame written at once is not.
      outq_.emplace_back(bytes.begin(), bytes.end());
      outq_bytes_ += bytes.size();
      account_writes_locked();
      later->add(shared_from_this());
      return SendResult::Sent;
    }
  }
  // Nothing ahead of it: the frame goes out now, on this thread.
  if (connected_ && !writing_ && !caller_writing_ && outq_.empty()) return write_now_locked(bytes);
  if (outq_.size() >= capacity_) return SendResult::NoCapacity;
  outq_.emplace_back(bytes.begin(), bytes.end());
  outq_bytes_ += bytes.size();
  if (connected_ && !writing_) do_write_locked();
  account_writes_locked();
  return SendResult::Sent;
}

namespace {

// Frames are encoded into the thread's own buffer: a connection keeps no
// encode buffer between frames (a server holds hundreds), and a large frame
// is not allocated and faulted in anew each time. The buffer only grows
// (to the room the largest frame so far needed), so it is never cleared
// and refilled with zeros, and the encoder writes straight into it.
ByteSpan encode_into_buffer(std::span<const ByteSpan> pieces) {
  thread_local Bytes encoded;
  std::size_t n = 0;
  for (ByteSpan p : pieces) n += p.size();
  const std::size_t room = hdlc_encode_room(n);
  if (encoded.size() < room) encoded.resize(room);
  return ByteSpan(encoded).first(hdlc_encode_into(pieces, encoded));
}
ByteSpan encode_into_buffer(ByteSpan frame) { return encode_into_buffer(std::span<const ByteSpan>(&frame, 1)); }

bool write_would_block(ssize_t n, int err) { return n >= 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

Interface::SendResult TcpInterface::send_pieces(ByteSpan head, const SharedBytes& tail) {
  {
    std::lock_guard l(wmu_);
    // What send_with_flag writes at once is encoded from the two pieces;
    // a frame that has to wait in the queue is joined there instead.
    if (connected_ && !stopped_ && !writing_ && !caller_writing_ && outq_.empty() &&
        (io_.get_executor().running_in_this_thread() || !LaterWrites::open_here())) {
      const ByteSpan pieces[] = {head, tail.view};
      return write_now_locked(pieces);
    }
  }
  return RunningInterface::send_pieces(head, tail);
}

Interface::SendResult TcpInterface::write_now_locked(ByteSpan frame) {
  return write_now_locked(std::span<const ByteSpan>(&frame, 1));
}

Interface::SendResult TcpInterface::write_now_locked(std::span<const ByteSpan> frame) {
  const ByteSpan encoded = encode_into_buffer(frame);
  const ssize_t n = ::send(sock_.native_handle(), encoded.data(), encoded.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const int err = errno;
  if (n == static_cast<ssize_t>(encoded.size())) {
    stats_->tx_bytes.fetch_add(encoded.size(), std::memory_order_relaxed);
    return SendResult::Sent;
  }
  if (!write_would_block(n, err)) {
    // The frame is lost with the connection, as when a queued frame's
    // write fails.
    write_failed_locked(err);
    return SendResult::Sent;
  }
  Bytes& queued = outq_.emplace_back();
  for (ByteSpan piece : frame) queued.insert(queued.end(), piece.begin(), piece.end());
  outq_bytes_ += queued.size();
  write_rest_locked(encoded, n > 0 ? static_cast<std::size_t>(n) : 0);
  account_writes_locked();
  return SendResult::Sent;
}

void TcpInterface::write_later_frames() {
  std::unique_lock l(wmu_);
  while (connected_ && !stopped_ && !writing_ && !caller_writing_ && !close_waiting_ && !outq_.empty()) {
    // The frame stays first in the queue while it is written: the others
    // only add behind it, and none closes the socket meanwhile.
    caller_writing_ = true;
    const Bytes& frame = outq_.front();
    const int fd = sock_.native_handle();
    l.unlock();
    const ByteSpan encoded = encode_into_buffer(frame);
    const ssize_t n = ::send(fd, encoded.data(), encoded.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int err = errno;
    l.lock();
    caller_writing_ = false;
    caller_wrote_.notify_all();
    if (n == static_cast<ssize_t>(encoded.size())) {
      stats_->tx_bytes.fetch_add(encoded.size(), std::memory_order_relaxed);
      outq_bytes_ -= frame.size();
      outq_.pop_front();
      continue;
    }
    if (!write_would_block(n, err)) {
      outq_bytes_ -= frame.size();
      outq_.pop_front();
      write_failed_locked(err);
    } else {
      write_rest_locked(encoded, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    break;
  }
  account_writes_locked();
}

void TcpInterface::write_failed_locked(int err) {
  // The I/O thread ends the connection.
  auto self = shared_from_this();
  const std::uint64_t gen = gen_;
  const std::string why = std::generic_category().message(err);
  asio::post(io_, [self, gen, why] {
    if (gen == self->gen_) self->lost("TCP interface " + self->info_.name + " write error: " + why, true);
  });
}

void TcpInterface::write_rest_locked(ByteSpan encoded, std::size_t taken) {
  // The socket took part of the queue's first frame or none: the rest goes
  // out from the I/O thread, that frame still first as the one being
  // written.
  wbuf_.assign(encoded.begin() + static_cast<std::ptrdiff_t>(taken), encoded.end());
  stats_->tx_bytes.fetch_add(taken, std::memory_order_relaxed);
  writing_ = true;
  if (io_.get_executor().running_in_this_thread()) {
    continue_write_locked();
    return;
  }
  auto self = shared_from_this();
  const std::uint64_t gen = gen_;
  asio::post(io_, [self, gen] {
    std::lock_guard l(self->wmu_);
    if (gen == self->gen_ && self->writing_) self->continue_write_locked();
  });
}

void TcpInterface::await_caller_write(std::unique_lock<std::mutex>& l) {
  close_waiting_ = true;
  caller_wrote_.wait(l, [this] { return !caller_writing_; });
  close_waiting_ = false;
}

void TcpInterface::do_write_locked() {
  if (caller_writing_) return;  // that thread writes what is queued behind its frame
  if (outq_.empty() || !connected_ || stopped_) {
    writing_ = false;
    return;
  }
  if (!io_.get_executor().running_in_this_thread()) {
    // Writes in progress belong to the I/O thread.
    auto self = shared_from_this();
    asio::post(io_, [self] {
      std::lock_guard l(self->wmu_);
      if (!self->writing_) self->do_write_locked();
    });
    return;
  }
  writing_ = true;
  hdlc_encode(outq_.front(), wbuf_);
  continue_write_locked();
}

void TcpInterface::continue_write_locked() {
  auto self = shared_from_this();
  const std::uint64_t gen = gen_;
  write_waited_ = true;  // the write may wait for room, which registers the socket for writability
  asio::async_write(sock_, asio::buffer(wbuf_),
                    [self, gen](const boost::system::error_code& e, std::size_t n) {
                      std::unique_lock l(self->wmu_);
                      if (self->stopped_ || gen != self->gen_) return;
                      self->writing_ = false;
                      // The frame is done with either way: on an error it is
                      // lost, not written again on the next connection (a
                      // peer may already hold part of it, and the protocol
                      // above recovers lost packets itself). Frames still
                      // queued behind it go out once the link is back.
                      self->outq_bytes_ -= self->outq_.front().size();
                      self->outq_.pop_front();
                      if (e) {
                        l.unlock();
                        self->lost("TCP interface " + self->info_.name + " write error: " + e.message(), true);
                        return;
                      }
                      self->stats_->tx_bytes.fetch_add(n, std::memory_order_relaxed);
                      self->wbuf_.clear();
                      trim_buffer(self->wbuf_);
                      self->do_write_locked();
                      self->account_writes_locked();
                      if (self->writing_ || !self->outq_.empty() || !self->write_waited_) return;
                      // The queue is written: the socket's registration for
                      // writability, which the reactor never takes back,
                      // would wake the I/O thread at every acknowledgement
                      // from here on. Registered afresh it waits for reads
                      // only; the read waiting now is cancelled by that and
                      // waits again.
                      self->read_reregistered_ = true;
                      if (auto failed = self->register_for_reads_locked()) {
                        l.unlock();
                        self->lost("TCP interface " + self->info_.name + " registration error: " + *failed, true);
                      }
                    });
}

void TcpInterface::account_buffers() {
  read_held_.store(held_bytes(0, deframer_, Bytes{}, 0), std::memory_order_relaxed);
  publish_held();
}

void TcpInterface::account_writes_locked() {
  // The encode buffer is trimmed only by a finished write: a write cut off
  // by a lost connection may still own it.
  write_held_.store(wbuf_.capacity() + outq_bytes_, std::memory_order_relaxed);
  publish_held();
}

void TcpInterface::publish_held() {
  stats_->buffered_bytes.store(read_held_.load(std::memory_order_relaxed) + write_held_.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
}

void TcpInterface::drop_peer(const std::string& why) {
  if (stopped_ || !connected_) return;
  ORVIM_LOG(Warn, kTarget, "TCP interface " + info_.name + " closed: " + why);
  lost("", false);
}

void TcpInterface::evict(const std::string& why) {
  if (stopped_ || !connected_) return;
  ORVIM_LOG(Debug, kTarget, "TCP interface " + info_.name + " closed: " + why);
  lost("", false);
}

void TcpInterface::lost(const std::string& text, bool debug_line) {
  if (stopped_) return;
  bool was_connected = false;
  {
    std::unique_lock l(wmu_);
    await_caller_write(l);
    // Every completion of this connection still on its way is stale from here.
    ++gen_;
    was_connected = connected_;
    connected_ = false;
    if (writing_) {
      // The frame in flight is lost with the connection, as when its own
      // write fails.
      outq_bytes_ -= outq_.front().size();
      outq_.pop_front();
    }
    writing_ = false;
    boost::system::error_code ec;
    sock_.close(ec);
    account_writes_locked();
  }
  hdlc_deframer_reset(deframer_);
  account_buffers();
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
  const std::uint64_t gen = gen_;
  timer_.expires_after(client_->reconnect_interval);
  timer_.async_wait([self, gen](const boost::system::error_code& e) {
    if (!e && gen == self->gen_) self->connect();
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
  {
    std::unique_lock l(wmu_);
    await_caller_write(l);
    stopped_ = true;
    connected_ = false;
    ++gen_;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    outq_.clear();
    outq_bytes_ = 0;
    write_held_.store(0, std::memory_order_relaxed);
  }
  timer_.cancel();
  deadline_.cancel();
  Bytes().swap(deframer_.buffer);
  read_held_.store(0, std::memory_order_relaxed);
  stats_->buffered_bytes.store(0, std::memory_order_relaxed);
  slot_.release();
}

TcpServer::TcpServer(asio::io_context& io, std::atomic<std::uint64_t>& next_id, InterfaceSink& sink,
                     std::size_t capacity, std::optional<IfacConfig> ifac, ConnectionLimits limits)
    : io_(io),
      acceptor_(io),
      next_id_(next_id),
      sink_(sink),
      capacity_(capacity),
      ifac_(std::move(ifac)),
      limits_(limits),
      slots_(std::make_shared<TcpSlots>(tcp_slot_limits(limits))) {}

std::optional<std::string> TcpServer::listen(const tcp::endpoint& ep) {
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  // 128 handshakes may wait while the node is busy: beyond that the kernel
  // stops answering SYNs, so a connect flood queues in the peers' retries
  // instead of in this process's kernel memory.
  if (!ec) acceptor_.listen(kTcpListenBacklog, ec);
  // The accept that sheds a pending connection must not wait for one.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    acceptor_.close();
    return ec.message();
  }
  spare_.hold();
  listen_text_ = endpoint_text(ep);
  ORVIM_LOG(Info, "reticulum_std::interfaces::tcp", "TCP server listening on " + listen_text_);
  accept();
  return std::nullopt;
}

tcp::endpoint TcpServer::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void TcpServer::accept() {
  auto self = shared_from_this();
  // The peer's address comes with the accept: a peer that has already reset
  // the connection leaves a socket that no longer knows it.
  acceptor_.async_accept(accept_peer_, [self](const boost::system::error_code& e, tcp::socket s) {
    if (!self->acceptor_.is_open()) return;
    if (!e) {
      self->take(std::move(s), self->accept_peer_, false);
      self->accept();
      return;
    }
    if (e == asio::error::operation_aborted) return;
    const bool no_descriptors = e == asio::error::no_descriptors || e.value() == ENFILE;
    const bool was_crowded = self->crowded_;
    // Out of descriptors: take the pending connection with the spare one
    // and keep it in place of an idle connection or close it, so accepting
    // neither spins on the same failure nor stalls until a connection ends.
    const Shed shed = no_descriptors ? self->shed_pending() : Shed::no_spare;
    if (shed == Shed::nothing_pending) {
      // The system refuses accept() for want of a descriptor before it
      // looks for a connection, so at the limit an accept fails at once
      // with nobody waiting: wait until one is, instead of spinning.
      self->acceptor_.async_wait(tcp::acceptor::wait_read, [self](const boost::system::error_code& w) {
        if (self->acceptor_.is_open() && w != asio::error::operation_aborted) self->accept();
      });
      return;
    }
    // A flood that keeps the process out of descriptors warns once per
    // stretch of crowding, like the displacements it causes.
    if (shed == Shed::taken && was_crowded) ORVIM_LOG(Debug, kTarget, "TCP accept error: " + e.message());
    else ORVIM_LOG(Warn, kTarget, "TCP accept error: " + e.message());
    if (shed == Shed::taken) {
      self->accept();
      return;
    }
    auto pause = std::make_shared<asio::steady_timer>(self->io_, kAcceptRetryPause);
    pause->async_wait([self, pause](const boost::system::error_code&) {
      if (self->acceptor_.is_open()) self->accept();
    });
  });
}

void TcpServer::take(tcp::socket s, const tcp::endpoint& peer, bool out_of_descriptors) {
  boost::system::error_code ec;
  const std::string peer_text = endpoint_text(peer);
  std::string source = slot_source(peer.address());
  // Fewer descriptors left than the node keeps for its own sockets (the
  // newcomer's counted): hold no more connections than now, so the
  // newcomer takes the place of the one least worth keeping.
  std::optional<std::string> pressure;
  if (out_of_descriptors) {
    pressure = "out of file descriptors";
  } else if (auto h = headroom_now(); h && h->short_of_reserve()) {
    pressure = "file descriptors low (" + std::to_string(h->free) + " of " + std::to_string(h->limit) + " free)";
  }
  if (!make_room(source, peer_text, pressure)) {
    s.close(ec);
    return;
  }
  RunningInterface::Info info;
  info.id = next_id_.fetch_add(1);
  info.name = "tcp_server/" + peer_text;
  info.hw_mtu = kTcpHwMtu;
  ORVIM_LOG(Info, kTarget, "Accepted connection: " + info.name + " (iface:" + std::to_string(info.id) + ")");
  const auto ticket = slots_->table.add(std::move(source), SlotRank{0, slot_clock_ms()}, true);
  auto iface = std::make_shared<TcpInterface>(std::move(info), std::move(s), capacity_, sink_,
                                              TcpSlot(slots_, ticket), limits_.idle_timeout);
  slots_->held[ticket] = iface;
  iface->start();
  sink_.interface_added(iface, ifac_);
}

std::optional<DescriptorHeadroom> TcpServer::headroom_now() {
  // Listing the open descriptors costs in proportion to their number: far
  // from the reserve it is done again only after half the margin could have
  // been spent by accepts, or a second on, whichever comes first.
  const std::int64_t now = slot_clock_ms();
  if (unchecked_accepts_ > 0 && now - headroom_checked_ms_ < 1000) {
    --unchecked_accepts_;
    return std::nullopt;
  }
  auto h = descriptor_headroom();
  headroom_checked_ms_ = now;
  unchecked_accepts_ = h && h->free > h->reserve ? (h->free - h->reserve) / 2 : 0;
  if (!h) unchecked_accepts_ = std::numeric_limits<std::size_t>::max();
  return h;
}

TcpServer::Shed TcpServer::shed_pending() {
  if (!spare_.release()) return Shed::no_spare;
  tcp::socket s(io_);
  tcp::endpoint peer;
  boost::system::error_code ec;
  acceptor_.accept(s, peer, ec);
  const bool taken = !ec;
  if (taken) take(std::move(s), peer, true);
  // Without the spare back (another part of the process took the
  // descriptor) the server falls back to pausing between failed accepts.
  if (!spare_.hold()) return Shed::no_spare;
  return taken ? Shed::taken : Shed::nothing_pending;
}

bool TcpServer::make_room(const std::string& source, const std::string& peer_text,
                          const std::optional<std::string>& pressure) {
  slots_->table.note_arrival(source, slot_clock_ms());
  const auto d = slots_->table.decide(source, pressure ? slots_->table.size() : slots_->table.limits().max_total);
  if (d.admitted && !d.evict) {
    crowded_ = false;
    return true;
  }
  const std::string head =
      "TCP server on " + listen_text_ + ": " +
      (pressure ? *pressure : "connection limit (" + std::to_string(slots_->table.limits().max_total) + ") reached") +
      ", ";
  // A flood of newcomers warns once per stretch of crowding.
  auto note = [&](const std::string& line) {
    if (!crowded_) ORVIM_LOG(Warn, kTarget, line);
    else ORVIM_LOG(Debug, kTarget, line);
    crowded_ = true;
  };
  if (!d.admitted) {
    note(head + "refusing " + peer_text);
    return false;
  }
  std::shared_ptr<TcpInterface> victim;
  if (auto it = slots_->held.find(*d.evict); it != slots_->held.end()) victim = it->second.lock();
  note(head + "closing " + (victim ? victim->info().name : std::string("a connection")) + " for " + peer_text);
  if (victim) victim->evict("quiet longest, displaced by " + peer_text);
  // Whatever the victim's state, its slot is free from here on.
  slots_->table.remove(*d.evict);
  slots_->held.erase(*d.evict);
  return true;
}

void TcpServer::stop() {
  if (acceptor_.is_open()) ORVIM_LOG(Debug, "reticulum_std::interfaces::tcp", "TCP server shutting down (event loop exited)");
  boost::system::error_code ec;
  acceptor_.close(ec);
  spare_.release();
}

}  // namespace orvim::reticulum::std_
