/*
 * Carries packets as plain UDP datagrams, one packet each, without framing. Once bind() has
 * succeeded, start() arms a receive whose handler passes each non-empty datagram to the sink and
 * arms the next. Outgoing packets are copied into a queue that pump() drains one datagram at a
 * time towards the forward endpoint. No lock is taken here, so calls and completion handlers must
 * not overlap.
 */
#include "reticulum-std/interfaces/udp.hpp"

#include "base/log.hpp"

namespace orvim::reticulum::std_ {

UdpInterface::UdpInterface(Info info, asio::io_context& io, InterfaceSink& sink, udp::endpoint forward)
    : RunningInterface(std::move(info)), sock_(io), sink_(sink), forward_(forward) {}

std::optional<std::string> UdpInterface::bind(const udp::endpoint& listen) {
  boost::system::error_code ec;
  sock_.open(listen.protocol(), ec);
  // No address reuse: a second socket on the same port would take a share
  // of this interface's datagrams.
  if (!ec) sock_.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) sock_.bind(listen, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

udp::endpoint UdpInterface::local_endpoint() const {
  boost::system::error_code ec;
  return sock_.local_endpoint(ec);
}

void UdpInterface::start() { receive(); }

void UdpInterface::receive() {
  // The captured pointer keeps the receive buffer and sender endpoint alive until the handler has
  // run; the object must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  sock_.async_receive_from(asio::buffer(rbuf_), from_, [self](const boost::system::error_code& e, std::size_t n) {
    if (self->stopped_) return;
    if (e == asio::error::operation_aborted) return;
    if (e) {
      // A receive error ends the interface for good.
      ORVIM_LOG(Warn, "reticulum_std::interfaces::udp", "UDP " + self->info_.name + " recv error: " + e.message());
      // Closed before the sink hears of it, so a send made from that callback gets Closed.
      self->close_down();
      self->sink_.interface_gone(self->info_.id);
      return;
    }
    if (n > 0) {
      self->stats_->rx_bytes.fetch_add(n, std::memory_order_relaxed);
      self->sink_.frame_received(self->info_.id, Bytes(self->rbuf_.begin(), self->rbuf_.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    // Checked again because the sink may have stopped the interface while handling the frame.
    if (!self->stopped_) self->receive();
  });
}

Interface::SendResult UdpInterface::send_with_flag(ByteSpan bytes, bool) {
  if (stopped_) return SendResult::Closed;
  // The datagram in flight counts too, as it leaves the queue only on completion.
  if (outq_.size() >= kUdpCapacity) return SendResult::NoCapacity;
  outq_.emplace_back(bytes.begin(), bytes.end());
  if (!sending_) pump();
  return SendResult::Sent;
}

void UdpInterface::pump() {
  if (outq_.empty() || stopped_) {
    sending_ = false;
    return;
  }
  sending_ = true;
  auto self = shared_from_this();
  // Asio does not copy the bytes, so the front entry must stay queued until the handler runs.
  sock_.async_send_to(asio::buffer(outq_.front()), forward_, [self](const boost::system::error_code& e, std::size_t n) {
    // close_down() has emptied the queue by then, so pop_front() below would be undefined.
    if (self->stopped_) return;
    if (!e) self->stats_->tx_bytes.fetch_add(n, std::memory_order_relaxed);
    else ORVIM_LOG(Warn, "reticulum_std::interfaces::udp", "UDP " + self->info_.name + " send error: " + e.message());
    // A failed datagram is dropped, not retried, and the next one goes out.
    self->outq_.pop_front();
    self->pump();
  });
}

void UdpInterface::stop() {
  if (!stopped_) ORVIM_LOG(Debug, "reticulum_std::interfaces::udp", "UDP " + info_.name + " outgoing channel closed");
  close_down();
}

void UdpInterface::close_down() {
  stopped_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  outq_.clear();
}

}  // namespace orvim::reticulum::std_
