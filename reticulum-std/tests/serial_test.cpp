// Serial and RNode interfaces against small emulated devices on the far
// side of a pseudo-terminal pair: a LoRa board that acknowledges its radio
// configuration frame, and an RNode that answers detection, reports its
// firmware, confirms (or contradicts) settings, and sends data, TX-failure
// and reset frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-core/packet/framing.hpp"
#include "reticulum-std/interfaces/serial.hpp"
#include "reticulum-std/interfaces/serial_speed.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
};

// Collects what an interface hands to the driver.
struct Sink : InterfaceSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> frames;
  int reconnects = 0;
  void frame_received(InterfaceId, Bytes f) override {
    std::lock_guard l(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  }
  void interface_gone(InterfaceId) override {}
  void interface_reconnected(InterfaceId) override {
    std::lock_guard l(mu);
    ++reconnects;
    cv.notify_all();
  }
  void interface_added(std::shared_ptr<RunningInterface>, std::optional<IfacConfig>) override {}
  bool wait(const std::function<bool()>& p, std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, p);
  }
};

// Runs an io_context on a thread so posted deliveries arrive.
struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    io.stop();
    t.join();
  }
};

// A device: a thread reading the master side and answering through a
// callback; bounded by the test's lifetime.
struct Device {
  int fd;
  std::function<void(ByteSpan, Bytes&)> on_bytes;  // input -> bytes to write back
  std::atomic<bool> stop{false};
  std::mutex mu;
  Bytes pending;  // extra bytes the test wants written
  std::thread t;
  Device(int f, std::function<void(ByteSpan, Bytes&)> cb) : fd(f), on_bytes(std::move(cb)) {
    t = std::thread([this] { loop(); });
  }
  ~Device() {
    stop = true;
    t.join();
  }
  void send(const Bytes& b) {
    std::lock_guard l(mu);
    pending.insert(pending.end(), b.begin(), b.end());
  }
  void loop() {
    std::uint8_t buf[1024];
    while (!stop) {
      Bytes out;
      {
        std::lock_guard l(mu);
        out.swap(pending);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) on_bytes(ByteSpan(buf, static_cast<std::size_t>(n)), out);
      } else if (p.revents & POLLHUP) {
        std::this_thread::sleep_for(5ms);  // no slave open right now
      }
      if (!out.empty()) (void)!::write(fd, out.data(), out.size());
    }
  }
};

TEST(SerialInterface, RadioConfigAckedThenPacketsBothWays) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  SerialRadioConfig radio;
  radio.frequency = 868'100'000;
  auto expected_cfg = serial_radio_config_frame(radio);
  auto deframer = hdlc_deframer_new();
  std::mutex seen_mu;
  std::vector<Bytes> seen;
  Device board(pty.master, [&](ByteSpan in, Bytes& out) {
    for (auto& f : hdlc_decode(deframer, in)) {
      if (f.size() == 17 && f[0] == 0xA4 && f[1] == 0xA4) out.insert(out.end(), {0x7E, 0xA4, 0xA4, 0x01, 0x7E});
      std::lock_guard l(seen_mu);
      seen.push_back(std::move(f));
    }
  });
  IoThread io;
  Sink sink;
  SerialConfig cfg;
  cfg.name = "serial_0";
  cfg.port = pty.slave;
  cfg.radio = radio;
  // Long enough that a busy machine never makes the board's answer late:
  // the test counts configuration frames below.
  cfg.ack_window = 5s;
  cfg.reconnect_delay = 100ms;
  auto iface = std::make_shared<SerialInterface>(io.io, sink, cfg);
  iface->start();
  auto has = [&](const Bytes& b) {
    std::lock_guard l(seen_mu);
    return std::find(seen.begin(), seen.end(), b) != seen.end();
  };
  auto within = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return done();
  };
  // The line is open once the board has heard the configuration; what the
  // board sent before that would be discarded by the open.
  ASSERT_TRUE(within([&] { return has(Bytes(expected_cfg.begin(), expected_cfg.end())); }, 20s));
  // The board sends a packet holding both framing bytes.
  Bytes pkt{0x01, 0x7E, 0x02, 0x7D, 0x03};
  Bytes enc;
  hdlc_encode(pkt, enc);
  board.send(enc);
  ASSERT_TRUE(sink.wait([&] { return !sink.frames.empty(); }, 20s));
  EXPECT_EQ(sink.frames[0], pkt);
  EXPECT_EQ(iface->send_with_flag(to_bytes("to the board"), false), Interface::SendResult::Sent);
  EXPECT_TRUE(within([&] { return has(to_bytes("to the board")); }, 20s));
  {
    std::lock_guard l(seen_mu);
    // Acknowledged at the first attempt: one configuration frame only.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Bytes(expected_cfg.begin(), expected_cfg.end())), 1);
  }
  iface->stop();
}

