/*
 * Drives a radio on a serial port that speaks KISS frames, from a loop that opens the port,
 * configures the device, exchanges packets until the link ends, then waits and begins again.
 * Configuration comes before any packet: the device is detected, its firmware checked, the
 * settings sent and the answers compared. Afterwards one loop both sends and receives, with a
 * queue, a timer and a transmit window deciding when the next frame may go. Queue and decoder
 * belong to one connection, so a new one starts with both empty.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <deque>
#include <termios.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/random.hpp"
#include "reticulum-core/packet/framing.hpp"
#include "reticulum-std/interfaces/serial.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::interfaces::rnode";
constexpr std::string_view kRxTrace = "reticulum_std::interfaces::rnode::rx_trace";
constexpr std::string_view kTxTrace = "reticulum_std::interfaces::rnode::tx_trace";
constexpr std::string_view kCsmaTrace = "reticulum_std::interfaces::rnode::csma_probe";
using Clock = std::chrono::steady_clock;

// Big-endian; the caller must have checked for at least 4 bytes. 00 01 e8 48 gives 125000.
std::uint32_t be32(const Bytes& b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

std::string hex_byte(std::uint8_t b) {
  char t[5];
  std::snprintf(t, sizeof t, "0x%02x", b);
  return t;
}

// Reads KISS frames until the window closes (or end of data / stop).
Result<std::vector<KissFrame>, std::string> collect(int fd, std::chrono::milliseconds window,
                                                    const std::function<bool()>& stopping) {
  // The decoder lives as long as this call: a frame split over two reads is joined, one still
  // unfinished when the window closes is lost.
  auto d = kiss_deframer_new(kRnodeKissMaxFrame);
  std::vector<KissFrame> out;
  auto deadline = Clock::now() + window;
  while (!stopping()) {
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(left_ns);
    // poll takes whole milliseconds, so a rest of 0.9 ms rounds down to 0 and ends the window.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      ORVIM_LOG(Debug, kTarget,
                "rnode read timeout (" +
                    debug_duration(static_cast<std::uint64_t>(left_ns.count() / 1'000'000'000),
                                   static_cast<std::uint32_t>(left_ns.count() % 1'000'000'000)) +
                    " remaining)");
      break;
    }
    // A port that cannot even be waited on is a failed attempt, not a
    // silent device.
    if (r < 0) return unexpected(std::string("serial port error: ") + std::strerror(errno));
    std::uint8_t buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return unexpected(std::string("serial port error: ") + std::strerror(errno));
    // End of data is no error here: what was collected is returned, and the caller judges whether
    // the answers suffice.
    if (n == 0) break;
    if (log::enabled(log::Level::Info)) {
      std::string shown = "[";
      for (ssize_t i = 0; i < std::min<ssize_t>(n, 32); ++i) {
        char t[4];
        std::snprintf(t, sizeof t, "%02x", buf[i]);
        shown += (i ? ", " : "") + std::string(t);
      }
      ORVIM_LOG(Info, kTarget, "rnode read " + std::to_string(n) + " bytes: " + shown + "]");
    }
    for (auto& f : kiss_decode(d, ByteSpan(buf, static_cast<std::size_t>(n)))) {
      ORVIM_LOG(Debug, kTarget,
                "rnode KISS frame: cmd=" + hex_byte(f.command) + " len=" + std::to_string(f.payload.size()));
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Writes all of b or fails; on failure part of it may already be out. The five seconds cover the
// whole buffer, not each write, and a stop request is not looked at meanwhile.
bool write_bytes(int fd, ByteSpan b, std::string& err) {
  std::size_t off = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n == 0) {
      err = "write zero";
      return false;
    } else if ((errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
      // A full output buffer is waited on for up to 100 ms at a time; past the deadline the same
      // errno falls through to the error branch.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    } else {
      err = std::strerror(errno);
      return false;
    }
  }
  return true;
}

std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

// The device's channel-access reports are only shown, under their own
// trace target: the radio does its own carrier sensing.
void rnode_trace_csma(const std::string& name, std::uint8_t command, const Bytes& payload) {
  if (command == 0x26) {
    std::string list = "[";
    for (std::size_t i = 0; i < payload.size(); ++i) list += (i ? ", " : "") + std::to_string(payload[i]);
    list += "]";
    ORVIM_LOG(Debug, kCsmaTrace,
              "CSMA_PHY_RAW iface=" + name + " payload_len=" + std::to_string(payload.size()) + " bytes=" + list);
    // Six 16-bit values from offsets 0 to 10; the last takes bytes 10 and 11, hence the 12. The
    // first is shown divided by 1000: 1024 appears as 1.024.
    if (payload.size() >= 12) {
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.3f", be16(payload, 0) / 1000.0);
      ORVIM_LOG(Debug, kCsmaTrace,
                "CSMA_PHY iface=" + name + " symbol_time_ms=" + ms + " symbol_rate=" + std::to_string(be16(payload, 2)) +
                    " preamble_symbols=" + std::to_string(be16(payload, 4)) +
                    " preamble_time_ms=" + std::to_string(be16(payload, 6)) +
                    " csma_slot_time_ms=" + std::to_string(be16(payload, 8)) +
                    " csma_difs_ms=" + std::to_string(be16(payload, 10)));
    }
  } else if (command == 0x28 && payload.size() >= 3) {
    ORVIM_LOG(Debug, kCsmaTrace,
              "CSMA_STAT iface=" + name + " cw_band=" + std::to_string(payload[0]) + " cw_min=" +
                  std::to_string(payload[1]) + " cw_max=" + std::to_string(payload[2]));
  } else {
    ORVIM_LOG(Trace, kTarget, name + ": unhandled cmd " + hex_byte(command));
  }
}

namespace {

void sleep_for(std::chrono::milliseconds d, const std::function<bool()>& stopping) {
  auto end = Clock::now() + d;
  while (!stopping() && Clock::now() < end) ::usleep(10'000);
}

}  // namespace

// Computes 4 * sf * bw / (cr * 2^sf), rounded down: sf 7, bw 125000 and cr 5 give 3500000 / 640 =
// 5468. A zero cr would divide by zero and an sf of 64 or more would shift past the 64-bit width;
// such settings give 0.
std::uint32_t rnode_bitrate(std::uint8_t sf, std::uint32_t bw, std::uint8_t cr) {
  if (sf == 0 || sf >= 64 || bw == 0 || cr == 0) return 0;
  std::uint64_t num = 4ull * sf * bw;
  std::uint64_t den = std::uint64_t(cr) << sf;
  return static_cast<std::uint32_t>(num / den);
}

// Does the whole exchange on an open port and leaves the descriptor open whatever the outcome; run
// closes it. A stop request cuts the waits short, so a stop before the detection answers arrive
// ends as "device not detected".
Result<RnodeDeviceInfo, std::string> RnodeInterface::configure(int fd, const RnodeRadioConfig& r, const RnodeTimings& t,
                                                               const std::function<bool()>& stopping,
                                                               const std::string& port) {
  sleep_for(t.settle, stopping);
  std::string err;
  Bytes detect = rnode_detect_sequence();
  if (!write_bytes(fd, detect, err)) return unexpected("serial port error: " + err);
  auto frames = collect(fd, t.detect_window, stopping);
  if (!frames) return unexpected(frames.error());
  RnodeDeviceInfo info;
  // Answers may come in any order, and a later one replaces an earlier one; an empty version,
  // platform or mcu answer clears the value.
  for (const auto& f : *frames) {
    if (f.command == 0x08 && !f.payload.empty() && f.payload[0] == 0x46) info.detected = true;
    if (f.command == 0x50) {
      if (f.payload.size() >= 2) info.firmware = std::pair{f.payload[0], f.payload[1]};
      else info.firmware.reset();
    }
    if (f.command == 0x48 || f.command == 0x49) {
      auto& slot = f.command == 0x48 ? info.platform : info.mcu;
      if (f.payload.empty()) slot.reset();
      else slot.emplace(f.payload[0]);
    }
  }
  if (!info.detected || !info.firmware) return unexpected(std::string("device not detected"));
  auto [maj, min] = *info.firmware;
  // 1.51 is refused, 1.52 and 2.0 pass: the minor number matters only under major 1.
  if (maj == 0 || (maj == 1 && min < 52))
    return unexpected("firmware " + std::to_string(maj) + "." + std::to_string(min) + " below minimum 1.52");
  if (auto v = validate_radio_config(r.frequency, r.bandwidth, r.tx_power, r.spreading_factor, r.coding_rate); !v)
    return unexpected("radio config mismatch: " + message(v.error()));
  Bytes cfg;
  auto add = [&](const Bytes& b) { cfg.insert(cfg.end(), b.begin(), b.end()); };
  add(rnode_frequency_command(r.frequency));
  add(rnode_bandwidth_command(r.bandwidth));
  add(rnode_tx_power_command(r.tx_power));
  add(rnode_spreading_factor_command(r.spreading_factor));
  add(rnode_coding_rate_command(r.coding_rate));
  if (r.short_airtime_limit) add(rnode_short_airtime_limit_command(*r.short_airtime_limit));
  if (r.long_airtime_limit) add(rnode_long_airtime_limit_command(*r.long_airtime_limit));
  // The radio is switched on last, after the settings it is to run with.
  add(rnode_radio_state_command(0x01));
  ORVIM_LOG(Info, kTarget, "rnode: sending " + std::to_string(cfg.size()) + " config bytes");
  if (!write_bytes(fd, cfg, err)) return unexpected("serial port error: " + err);
  // tcdrain waits until the bytes have left the port, so the pause below starts from there.
  // ENOTTY, from a descriptor that is no terminal, and EINTR are tolerated.
  if (::tcdrain(fd) != 0 && errno != ENOTTY && errno != EINTR)
    return unexpected(std::string("serial port error: ") + std::strerror(errno));
  ORVIM_LOG(Info, kTarget, "rnode: config sent and flushed");
  sleep_for(t.config_pause, stopping);
  auto conf = collect(fd, t.confirm_window, stopping);
  if (!conf) return unexpected(conf.error());
  std::optional<std::uint32_t> freq, bw;
  std::optional<std::uint8_t> txp, sf, cr, state;
  for (const auto& f : *conf) {
    if ((f.command == 0x01 || f.command == 0x02) && f.payload.size() >= 4)
      (f.command == 0x01 ? freq : bw) = be32(f.payload);
    if (f.command >= 0x03 && f.command <= 0x06 && !f.payload.empty()) {
      // The four commands are consecutive, so the command less 3 picks the slot: 0x05 gives 2, the
      // coding rate.
      std::optional<std::uint8_t>* slot[] = {&txp, &sf, &cr, &state};
      *slot[f.command - 0x03] = f.payload[0];
    }
  }
  const std::pair<bool, const char*> confirmations[] = {
      {freq.has_value(), "frequency"},         {bw.has_value(), "bandwidth"},   {txp.has_value(), "tx_power"},
      {sf.has_value(), "spreading factor"}, {cr.has_value(), "coding rate"}, {state.has_value(), "radio_state"}};
  // A setting the device does not confirm is only logged; it takes a confirmation that differs
  // from the request to fail the attempt.
  for (const auto& [seen, what] : confirmations)
    if (!seen) ORVIM_LOG(Debug, kTarget, port + ": no " + what + " confirmation received");
  // Allows 100 Hz either way: for 868000000 requested, 868000100 passes and 868000101 fails.
  // Adding on either side avoids the unsigned wrap that a subtraction could cause.
  if (freq && (*freq > r.frequency + 100 || *freq + 100 < r.frequency))
    return unexpected("radio config mismatch: frequency: requested " + std::to_string(r.frequency) + " Hz, got " +
                      std::to_string(*freq) + " Hz");
  if (bw && *bw != r.bandwidth)
    return unexpected("radio config mismatch: bandwidth: requested " + std::to_string(r.bandwidth) + " Hz, got " +
                      std::to_string(*bw) + " Hz");
  if (txp && *txp != r.tx_power)
    return unexpected("radio config mismatch: tx_power: requested " + std::to_string(r.tx_power) + " dBm, got " +
                      std::to_string(*txp) + " dBm");
  if (sf && *sf != r.spreading_factor)
    return unexpected("radio config mismatch: sf: requested " + std::to_string(r.spreading_factor) + ", got " +
                      std::to_string(*sf));
  if (cr && *cr != r.coding_rate)
    return unexpected("radio config mismatch: cr: requested " + std::to_string(r.coding_rate) + ", got " +
                      std::to_string(*cr));
  if (state && *state == 0) return unexpected(std::string("radio config mismatch: radio did not turn on"));
  sleep_for(t.after_config, stopping);
  return info;
}

// The base is built before cfg_, so cfg is read for the name, bitrate and capacity first and moved
// from only afterwards.
RnodeInterface::RnodeInterface(asio::io_context& io, InterfaceSink& sink, RnodeConfig cfg)
    : ThreadedInterface(Info{cfg.id, cfg.name, kRnodeHwMtu,
                             rnode_bitrate(cfg.radio.spreading_factor, cfg.radio.bandwidth, cfg.radio.coding_rate), false},
                        io, sink, cfg.capacity),
      cfg_(std::move(cfg)) {}

// Copies under the lock, because the interface's thread replaces the text while others may read
// it.
std::string RnodeInterface::last_end() const {
  std::lock_guard l(end_mu_);
  return last_end_;
}

// The upper bound of the random delay before a send, never under 500 ms. It reckons with a coding
// rate of 5 whatever is configured. For sf 7 and bw 125000, b5 is 5468 and 4000000 / 5468 = 731,
// so the result is 1462; at bw 500000 b5 is 21875, which gives 364 and so 500.
std::uint64_t rnode_max_jitter_ms(std::uint8_t sf, std::uint32_t bw) {
  if (bw == 0 || sf < 1 || sf > 63) return 500;
  std::uint64_t b5 = (4ull * sf * bw) / (5ull << sf);
  if (b5 == 0) return 500;
  std::uint64_t j = 2 * (4'000'000 / b5);
  return j > 500 ? j : 500;
}

// Runs one connection until it fails or a stop is asked for, and returns the reason. tx_timer
// holds sending back, for the random delay or the spacing after a send; window_open lets one frame
// go; device_ready counts only under flow control. Frames still queued on return are dropped with
// the queue.
std::string RnodeInterface::connected(int fd) {
  struct Entry {
    Bytes frame;
    std::size_t len;
    bool priority;
  };
  auto d = kiss_deframer_new(kRnodeKissMaxFrame);
  std::deque<Entry> queue;
  std::optional<Clock::time_point> tx_timer;
  bool window_open = false, device_ready = true, heartbeat_pending = false;
  auto heartbeat_at = Clock::now() + cfg_.timings.heartbeat_interval;
  const std::uint64_t max_jitter = cfg_.timings.max_jitter
                                       ? static_cast<std::uint64_t>(cfg_.timings.max_jitter->count())
                                       : rnode_max_jitter_ms(cfg_.radio.spreading_factor, cfg_.radio.bandwidth);
  std::uint8_t buf[1024];
  std::string err;
  // Sends at most one frame and gives a text only on failure; nothing means sent, held back or
  // nothing to send. While the device is not ready the window stays open, so the frame goes on the
  // next call after CMD_READY.
  auto transmit = [&]() -> std::optional<std::string> {
    if (!window_open || (cfg_.flow_control && !device_ready)) return std::nullopt;
    if (queue.empty()) {
      // An empty queue closes the window, so the next ordinary packet draws a delay instead of
      // going at once.
      window_open = false;
      return std::nullopt;
    }
    Entry e = std::move(queue.front());
    queue.pop_front();
    if (!write_bytes(fd, e.frame, err)) {
      ORVIM_LOG(Warn, kTarget, cfg_.name + ": write error: " + err);
      return "write error: " + err;
    }
    if (::tcdrain(fd) != 0 && errno != ENOTTY && errno != EINTR) {
      err = std::strerror(errno);
      ORVIM_LOG(Warn, kTarget, cfg_.name + ": flush error: " + err);
      return "flush error: " + err;
    }
    // Counts the packet's own length, without the KISS framing and escapes.
    stats_->tx_bytes.fetch_add(e.len, std::memory_order_relaxed);
    ORVIM_LOG(Debug, kTarget, cfg_.name + ": TX " + std::to_string(e.len) + " bytes to serial");
    ORVIM_LOG(Debug, kTxTrace, "LORA_TX iface=" + cfg_.name + " len=" + std::to_string(e.len));
    window_open = false;
    if (cfg_.flow_control) device_ready = false;
    tx_timer = Clock::now() + cfg_.timings.min_spacing;
    return std::nullopt;
  };
  while (!stopping()) {
    // Outgoing packets into the send queue.
    while (auto pkt = take_outgoing()) {
      Entry e;
      kiss_encode(kRnodeCmdData, pkt->first, e.frame);
      e.len = pkt->first.size();
      e.priority = pkt->second;
      // At most 64 frames wait; a further one pushes out the frame at the front.
      if (queue.size() >= 64) {
        ORVIM_LOG(Warn, kTarget, cfg_.name + ": send queue full, dropping oldest");
        queue.pop_front();
      }
      if (e.priority) {
        // A priority frame goes behind those already waiting and ahead of the rest: with two
        // priority frames and one ordinary one queued, it lands at index 2.
        std::size_t at = 0;
        while (at < queue.size() && queue[at].priority) ++at;
        queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
        ORVIM_LOG(Debug, kTarget,
                  cfg_.name + ": send queue: " + std::to_string(queue.size()) + " packets (priority insert at " +
                      std::to_string(at) + ")");
      } else {
        queue.push_back(std::move(e));
      }
      // Priority skips the random delay only while no timer runs; a timer already set, for delay
      // or spacing, holds it back too.
      if (!queue.empty() && queue.front().priority && !tx_timer) {
        window_open = true;
        ORVIM_LOG(Debug, kTarget,
                  cfg_.name + ": send queue: " + std::to_string(queue.size()) + " packets (priority bypass jitter)");
      } else if (!tx_timer && !window_open) {
        std::uint64_t r = 0;
        (void)os_random_fill(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
        // Gives 0 to max_jitter - 1; the test avoids a modulo by zero. Packets that arrive while
        // the timer runs wait for the same one and draw no delay of their own.
        const std::uint64_t delay = max_jitter ? r % max_jitter : 0;
        ORVIM_LOG(Debug, kTarget,
                  cfg_.name + ": send queue: " + std::to_string(queue.size()) + " packets, jitter " +
                      std::to_string(delay) + "ms");
        tx_timer = Clock::now() + std::chrono::milliseconds(delay);
      }
      if (auto e2 = transmit()) return *e2;
    }
    auto now = Clock::now();
    if (tx_timer && now >= *tx_timer) {
      // Cleared before transmit, which sets the timer anew when it sends; clearing it afterwards
      // would lose the spacing.
      tx_timer.reset();
      window_open = true;
      if (auto e2 = transmit()) return *e2;
      continue;
    }
    if (now >= heartbeat_at) {
      // A KISS frame with command 0x08, whose answer carries 0x46. A failed write ends the
      // connection; an answer that does not come only leaves heartbeat_pending set.
      if (!write_bytes(fd, Bytes{0xC0, 0x08, 0x73, 0xC0}, err)) {
        ORVIM_LOG(Warn, kTarget, cfg_.name + ": heartbeat write error: " + err);
        return "heartbeat write error: " + err;
      }
      heartbeat_pending = true;
      ORVIM_LOG(Debug, kTarget, cfg_.name + ": heartbeat sent");
      heartbeat_at = now + cfg_.timings.heartbeat_interval;
    }
    auto until = std::min(heartbeat_at, now + std::chrono::seconds(1));
    if (tx_timer) until = std::min(until, *tx_timer);
    if (!wait(fd, until)) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      err = std::strerror(errno);
      ORVIM_LOG(Warn, kTarget, cfg_.name + ": serial read error: " + err);
      return "serial read error: " + err;
    }
    if (n == 0) {
      ORVIM_LOG(Warn, kTarget, cfg_.name + ": serial port EOF");
      return "serial port EOF";
    }
    // The decoder outlives the read, so a frame cut by the end of buf is completed by the next
    // one. A return from inside the loop abandons the remaining frames.
    for (auto& f : kiss_decode(d, ByteSpan(buf, static_cast<std::size_t>(n)))) {
      switch (f.command) {
        case 0x00:
          ORVIM_LOG(Debug, kTarget, cfg_.name + ": RX " + std::to_string(f.payload.size()) + " bytes from radio");
          ORVIM_LOG(Debug, kRxTrace, "LORA_RX iface=" + cfg_.name + " len=" + std::to_string(f.payload.size()));
          deliver(std::move(f.payload));
          break;
        case 0x08:
          if (!f.payload.empty() && f.payload[0] == 0x46 && heartbeat_pending) {
            ORVIM_LOG(Debug, kTarget, cfg_.name + ": heartbeat OK");
            heartbeat_pending = false;
          }
          break;
        case 0x0F:
          ORVIM_LOG(Debug, kTarget, cfg_.name + ": CMD_READY received");
          if (cfg_.flow_control) device_ready = true;
          break;
        case 0x23:
        case 0x24:
        case 0x25:
        case 0x27:
        case 0x29:
          ORVIM_LOG(Trace, kTarget,
                    cfg_.name + ": stat cmd " + hex_byte(f.command) + " (" + std::to_string(f.payload.size()) +
                        " bytes)");
          break;
        case 0x26:
        case 0x28:
          rnode_trace_csma(cfg_.name, f.command, f.payload);
          break;
        case 0x55:
          // A device that reset itself has to be configured again; returning brings that about
          // through run.
          if (!f.payload.empty() && f.payload[0] == 0xF8) {
            ORVIM_LOG(Warn, kTarget, cfg_.name + ": device reset (0xF8)");
            return "device reset (0xF8)";
          }
          break;
        case 0x90: {
          if (f.payload.empty()) {
            ORVIM_LOG(Warn, kTarget, cfg_.name + ": CMD_ERROR with empty payload");
            break;
          }
          // Codes 1, 2 and 6 end the connection, so the device is configured anew; 3, 4, 5 and
          // unknown codes are logged and the link goes on.
          switch (f.payload[0]) {
            case 1: ORVIM_LOG(Error, kTarget, cfg_.name + ": radio init failed"); return "radio init failed";
            case 2: ORVIM_LOG(Error, kTarget, cfg_.name + ": TX failed"); return "TX failed";
            case 6: ORVIM_LOG(Error, kTarget, cfg_.name + ": modem timeout"); return "modem timeout";
            case 3: ORVIM_LOG(Error, kTarget, cfg_.name + ": EEPROM locked"); break;
            case 4: ORVIM_LOG(Warn, kTarget, cfg_.name + ": device TX queue full"); break;
            case 5: ORVIM_LOG(Warn, kTarget, cfg_.name + ": device memory low"); break;
            default: ORVIM_LOG(Warn, kTarget, cfg_.name + ": unknown device error " + hex_byte(f.payload[0])); break;
          }
          break;
        }
        default:
          ORVIM_LOG(Trace, kTarget, cfg_.name + ": unhandled cmd " + hex_byte(f.command));
          break;
      }
    }
    if (auto e2 = transmit()) return *e2;
  }
  // Radio off first, then leave, in one write: a device that is only told
  // goodbye keeps its transmitter configured and on after the host is gone.
  Bytes farewell = rnode_radio_state_command(0x00);
  // Reached only on a requested stop; the error returns above leave without any farewell.
  const Bytes leave = rnode_goodbye_command();
  farewell.insert(farewell.end(), leave.begin(), leave.end());
  if (!write_bytes(fd, farewell, err))
    ORVIM_LOG(Debug, kTarget, cfg_.name + ": goodbye write failed (expected on disconnect): " + err);
  return "stopped";
}

// One pass covers one attempt: open, configure, stay connected, close. Failure at any stage leads
// to the same reconnect_delay, which does not grow with repeated failures.
void RnodeInterface::run() {
  bool configured_before = false;
  auto stop_fn = [this] { return stopping(); };
  {
    const std::uint64_t jitter = cfg_.timings.max_jitter
                                     ? static_cast<std::uint64_t>(cfg_.timings.max_jitter->count())
                                     : rnode_max_jitter_ms(cfg_.radio.spreading_factor, cfg_.radio.bandwidth);
    ORVIM_LOG(Debug, kTarget,
              cfg_.name + ": bitrate=" + std::to_string(info_.bitrate.value_or(0)) +
                  " bps, min_spacing=" + std::to_string(cfg_.timings.min_spacing.count()) +
                  "ms, jitter_max=" + std::to_string(jitter) + "ms (airtime-based)");
  }
  while (!stopping()) {
    auto fd = open_serial_port(cfg_.port, SerialLine{115200, 8, Parity::None, 1});
    if (!fd) {
      ORVIM_LOG(Warn, kTarget, cfg_.name + ": configuration failed: serial port error: " + fd.error());
    } else {
      auto info = configure(*fd, cfg_.radio, cfg_.timings, stop_fn, cfg_.port);
      if (!info) {
        ORVIM_LOG(Warn, kTarget, cfg_.name + ": configuration failed: " + info.error());
        std::lock_guard l(end_mu_);
        last_end_ = info.error();
      } else {
        const auto& r = cfg_.radio;
        ORVIM_LOG(Info, kTarget,
                  cfg_.name + ": configured (FW " + std::to_string(info->firmware->first) + "." +
                      std::to_string(info->firmware->second) + ", freq=" + std::to_string(r.frequency) +
                      " Hz, bw=" + std::to_string(r.bandwidth) + " Hz, sf=" + std::to_string(r.spreading_factor) +
                      ", cr=" + std::to_string(r.coding_rate) + ", txp=" + std::to_string(r.tx_power) + " dBm)");
        configured_.fetch_add(1);
        // The first success is no reconnection; from the second on it is reported, before the new
        // connection carries packets.
        if (configured_before) reconnected();
        configured_before = true;
        // Blocks until the connection is over; the lock below is taken only to store the reason,
        // so last_end() does not wait for a whole connection.
        std::string why = connected(*fd);
        {
          std::lock_guard l(end_mu_);
          last_end_ = why;
        }
        ORVIM_LOG(Warn, kTarget, cfg_.name + ": disconnected");
      }
      ::close(*fd);
    }
    if (stopping()) break;
    pause(cfg_.timings.reconnect_delay);
  }
  ORVIM_LOG(Debug, kTarget, cfg_.name + ": event loop shut down, stopping reconnect");
}

}  // namespace orvim::reticulum::std_
