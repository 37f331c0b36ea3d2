#include "reticulum-std/interfaces/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "base/log.hpp"
#include "reticulum-core/packet/framing.hpp"
#include "reticulum-std/interfaces/serial_speed.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::interfaces::serial";

// The termios code of a line speed; none for a speed without one, which
// set_line_speed_baud sets in baud instead (a code for a neighbouring speed
// would silently run the line at that one).
std::optional<speed_t> baud(std::uint32_t s) {
  static constexpr std::pair<std::uint32_t, speed_t> kSpeeds[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& [bps, code] : kSpeeds)
    if (bps == s) return code;
  return std::nullopt;
}

constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CSTOPB;
}  // namespace

Result<int, std::string> open_serial_port(const std::string& path, const SerialLine& line) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  // One user at a time: two programs reading one line would each get half
  // of every frame.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return unexpected(std::string("Unable to acquire exclusive lock on serial port"));
  }
  (void)::ioctl(fd, TIOCEXCL);
#ifdef __linux__
  // Low latency: ask the UART driver not to hold bytes back. Pseudo-terminals
  // and many adapters refuse; that only costs latency.
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) == 0) {
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &ss);
  }
#endif
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return unexpected(e);
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag |= line.data_bits == 5 ? CS5 : line.data_bits == 6 ? CS6 : line.data_bits == 7 ? CS7 : CS8;
  if (line.parity == Parity::Even) t.c_cflag |= PARENB;
  if (line.parity == Parity::Odd) t.c_cflag |= PARENB | PARODD;
  if (line.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const auto speed = baud(line.speed);
  if (speed) {
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
#ifdef CIBAUD
    // The C library sets only the output code; an input code left by a
    // speed in baud would keep the input at that speed. None means "as the
    // output".
    t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return unexpected(e);
  }
  // A speed without a code is set in baud on top of the settings above.
  if (!speed) {
    if (auto r = set_line_speed_baud(fd, line.speed); !r) {
      ::close(fd);
      return unexpected(r.error());
    }
  }
  // Bytes a previous user left in the device are no frames of ours.
  (void)::tcflush(fd, TCIOFLUSH);
  // tcsetattr succeeds when any one change took; read the line back.
  termios got{};
  const bool read_back = ::tcgetattr(fd, &got) == 0;
  const bool speed_holds = speed ? ::cfgetospeed(&got) == *speed && ::cfgetispeed(&got) == *speed
                                 : line_speed_baud(fd) == std::pair{line.speed, line.speed};
  if (!read_back || (got.c_cflag & kLineBits) != (t.c_cflag & kLineBits) || !speed_holds) {
    ::close(fd);
    return unexpected(std::string("Settings did not apply correctly"));
  }
  return fd;
}

// ---------------------------------------------------------------- threaded --