// An RNode emulator: answers detection with `firmware`, confirms settings
// (bandwidth replaced by `confirm_bw` when set) and records data frames.
struct Rnode {
  std::pair<std::uint8_t, std::uint8_t> firmware{1, 52};
  std::optional<std::uint32_t> confirm_bw;
  KissDeframer d = kiss_deframer_new(kRnodeKissMaxFrame);
  std::mutex mu;
  std::vector<Bytes> data;
  Bytes raw;  // every byte the host wrote, in order
  int detects = 0;
  void on(ByteSpan in, Bytes& out) {
    {
      std::lock_guard l(mu);
      raw.insert(raw.end(), in.begin(), in.end());
    }
    for (auto& f : kiss_decode(d, in)) {
      Bytes fr;
      if (f.command == 0x08 && !f.payload.empty() && f.payload[0] == 0x73) {
        std::lock_guard l(mu);
        ++detects;
        kiss_encode(0x08, Bytes{0x46}, fr);
        out.insert(out.end(), fr.begin(), fr.end());
      } else if (f.command == 0x50) {
        kiss_encode(0x50, Bytes{firmware.first, firmware.second}, fr);
        out.insert(out.end(), fr.begin(), fr.end());
      } else if (f.command == 0x48 || f.command == 0x49) {
        kiss_encode(f.command, Bytes{0x80}, fr);
        out.insert(out.end(), fr.begin(), fr.end());
      } else if (f.command >= 0x01 && f.command <= 0x06) {
        Bytes p = f.payload;
        if (f.command == 0x02 && confirm_bw)
          p = Bytes{static_cast<std::uint8_t>(*confirm_bw >> 24), static_cast<std::uint8_t>(*confirm_bw >> 16),
                    static_cast<std::uint8_t>(*confirm_bw >> 8), static_cast<std::uint8_t>(*confirm_bw)};
        kiss_encode(f.command, p, fr);
        out.insert(out.end(), fr.begin(), fr.end());
      } else if (f.command == 0x00) {
        std::lock_guard l(mu);
        data.push_back(f.payload);
      }
    }
  }
};

RnodeTimings fast() {
  RnodeTimings t;
  t.settle = 20ms;
  t.detect_window = 200ms;
  t.config_pause = 20ms;
  t.confirm_window = 300ms;
  t.after_config = 20ms;
  t.reconnect_delay = 100ms;
  t.min_spacing = 5ms;
  t.max_jitter = 30ms;
  return t;
}

