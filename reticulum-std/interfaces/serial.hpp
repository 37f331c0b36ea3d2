// Serial-line interfaces: the HDLC-framed Serial interface (optionally with
// a LoRa board's radio configuration frame) and the RNode radio modem with
// its KISS command protocol. Internal header (Boost.Asio).
//
// Each runs a worker thread that owns the port and does blocking I/O with
// poll(2) deadlines; received packets and the interface's life events are
// posted to the driver's I/O thread, and packets to send are queued by the
// driver (bounded) and picked up by the worker through a wake-up pipe.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "reticulum-core/rnode/rnode.hpp"
#include "reticulum-std/interfaces/interface.hpp"

namespace orvim::reticulum::std_ {

namespace asio = boost::asio;

enum class Parity : std::uint8_t { None, Even, Odd };

struct SerialLine {
  std::uint32_t speed = 9600;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;
};

// Opens a serial device raw (no flow control, exclusive, non-blocking) with
// the line settings, at any speed in baud the device takes; asks the driver
// for low latency (ioctl, failure ignored). Returns the descriptor or the
// system's error text ("Settings did not apply correctly" when the line
// reads back other settings).
Result<int, std::string> open_serial_port(const std::string& path, const SerialLine& line);

// Shared machinery of the threaded serial interfaces.
class ThreadedInterface : public RunningInterface {
 public:
  ThreadedInterface(Info info, asio::io_context& io, InterfaceSink& sink, std::size_t capacity);
  ~ThreadedInterface() override;
  SendResult send_with_flag(ByteSpan bytes, bool targeted) override;
  bool is_online() const override { return !stopping_; }
  void stop() override;
  void start();

 protected:
  virtual void run() = 0;
  // Waits until `fd` is readable, a packet is queued, stop is asked or the
  // deadline passes. Returns true when `fd` is readable.
  bool wait(int fd, std::chrono::steady_clock::time_point deadline);
  bool stopping() const { return stopping_; }
  // The next queued packet and its `targeted` (priority) flag.
  std::optional<std::pair<Bytes, bool>> take_outgoing();
  void deliver(Bytes packet);
  void reconnected();
  // Sleeps up to `d`, waking early on stop.
  void pause(std::chrono::milliseconds d);
  static bool write_all(int fd, ByteSpan b, std::string& err);

  asio::io_context& io_;
  InterfaceSink& sink_;

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::deque<std::pair<Bytes, bool>> queue_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct SerialConfig {
  std::string name;
  InterfaceId id = 0;
  std::string port;
  SerialLine line;
  std::size_t capacity = kDefaultSerialCapacity;
  std::optional<SerialRadioConfig> radio;
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds ack_window{2000};
};

class SerialInterface final : public ThreadedInterface {
 public:
  SerialInterface(asio::io_context& io, InterfaceSink& sink, SerialConfig cfg);
  ~SerialInterface() override { stop(); }

 private:
  void run() override;
  bool configure_radio(int fd);
  std::string reconnect_secs() const;
  SerialConfig cfg_;
};

struct RnodeDeviceInfo {
  bool detected = false;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware;
  std::optional<std::uint8_t> platform;
  std::optional<std::uint8_t> mcu;
};

struct RnodeTimings {
  std::chrono::milliseconds settle{2000};
  std::chrono::milliseconds detect_window{200};
  std::chrono::milliseconds config_pause{250};
  std::chrono::milliseconds confirm_window{2000};
  std::chrono::milliseconds after_config{300};
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds min_spacing{50};
  // Random delay before an idle queue sends; computed from the radio
  // settings when not set.
  std::optional<std::chrono::milliseconds> max_jitter;
  std::chrono::milliseconds heartbeat_interval{300'000};
};

// 500 ms, or twice the time of 4000 bits at coding rate 4/5 when longer.
std::uint64_t rnode_max_jitter_ms(std::uint8_t sf, std::uint32_t bw);
// Logs a device's PHY-parameter (0x26) or CSMA-statistics (0x28) report;
// anything else (a short 0x28 included) as an unhandled command.
void rnode_trace_csma(const std::string& name, std::uint8_t command, const Bytes& payload);

struct RnodeConfig {
  std::string name;
  std::string port;
  InterfaceId id = 0;
  std::size_t capacity = kDefaultSerialCapacity;
  RnodeRadioConfig radio;
  bool flow_control = false;
  RnodeTimings timings;
};

// LoRa bit rate: 4 x SF x BW / (CR x 2^SF), 0 for degenerate settings.
std::uint32_t rnode_bitrate(std::uint8_t sf, std::uint32_t bw, std::uint8_t cr);

class RnodeInterface final : public ThreadedInterface {
 public:
  RnodeInterface(asio::io_context& io, InterfaceSink& sink, RnodeConfig cfg);
  ~RnodeInterface() override { stop(); }
  // One configuration attempt on an open port; the error's display text
  // ("device not detected", "firmware 1.40 below minimum 1.52", "radio
  // config mismatch: ...", "serial port error: ...").
  // `port` names the device in the lines about settings it did not confirm.
  static Result<RnodeDeviceInfo, std::string> configure(int fd, const RnodeRadioConfig& radio, const RnodeTimings& t,
                                                        const std::function<bool()>& stopping,
                                                        const std::string& port = "");
  // How many times the device was configured, and why the last connected
  // phase ended ("device reset (0xF8)", "TX failed", ...).
  std::uint64_t configured_count() const { return configured_.load(); }
  std::string last_end() const;

 private:
  void run() override;
  std::string connected(int fd);
  RnodeConfig cfg_;
  std::atomic<std::uint64_t> configured_{0};
  mutable std::mutex end_mu_;
  std::string last_end_;
};

}  // namespace orvim::reticulum::std_