ThreadedInterface::ThreadedInterface(Info info, asio::io_context& io, InterfaceSink& sink, std::size_t capacity)
    : RunningInterface(std::move(info)), io_(io), sink_(sink), capacity_(capacity ? capacity : 1) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ThreadedInterface::~ThreadedInterface() {
  stop();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void ThreadedInterface::start() {
  thread_ = std::thread([this] { run(); });
}

void ThreadedInterface::stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    std::uint8_t b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Interface::SendResult ThreadedInterface::send_with_flag(ByteSpan bytes, bool targeted) {
  if (stopping_) return SendResult::Closed;
  // The airtime is charged before the queue is tried and not given back
  // when the queue is full: the frame was offered to a busy radio.
  if (airtime_ && !airtime_->charge(bytes.size(), airtime_clock_ms())) return SendResult::NoCapacity;
  {
    std::lock_guard l(mu_);
    if (queue_.size() >= capacity_) return SendResult::NoCapacity;
    queue_.emplace_back(Bytes(bytes.begin(), bytes.end()), targeted);
  }
  std::uint8_t b = 0;
  (void)!::write(wake_[1], &b, 1);
  return SendResult::Sent;
}

std::optional<std::pair<Bytes, bool>> ThreadedInterface::take_outgoing() {
  std::lock_guard l(mu_);
  if (queue_.empty()) return std::nullopt;
  auto b = std::move(queue_.front());
  queue_.pop_front();
  return b;
}

bool ThreadedInterface::wait(int fd, std::chrono::steady_clock::time_point deadline) {
  while (!stopping_) {
    {
      std::lock_guard l(mu_);
      if (!queue_.empty() && fd < 0) return false;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = ::poll(p, fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (p[0].revents & POLLIN) {
      std::uint8_t buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::lock_guard l(mu_);
      if (!queue_.empty()) return false;
    }
    if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return true;
  }
  return false;
}

void ThreadedInterface::pause(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) wait(-1, deadline);
}

void ThreadedInterface::deliver(Bytes packet) {
  stats_->rx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
  InterfaceSink* sink = &sink_;
  InterfaceId id = info_.id;
  asio::post(io_, [sink, id, p = std::move(packet)]() mutable { sink->frame_received(id, std::move(p)); });
}

void ThreadedInterface::reconnected() {
  InterfaceSink* sink = &sink_;
  InterfaceId id = info_.id;
  asio::post(io_, [sink, id] { sink->interface_reconnected(id); });
}

bool ThreadedInterface::write_all(int fd, ByteSpan b, std::string& err) {
  std::size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      err = "write zero";
      return false;
    }
    if (errno == EAGAIN || errno == EINTR) {
      if (std::chrono::steady_clock::now() > deadline) {
        err = "write timed out";
        return false;
      }
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    err = std::strerror(errno);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ serial --

SerialInterface::SerialInterface(asio::io_context& io, InterfaceSink& sink, SerialConfig cfg)
    : ThreadedInterface(Info{cfg.id, cfg.name, kSerialHwMtu, cfg.line.speed, false}, io, sink, cfg.capacity),
      cfg_(std::move(cfg)) {
  if (cfg_.radio)
    airtime_ = std::make_shared<SharedAirtime>(
        AirtimeCredit::for_radio(cfg_.radio->bandwidth, cfg_.radio->spreading_factor, cfg_.radio->coding_rate));
}

bool SerialInterface::configure_radio(int fd) {
  auto frame = serial_radio_config_frame(*cfg_.radio);
  Bytes enc;
  hdlc_encode(frame, enc);
  const auto& r = *cfg_.radio;
  for (int attempt = 1; attempt <= 3 && !stopping(); ++attempt) {
    ORVIM_LOG(Info, kTarget,
              "Serial " + cfg_.name + ": sending radio config (attempt " + std::to_string(attempt) +
                  "/3): freq=" + std::to_string(r.frequency) + " sf=" + std::to_string(r.spreading_factor) +
                  " bw=" + std::to_string(r.bandwidth) + " cr=" + std::to_string(r.coding_rate) +
                  " txp=" + std::to_string(r.tx_power));
    std::string err;
    if (!write_all(fd, enc, err)) {
      ORVIM_LOG(Warn, kTarget, "Serial " + cfg_.name + ": config write failed: " + err);
      continue;
    }
    if (::tcdrain(fd) != 0 && errno != ENOTTY && errno != EINTR) {
      ORVIM_LOG(Warn, kTarget, "Serial " + cfg_.name + ": config flush failed: " + std::strerror(errno));
      continue;
    }
    auto d = hdlc_deframer_new(kSerialHwMtu + kMaxIfacSize);
    auto deadline = std::chrono::steady_clock::now() + cfg_.ack_window;
    while (!stopping()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ORVIM_LOG(Warn, kTarget, "Serial " + cfg_.name + ": config ACK timeout (attempt " + std::to_string(attempt) + ")");
        break;
      }
      if (!wait(fd, deadline)) {
        // A wait that simply ran out is the board staying silent, not worth
        // a warning per attempt: the verdict after the last one says it all.
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;  // a packet was queued meanwhile; keep waiting
      }
      std::uint8_t buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0)
          ORVIM_LOG(Warn, kTarget, "Serial " + cfg_.name + ": config ACK read error: " + std::strerror(errno));
        break;
      }
      for (const auto& f : hdlc_decode(d, ByteSpan(buf, static_cast<std::size_t>(n))))
        if (f == Bytes{0xA4, 0xA4, 0x01}) {
          ORVIM_LOG(Info, kTarget, "Serial " + cfg_.name + ": radio config ACK received");
          if (airtime_)
            airtime_->retune(cfg_.radio->bandwidth, cfg_.radio->spreading_factor, cfg_.radio->coding_rate);
          return true;
        }
    }
  }
  ORVIM_LOG(Error, kTarget, "Serial " + cfg_.name + ": radio config failed after 3 attempts");
  ORVIM_LOG(Warn, kTarget, "Serial " + cfg_.name + ": radio config not acknowledged, T114 uses defaults");
  return false;
}