RnodeRadioConfig radio() { return RnodeRadioConfig{std::nullopt, std::nullopt, 868'100'000, 125'000, 14, 8, 5}; }

TEST(RnodeInterface, ConfiguresCarriesDataAndRecoversFromFailureFrames) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Rnode dev;
  Device device(pty.master, [&](ByteSpan in, Bytes& out) { dev.on(in, out); });
  IoThread io;
  Sink sink;
  RnodeConfig cfg{"rnode_0", pty.slave, 0, 64, radio(), false, fast()};
  auto iface = std::make_shared<RnodeInterface>(io.io, sink, cfg);
  EXPECT_EQ(iface->info().bitrate, rnode_bitrate(8, 125000, 5));
  EXPECT_EQ(rnode_bitrate(7, 125000, 5), 5468u);
  iface->start();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (iface->configured_count() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(iface->configured_count(), 1u) << iface->last_end();

  Bytes from_radio;
  kiss_encode(0x00, Bytes{0xC0, 0xDB, 0x01}, from_radio);
  device.send(from_radio);
  ASSERT_TRUE(sink.wait([&] { return !sink.frames.empty(); }, 3s)) << iface->last_end() << " " << iface->configured_count();
  EXPECT_EQ(sink.frames[0], (Bytes{0xC0, 0xDB, 0x01}));
  EXPECT_EQ(iface->send_with_flag(to_bytes("over the air"), true), Interface::SendResult::Sent);
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard l(dev.mu);
      if (!dev.data.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(dev.mu);
    ASSERT_EQ(dev.data.size(), 1u);
    EXPECT_EQ(dev.data[0], to_bytes("over the air"));
  }
  struct Case {
    Bytes frame;
    const char* end;
  } cases[] = {{Bytes{0xC0, 0x90, 0x02, 0xC0}, "TX failed"}, {Bytes{0xC0, 0x55, 0xF8, 0xC0}, "device reset (0xF8)"}};
  std::uint64_t n = 1;
  for (const auto& c : cases) {
    // A harmless report first: the phase goes on.
    device.send(Bytes{0xC0, 0x90, 0x04, 0xC0});
    device.send(c.frame);
    ++n;
    deadline = std::chrono::steady_clock::now() + 5s;
    while (iface->configured_count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(iface->configured_count(), n);
    EXPECT_EQ(iface->last_end(), std::string(c.end));
  }
  EXPECT_TRUE(sink.wait([&] { return sink.reconnects == 2; }, 20s));
  iface->stop();
}

// Stopping the interface switches the transmitter off before leaving: a
// radio left on keeps its configured state (and may key up) after the host
// is gone.
TEST(RnodeInterface, StopTurnsTheRadioOffThenSaysGoodbye) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Rnode dev;
  Device device(pty.master, [&](ByteSpan in, Bytes& out) { dev.on(in, out); });
  IoThread io;
  Sink sink;
  RnodeConfig cfg{"rnode_0", pty.slave, 0, 64, radio(), false, fast()};
  auto iface = std::make_shared<RnodeInterface>(io.io, sink, cfg);
  iface->start();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (iface->configured_count() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(iface->configured_count(), 1u) << iface->last_end();
  std::size_t before;
  {
    std::lock_guard l(dev.mu);
    before = dev.raw.size();
  }
  iface->stop();
  const Bytes farewell{0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0};
  auto written = [&] {
    std::lock_guard l(dev.mu);
    return Bytes(dev.raw.begin() + static_cast<std::ptrdiff_t>(before), dev.raw.end());
  };
  deadline = std::chrono::steady_clock::now() + 3s;
  while (written().size() < farewell.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(written(), farewell);
}

TEST(RnodeInterface, FlowControlWaitsForReady) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Rnode dev;
  Device device(pty.master, [&](ByteSpan in, Bytes& out) { dev.on(in, out); });
  IoThread io;
  Sink sink;
  RnodeConfig cfg{"rnode_0", pty.slave, 0, 64, radio(), true, fast()};
  auto iface = std::make_shared<RnodeInterface>(io.io, sink, cfg);
  iface->start();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (iface->configured_count() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(iface->configured_count(), 1u);
  auto count = [&] {
    std::lock_guard l(dev.mu);
    return dev.data.size();
  };
  iface->send_with_flag(to_bytes("one"), false);
  iface->send_with_flag(to_bytes("two"), false);
  for (int i = 0; i < 100 && count() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 1u);  // no CMD_READY yet
  device.send(Bytes{0xC0, 0x0F, 0xC0});
  for (int i = 0; i < 100 && count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(), 2u);
  std::lock_guard l(dev.mu);
  EXPECT_EQ(dev.data[1], to_bytes("two"));
  EXPECT_EQ(rnode_max_jitter_ms(7, 125000), 1462u);
  EXPECT_EQ(rnode_max_jitter_ms(12, 125000), 27396u);
  EXPECT_EQ(rnode_max_jitter_ms(7, 500000), 500u);
}

// A port that fails while the device's answers are awaited ends the
// attempt as a port failure, not as a silent device. The wait is made to
// fail by allowing the process no descriptors at all (poll then refuses
// even one).
TEST(RnodeInterface, AFailingWaitForRepliesIsASerialPortError) {
  Pty pty;
  int keep = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);  // keeps the pair up
  ASSERT_GE(keep, 0);
  auto fd = open_serial_port(pty.slave, SerialLine{115200, 8, Parity::None, 1});
  ASSERT_TRUE(fd) << fd.error();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto r = RnodeInterface::configure(*fd, radio(), fast(), [] { return false; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ::close(*fd);
  ::close(keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("serial port error: ") + std::strerror(EINVAL));
}

TEST(RnodeInterface, RefusesOldFirmwareAndContradictedSettings) {
  struct Case {
    std::pair<std::uint8_t, std::uint8_t> fw;
    std::optional<std::uint32_t> bw;
    const char* error;
  } cases[] = {
      {{1, 40}, std::nullopt, "firmware 1.40 below minimum 1.52"},
      {{0, 99}, std::nullopt, "firmware 0.99 below minimum 1.52"},
      {{1, 52}, 250'000u, "radio config mismatch: bandwidth: requested 125000 Hz, got 250000 Hz"},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Rnode dev;
    dev.firmware = c.fw;
    dev.confirm_bw = c.bw;
    Device device(pty.master, [&](ByteSpan in, Bytes& out) { dev.on(in, out); });
    auto fd = open_serial_port(pty.slave, SerialLine{115200, 8, Parity::None, 1});
    ASSERT_TRUE(fd) << fd.error();
    auto r = RnodeInterface::configure(*fd, radio(), fast(), [] { return false; });
    ::close(*fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Nobody answering: not detected.
  Pty pty;
  int keep = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);  // keeps the pair up
  auto fd = open_serial_port(pty.slave, SerialLine{115200, 8, Parity::None, 1});
  ASSERT_TRUE(fd);
  auto r = RnodeInterface::configure(*fd, radio(), fast(), [] { return false; });
  EXPECT_EQ(r.error(), "device not detected");
  ::close(*fd);
  ::close(keep);
}

}  // namespace
}  // namespace orvim::reticulum::std_

namespace orvim::reticulum::std_ {
namespace {

// A radio-backed serial line refuses a burst beyond its airtime credit at
// once, while a plain serial line has no credit at all.
TEST(SerialInterface, RadioSettingsLimitABurstByAirtime) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  SerialRadioConfig radio;
  radio.frequency = 868'100'000;
  radio.spreading_factor = 12;  // ~ 5 s per full frame: the test cannot outrun the refill
  IoThread io;
  Sink sink;
  SerialConfig cfg;
  cfg.name = "serial_0";
  cfg.port = pty.slave;
  cfg.radio = radio;
  cfg.ack_window = 50ms;
  SerialInterface iface(io.io, sink, cfg);
  ASSERT_TRUE(iface.airtime());
  const Bytes full(564, 0x55);
  const auto now = airtime_clock_ms();
  EXPECT_EQ(iface.airtime_ready_at(564, now), now);
  // A fresh credit last refilled at the airtime clock's origin: it holds
  // what the clock has run since, up to two frames, and may go one frame
  // into debt. Early in a process one frame fits; later, up to three. The
  // burst ends either way, and the refused frame has to wait.
  int sent = 0;
  while (sent < 4 && iface.send_with_flag(full, true) == Interface::SendResult::Sent) ++sent;
  EXPECT_GE(sent, 1);
  EXPECT_LE(sent, 3);
  EXPECT_GT(iface.airtime_ready_at(564, airtime_clock_ms()), airtime_clock_ms());

  cfg.radio.reset();
  SerialInterface plain(io.io, sink, cfg);
  EXPECT_FALSE(plain.airtime());
  EXPECT_EQ(plain.airtime_ready_at(564, 77), 77u);
  EXPECT_EQ(plain.send_with_flag(full, true), Interface::SendResult::Sent);
  EXPECT_EQ(plain.send_with_flag(full, true), Interface::SendResult::Sent);
}

}  // namespace
}  // namespace orvim::reticulum::std_

namespace orvim::reticulum::std_ {
namespace {

constexpr std::string_view kRnode = "reticulum_std::interfaces::rnode";
constexpr std::string_view kCsma = "reticulum_std::interfaces::rnode::csma_probe";

TEST(RnodeInterface, ChannelAccessReportsAreDecodedUnderTheirTraceTarget) {
  struct Case {
    const char* what;
    std::uint8_t command;
    Bytes payload;
    std::vector<std::pair<std::string_view, std::string>> lines;
  };
  const Case cases[] = {
      {"PHY report one byte short", 0x26, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       {{kCsma, "CSMA_PHY_RAW iface=rnode_0 payload_len=11 bytes=[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]"}}},
      {"PHY report decoded", 0x26, Bytes{0x04, 0x00, 0x03, 0xE8, 0x00, 0x12, 0x00, 0x19, 0x00, 0x18, 0x01, 0x2C},
       {{kCsma, "CSMA_PHY_RAW iface=rnode_0 payload_len=12 bytes=[4, 0, 3, 232, 0, 18, 0, 25, 0, 24, 1, 44]"},
        {kCsma,
         "CSMA_PHY iface=rnode_0 symbol_time_ms=1.024 symbol_rate=1000 preamble_symbols=18 preamble_time_ms=25 "
         "csma_slot_time_ms=24 csma_difs_ms=300"}}},
      {"PHY report with its largest numbers", 0x26, Bytes(12, 0xFF),
       {{kCsma, "CSMA_PHY_RAW iface=rnode_0 payload_len=12 bytes=[255, 255, 255, 255, 255, 255, 255, 255, 255, 255, "
                "255, 255]"},
        {kCsma,
         "CSMA_PHY iface=rnode_0 symbol_time_ms=65.535 symbol_rate=65535 preamble_symbols=65535 "
         "preamble_time_ms=65535 csma_slot_time_ms=65535 csma_difs_ms=65535"}}},
      {"empty PHY report", 0x26, Bytes{}, {{kCsma, "CSMA_PHY_RAW iface=rnode_0 payload_len=0 bytes=[]"}}},
      {"CSMA statistics", 0x28, Bytes{2, 15, 63, 9}, {{kCsma, "CSMA_STAT iface=rnode_0 cw_band=2 cw_min=15 cw_max=63"}}},
      {"CSMA statistics too short", 0x28, Bytes{2, 15}, {{kRnode, "rnode_0: unhandled cmd 0x28"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture cap;
    rnode_trace_csma("rnode_0", c.command, c.payload);
    auto got = cap.take();
    ASSERT_EQ(got.size(), c.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].target, c.lines[i].first);
      EXPECT_EQ(got[i].message, c.lines[i].second);
      EXPECT_EQ(got[i].level, c.command == 0x28 && c.payload.size() < 3 ? log::Level::Trace : log::Level::Debug);
    }
  }
}

TEST(RnodeInterface, ConnectedPhaseReportsWhatTheDeviceSays) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Rnode dev;
  Device device(pty.master, [&](ByteSpan in, Bytes& out) { dev.on(in, out); });
  IoThread io;
  Sink sink;
  LogCapture cap;
  auto t = fast();
  t.heartbeat_interval = 700ms;
  RnodeConfig cfg{"rnode_0", pty.slave, 0, 64, radio(), false, t};
  auto iface = std::make_shared<RnodeInterface>(io.io, sink, cfg);
  iface->start();
  ASSERT_TRUE(cap.wait_for(kRnode, "rnode_0: configured (FW 1.52, freq=868100000 Hz, bw=125000 Hz, sf=8, cr=5, txp=14 dBm)", 5s));
  EXPECT_TRUE(cap.has(kRnode, "rnode_0: bitrate=3125 bps, min_spacing=5ms, jitter_max=30ms (airtime-based)"));
  EXPECT_TRUE(cap.has(kRnode, "rnode KISS frame: cmd=0x50 len=2"));
  EXPECT_TRUE(cap.has(kRnode, "rnode: config sent and flushed"));
  EXPECT_FALSE(cap.has(kRnode, pty.slave + ": no frequency confirmation received"));
  Bytes frames;
  auto add = [&](std::uint8_t cmd, const Bytes& p) {
    Bytes f;
    kiss_encode(cmd, p, f);
    frames.insert(frames.end(), f.begin(), f.end());
  };
  add(0x26, Bytes{0x04, 0x00, 0x03, 0xE8, 0x00, 0x12, 0x00, 0x19, 0x00, 0x18, 0x01, 0x2C});
  add(0x28, Bytes{1, 2, 3});
  add(0x25, Bytes{9, 9});
  add(0x21, Bytes{});
  add(0x90, Bytes{0x42});
  add(0x0F, Bytes{});
  add(0x08, Bytes{0x46});  // no heartbeat pending yet: ignored
  add(0x00, Bytes{1, 2, 3, 4});
  device.send(frames);
  ASSERT_TRUE(sink.wait([&] { return !sink.frames.empty(); }, 3s));
  EXPECT_TRUE(cap.wait_for("reticulum_std::interfaces::rnode::rx_trace", "LORA_RX iface=rnode_0 len=4"));
  EXPECT_TRUE(cap.has(kRnode, "rnode_0: RX 4 bytes from radio"));
  EXPECT_TRUE(cap.has(kCsma,
                      "CSMA_PHY iface=rnode_0 symbol_time_ms=1.024 symbol_rate=1000 preamble_symbols=18 "
                      "preamble_time_ms=25 csma_slot_time_ms=24 csma_difs_ms=300"));
  EXPECT_TRUE(cap.has(kCsma, "CSMA_STAT iface=rnode_0 cw_band=1 cw_min=2 cw_max=3"));
  EXPECT_TRUE(cap.has(kRnode, "rnode_0: stat cmd 0x25 (2 bytes)"));
  EXPECT_TRUE(cap.has(kRnode, "rnode_0: unhandled cmd 0x21"));
  EXPECT_TRUE(cap.has(kRnode, "rnode_0: unknown device error 0x42"));
  EXPECT_TRUE(cap.has(kRnode, "rnode_0: CMD_READY received"));
  EXPECT_FALSE(cap.has(kRnode, "rnode_0: heartbeat OK"));
  // The heartbeat is a detect request that the device answers.
  EXPECT_TRUE(cap.wait_for(kRnode, "rnode_0: heartbeat sent"));
  EXPECT_TRUE(cap.wait_for(kRnode, "rnode_0: heartbeat OK"));
  // A priority packet to an idle queue leaves at once.
  EXPECT_EQ(iface->send_with_flag(to_bytes("now"), true), Interface::SendResult::Sent);
  EXPECT_TRUE(cap.wait_for(kRnode, "rnode_0: send queue: 1 packets (priority insert at 0)"));
  EXPECT_TRUE(cap.wait_for(kRnode, "rnode_0: send queue: 1 packets (priority bypass jitter)"));
  EXPECT_TRUE(cap.wait_for("reticulum_std::interfaces::rnode::tx_trace", "LORA_TX iface=rnode_0 len=3"));
  EXPECT_TRUE(cap.has(kRnode, "rnode_0: TX 3 bytes to serial"));
  // Nothing above ended the connection.
  EXPECT_EQ(iface->configured_count(), 1u);
  iface->stop();
}

}  // namespace
}  // namespace orvim::reticulum::std_

namespace orvim::reticulum::std_ {
namespace {

// A board that never answers: each wait for its acknowledgement simply runs
// out, which is no warning of its own; only the final verdict is reported.
TEST(SerialInterface, UnansweredRadioConfigLogsOnlyTheVerdict) {
  constexpr std::string_view kSerial = "reticulum_std::interfaces::serial";
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Device board(pty.master, [](ByteSpan, Bytes&) {});
  IoThread io;
  Sink sink;
  LogCapture cap;
  SerialConfig cfg;
  cfg.name = "serial_0";
  cfg.port = pty.slave;
  cfg.radio = SerialRadioConfig{};
  cfg.radio->frequency = 868'100'000;
  cfg.ack_window = 100ms;
  SerialInterface iface(io.io, sink, cfg);
  iface.start();
  ASSERT_TRUE(cap.wait_for(kSerial, "Serial serial_0: radio config not acknowledged, T114 uses defaults", 5s));
  std::vector<std::pair<log::Level, std::string>> exchange;
  for (const auto& l : cap.take())
    if (l.target == kSerial && l.message.rfind("Serial serial_0:", 0) == 0) exchange.emplace_back(l.level, l.message);
  iface.stop();
  const std::string sending = ": freq=868100000 sf=7 bw=125000 cr=5 txp=17";
  EXPECT_EQ(exchange, (std::vector<std::pair<log::Level, std::string>>{
                          {log::Level::Info, "Serial serial_0: sending radio config (attempt 1/3)" + sending},
                          {log::Level::Info, "Serial serial_0: sending radio config (attempt 2/3)" + sending},
                          {log::Level::Info, "Serial serial_0: sending radio config (attempt 3/3)" + sending},
                          {log::Level::Error, "Serial serial_0: radio config failed after 3 attempts"},
                          {log::Level::Warn, "Serial serial_0: radio config not acknowledged, T114 uses defaults"}}));
}

// Whatever its medium carries, an interface reports the node's packet size
// as its MTU, answers 0 for the reserved value, and is online until it is
// stopped, after which it refuses packets as closed.
TEST(SerialInterface, HandlesAnswerTheInterfaceOperations) {
  IoThread io;
  Sink sink;
  SerialConfig scfg;
  scfg.name = "serial_4";
  scfg.id = 4;
  scfg.port = "/nonexistent/tty";
  SerialInterface serial(io.io, sink, scfg);
  RnodeInterface rnode(io.io, sink, RnodeConfig{"rnode_5", "/nonexistent/tty", 5, 64, radio(), false, fast()});
  struct Case {
    RunningInterface* iface;
    InterfaceId id;
    const char* name;
    std::uint32_t hw_mtu;
  } cases[] = {{&serial, 4, "serial_4", kSerialHwMtu}, {&rnode, 5, "rnode_5", kRnodeHwMtu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.iface->info().hw_mtu, c.hw_mtu);
    Interface& i = *c.iface;
    EXPECT_EQ(i.id(), c.id);
    EXPECT_EQ(i.name(), c.name);
    EXPECT_EQ(i.mtu(), 500u);
    EXPECT_EQ(i.reserved_value(), 0u);
    EXPECT_TRUE(i.is_online());
    EXPECT_EQ(i.send(to_bytes("queued")), Interface::SendResult::Sent);
    EXPECT_EQ(i.airtime_ready_at(500, 1234), 1234u);
    c.iface->stop();
    EXPECT_FALSE(i.is_online());
    EXPECT_EQ(i.send(to_bytes("late")), Interface::SendResult::Closed);
  }
}

TEST(SerialInterface, LogsItsConnectionCycle) {
  constexpr std::string_view kSerial = "reticulum_std::interfaces::serial";
  IoThread io;
  Sink sink;
  {
    LogCapture cap;
    SerialConfig cfg;
    cfg.name = "serial_3";
    cfg.port = "/nonexistent/tty";
    cfg.reconnect_delay = 1000ms;
    SerialInterface iface(io.io, sink, cfg);
    iface.start();
    EXPECT_TRUE(
        cap.wait_for(kSerial, "Serial interface serial_3: open /nonexistent/tty failed: No such file or directory"));
    EXPECT_TRUE(cap.wait_for(kSerial, "Serial interface serial_3: reconnecting in 1s"));
    iface.stop();
    EXPECT_TRUE(cap.has(kSerial, "Serial interface serial_3: event loop shut down"));
  }
  Pty pty;
  ASSERT_GE(pty.master, 0);
  auto deframer = hdlc_deframer_new();
  Device board(pty.master, [&](ByteSpan in, Bytes& out) {
    for (auto& f : hdlc_decode(deframer, in))
      if (f.size() == 17) out.insert(out.end(), {0x7E, 0xA4, 0xA4, 0x01, 0x7E});
  });
  LogCapture cap;
  SerialConfig cfg;
  cfg.name = "serial_0";
  cfg.port = pty.slave;
  cfg.radio = SerialRadioConfig{};
  cfg.radio->frequency = 868'100'000;
  cfg.radio->tx_power = -3;
  SerialInterface iface(io.io, sink, cfg);
  iface.start();
  EXPECT_TRUE(cap.wait_for(kSerial, "Serial interface serial_0 online on " + pty.slave));
  EXPECT_TRUE(cap.wait_for(kSerial, "Serial serial_0: radio config ACK received"));
  EXPECT_TRUE(cap.has(kSerial,
                      "Serial serial_0: sending radio config (attempt 1/3): freq=868100000 sf=7 bw=125000 cr=5 txp=-3"));
  EXPECT_EQ(iface.send_with_flag(to_bytes("hello"), false), Interface::SendResult::Sent);
  EXPECT_TRUE(cap.wait_for(kSerial, "Serial interface serial_0 TX 5 bytes"));
  cap.take();
  iface.stop();
  // Let go by the driver while the port is open and quiet.
  std::vector<std::string> said;
  for (const auto& l : cap.take())
    if (l.target == kSerial) said.push_back(l.message);
  EXPECT_EQ(said, (std::vector<std::string>{"Serial interface serial_0 outgoing channel closed",
                                            "Serial interface serial_0: port lost, will reconnect",
                                            "Serial interface serial_0: event loop shut down"}));
}

}  // namespace
}  // namespace orvim::reticulum::std_

namespace orvim::reticulum::std_ {
namespace {

// A frame whose bytes stop for 100 ms (a lone opening flag included), or
// that is still open past the hardware MTU after a read, is dropped; the
// next flag starts a clean frame.
// A frame that arrives whole in one read passes even beyond the MTU.
TEST(SerialInterface, DropsStalledAndOversizePartialFrames) {
  constexpr std::string_view kSerial = "reticulum_std::interfaces::serial";
  Pty pty;
  ASSERT_GE(pty.master, 0);
  Device board(pty.master, [](ByteSpan, Bytes&) {});
  IoThread io;
  Sink sink;
  LogCapture cap;
  SerialConfig cfg;
  cfg.name = "serial_5";
  cfg.port = pty.slave;
  SerialInterface iface(io.io, sink, cfg);
  iface.start();
  ASSERT_TRUE(cap.wait_for(kSerial, "Serial interface serial_5 online on " + pty.slave));
  // Head of a frame, then silence.
  board.send({0x7E, 'a', 'b'});
  EXPECT_TRUE(cap.wait_for(kSerial, "Serial serial_5: frame timeout, discarding partial frame"));
  // Its would-be tail is ignored until the next flag opens a frame.
  board.send({'c', 0x7E, 'h', 'i', 0x7E});
  ASSERT_TRUE(sink.wait([&] { return !sink.frames.empty(); }, 3s));
  EXPECT_EQ(sink.frames[0], to_bytes("hi"));
  // An open frame past 564 bytes is dropped after the read that carried it.
  Bytes big{0x7E};
  big.insert(big.end(), 600, 'x');
  board.send(big);
  bool oversize_logged = false;
  for (int i = 0; i < 300 && !oversize_logged; ++i) {
    for (const auto& l : cap.take())
      if (l.message.rfind("Serial serial_5: frame exceeds HW_MTU (", 0) == 0) oversize_logged = true;
    if (!oversize_logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(oversize_logged);
  board.send({'y', 0x7E, 'o', 'k', 0x7E});
  ASSERT_TRUE(sink.wait([&] { return sink.frames.size() >= 2; }, 3s));
  EXPECT_EQ(sink.frames[1], to_bytes("ok"));
  EXPECT_EQ(sink.frames.size(), 2u);
  Bytes whole(1000, 'w');
  Bytes wire{0x7E};
  wire.insert(wire.end(), whole.begin(), whole.end());
  wire.push_back(0x7E);
  board.send(wire);
  ASSERT_TRUE(sink.wait([&] { return sink.frames.size() >= 3; }, 3s));
  EXPECT_EQ(sink.frames[2], whole);
  // A lone opening flag followed by silence is a stalled frame as well:
  // the bytes after it are not its body but noise until the next flag.
  (void)cap.take();
  board.send({0x7E});
  EXPECT_TRUE(cap.wait_for(kSerial, "Serial serial_5: frame timeout, discarding partial frame"));
  board.send({'z', 'z', 0x7E, 'n', 'e', 'w', 0x7E});
  ASSERT_TRUE(sink.wait([&] { return sink.frames.size() >= 4; }, 3s));
  EXPECT_EQ(sink.frames[3], to_bytes("new"));
  iface.stop();
}


// Opening a line: a line another program holds, or settings the line does
// not take, refuse the open instead of running on a shared or wrong line;
// a speed without a termios code (74880, 250000, ...) is set in baud.
TEST(SerialPort, OpenRefusesHeldLinesAndSettingsThatDoNotApply) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  int other = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  struct Case {
    SerialLine line;
    bool held;
    const char* error;  // nullptr: opens
  } cases[] = {
      {SerialLine{115200, 8, Parity::None, 1}, false, nullptr},
      {SerialLine{500000, 8, Parity::None, 2}, false, nullptr},
      // A pseudo-terminal keeps 8 bits without parity whatever it is told.
      {SerialLine{9600, 7, Parity::Even, 1}, false, "Settings did not apply correctly"},
      {SerialLine{115200, 8, Parity::None, 1}, true, "Unable to acquire exclusive lock on serial port"},
      {SerialLine{12345, 8, Parity::None, 1}, false, nullptr},
      {SerialLine{250000, 8, Parity::None, 2}, false, nullptr},
      {SerialLine{74880, 7, Parity::Even, 1}, false, "Settings did not apply correctly"},
      {SerialLine{0, 8, Parity::None, 1}, false, "Settings did not apply correctly"},
      // Back to a coded speed on a line left at a speed in baud.
      {SerialLine{9600, 8, Parity::None, 1}, false, nullptr},
  };
  for (const auto& c : cases) {
    if (c.held) {
      ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    }
    auto fd = open_serial_port(pty.slave, c.line);
    if (c.held) ::flock(other, LOCK_UN);
    if (!c.error) {
      ASSERT_TRUE(fd) << fd.error();
      termios t{};
      ASSERT_EQ(::tcgetattr(*fd, &t), 0);
      EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
      EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.line.stop_bits == 2);
      EXPECT_EQ(line_speed_baud(*fd), std::pair(c.line.speed, c.line.speed)) << c.line.speed;
      ::close(*fd);
      continue;
    }
    ASSERT_FALSE(fd) << c.error;
    EXPECT_EQ(fd.error(), c.error);
  }
  // What a previous user left unread in the line is discarded at open.
  // The pseudo-terminal hands bytes to the line from a kernel worker: wait
  // until they are pending there, not a fixed time.
  ASSERT_EQ(::write(pty.master, "stale", 5), 5);
  int pending = 0;
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       (::ioctl(other, FIONREAD, &pending) != 0 || pending < 5) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pending, 5);
  auto fd = open_serial_port(pty.slave, SerialLine{115200, 8, Parity::None, 1});
  ASSERT_TRUE(fd) << fd.error();
  char buf[16];
  EXPECT_LE(::read(*fd, buf, sizeof buf), 0);  // nothing pending (a raw line reads 0)
  ::close(*fd);
  ::close(other);
}

}  // namespace
}  // namespace orvim::reticulum::std_