void SerialInterface::run() {
  bool opened_before = false;
  while (!stopping()) {
    auto fd = open_serial_port(cfg_.port, cfg_.line);
    if (!fd) {
      ORVIM_LOG(Warn, kTarget, "Serial interface " + cfg_.name + ": open " + cfg_.port + " failed: " + fd.error());
      if (stopping()) break;
      ORVIM_LOG(Info, kTarget, "Serial interface " + cfg_.name + ": reconnecting in " + reconnect_secs() + "s");
      pause(cfg_.reconnect_delay);
      continue;
    }
    ORVIM_LOG(Info, kTarget, "Serial interface " + cfg_.name + " online on " + cfg_.port);
    if (opened_before) reconnected();
    if (cfg_.radio) configure_radio(*fd);
    opened_before = true;
    Bytes wbuf;
    // At most 1024 bytes per read: an open frame is judged against the
    // hardware MTU after each read, so the read size bounds what can pass.
    std::uint8_t rbuf[1024];
    // The largest frame that check lets through: a partial frame of up to
    // the MTU left by one read, completed by the next. A frame that arrives
    // whole in one read is delivered even past the MTU.
    auto d = hdlc_deframer_new(kSerialHwMtu + sizeof rbuf);
    bool ok = true;
    // A frame whose bytes stop for 100 ms is dropped, so a line glitch cannot
    // glue the head of one frame to the tail of the next. A lone opening flag
    // is a frame in progress too: after the silence, what follows it is
    // noise until the next flag, not the body of a frame.
    constexpr auto kFrameTimeout = std::chrono::milliseconds(100);
    auto last_rx = std::chrono::steady_clock::now();
    const auto in_progress = [&d] { return d.in_frame; };
    const auto drop_stale_frame = [&] {
      ORVIM_LOG(Trace, kTarget, "Serial " + cfg_.name + ": frame timeout, discarding partial frame");
      hdlc_deframer_reset(d);
    };
    while (ok && !stopping()) {
      while (auto pkt = take_outgoing()) {
        ORVIM_LOG(Debug, kTarget,
                  "Serial interface " + cfg_.name + " TX " + std::to_string(pkt->first.size()) + " bytes");
        hdlc_encode(pkt->first, wbuf);
        std::string err;
        if (!write_all(*fd, wbuf, err)) {
          ORVIM_LOG(Debug, kTarget, "Serial interface " + cfg_.name + " write error: " + err);
          ok = false;
          break;
        }
        if (::tcdrain(*fd) != 0 && errno != ENOTTY && errno != EINTR) {
          ORVIM_LOG(Debug, kTarget, "Serial interface " + cfg_.name + " flush error: " + std::strerror(errno));
          ok = false;
          break;
        }
        stats_->tx_bytes.fetch_add(wbuf.size(), std::memory_order_relaxed);
      }
      if (!ok) break;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (in_progress()) {
        if (std::chrono::steady_clock::now() - last_rx >= kFrameTimeout) {
          drop_stale_frame();
          continue;
        }
        deadline = std::min(deadline, last_rx + kFrameTimeout);
      }
      if (!wait(*fd, deadline)) {
        if (in_progress() && std::chrono::steady_clock::now() - last_rx >= kFrameTimeout) drop_stale_frame();
        continue;
      }
      ssize_t n = ::read(*fd, rbuf, sizeof rbuf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        if (n < 0) ORVIM_LOG(Debug, kTarget, "Serial interface " + cfg_.name + " read error: " + std::strerror(errno));
        else ORVIM_LOG(Debug, kTarget, "Serial interface " + cfg_.name + " EOF");
        ok = false;
        break;
      }
      last_rx = std::chrono::steady_clock::now();
      for (auto& f : hdlc_decode(d, ByteSpan(rbuf, static_cast<std::size_t>(n)))) deliver(std::move(f));
      // A frame still open after a read and already past the hardware MTU
      // cannot be a packet of this line.
      if (in_progress() && d.buffer.size() > kSerialHwMtu) {
        ORVIM_LOG(Trace, kTarget,
                  "Serial " + cfg_.name + ": frame exceeds HW_MTU (" + std::to_string(d.buffer.size()) + "), discarding");
        hdlc_deframer_reset(d);
      }
    }
    ::close(*fd);
    if (ok) ORVIM_LOG(Debug, kTarget, "Serial interface " + cfg_.name + " outgoing channel closed");
    ORVIM_LOG(Warn, kTarget, "Serial interface " + cfg_.name + ": port lost, will reconnect");
    if (stopping()) break;
    ORVIM_LOG(Info, kTarget, "Serial interface " + cfg_.name + ": reconnecting in " + reconnect_secs() + "s");
    pause(cfg_.reconnect_delay);
  }
  ORVIM_LOG(Debug, kTarget, "Serial interface " + cfg_.name + ": event loop shut down");
}

std::string SerialInterface::reconnect_secs() const {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg_.reconnect_delay).count());
}

}  // namespace orvim::reticulum::std_
