// The driver's hand-off: retry queues for frames an interface could not
// take, the log lines of refused sends, the airtime tables given to the
// transport, and the two bounded event classes with their overflow report.
// A real-socket case at the end: frames queued while a TCP client has no
// connection reach the peer once it connects.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-std/driver/dispatch.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/interfaces/tcp.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/temp_dir.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kDriver = "reticulum_std::driver";

// An interface whose answer to a send is set by the test.
struct FakeIface final : RunningInterface {
  Interface::SendResult answer = SendResult::Sent;
  std::vector<std::pair<Bytes, bool>> sent;
  explicit FakeIface(InterfaceId id, std::shared_ptr<SharedAirtime> a = nullptr)
      : RunningInterface(Info{id, "fake_" + std::to_string(id), 500, std::nullopt, false}) {
    airtime_ = std::move(a);
  }
  SendResult send_with_flag(ByteSpan b, bool directed) override {
    if (answer == SendResult::Sent) sent.emplace_back(Bytes(b.begin(), b.end()), directed);
    return answer;
  }
  bool is_online() const override { return answer != SendResult::Closed; }
  void stop() override { answer = SendResult::Closed; }
};

Bytes frame(std::uint32_t n) { return Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x55}; }

std::size_t count(const std::vector<LogCapture::Line>& lines, log::Level lv, std::string_view msg) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.level == lv && l.message == msg;
  return n;
}

TEST(RetryDispatch, FullInterfaceKeepsTheNewest1024TargetedFramesAndSendsThemInOrder) {
  LogCapture log(std::string{kDriver});
  FakeIface full(7);
  full.answer = Interface::SendResult::NoCapacity;
  RetryDispatcher d;
  std::map<InterfaceId, IfacConfig> no_ifac;
  for (std::uint32_t i = 0; i < 1030; ++i) d.dispatch({SendOnInterface{frame(i), 7}}, {&full}, no_ifac, 0);
  EXPECT_EQ(d.queued(7), 1024u);
  auto lines = log.take();
  EXPECT_EQ(count(lines, log::Level::Trace, "Interface iface:7 buffer full"), 1030u);
  // The full queue is named as the operator knows the interface.
  EXPECT_EQ(count(lines, log::Level::Warn, "Retry queue full for iface fake_7, dropping oldest packet"), 6u);
  EXPECT_EQ(count(lines, log::Level::Warn, "retry queue depth high, first-order backpressure may be mis-tuned"), 1u);
  EXPECT_EQ(count(lines, log::Level::Info, "retry_queue max depth increased"), 1024u);

  // A broadcast meeting the full interface is lost for it, not queued.
  d.dispatch({Broadcast{frame(9999), std::nullopt}}, {&full}, no_ifac, 0);
  EXPECT_EQ(d.queued(7), 1024u);

  // Once it takes frames again, the queue goes out oldest first, flagged
  // as directed, before the frame of the next dispatch.
  full.answer = Interface::SendResult::Sent;
  d.dispatch({SendOnInterface{frame(5000), 7}}, {&full}, no_ifac, 0);
  ASSERT_EQ(full.sent.size(), 1025u);
  EXPECT_EQ(full.sent.front().first, frame(6));
  EXPECT_EQ(full.sent[1023].first, frame(1029));
  EXPECT_EQ(full.sent.back().first, frame(5000));
  for (const auto& [b, directed] : full.sent) EXPECT_TRUE(directed);
  EXPECT_TRUE(d.empty());
}

TEST(RetryDispatch, DepthWarningRearmsOnlyAfterTheQueueWasSeenBelowTheMark) {
  LogCapture log(std::string{kDriver});
  FakeIface f(3);
  f.answer = Interface::SendResult::NoCapacity;
  RetryDispatcher d;
  std::map<InterfaceId, IfacConfig> none;
  auto fill_to = [&](std::size_t n) {
    while (d.queued(3) < n) d.dispatch({SendOnInterface{frame(1), 3}}, {&f}, none, 0);
  };
  const char* kHigh = "retry queue depth high, first-order backpressure may be mis-tuned";
  fill_to(200);
  EXPECT_EQ(count(log.take(), log::Level::Warn, kHigh), 1u);
  f.answer = Interface::SendResult::Sent;
  d.dispatch({}, {&f}, none, 0);  // drains to empty
  f.answer = Interface::SendResult::NoCapacity;
  fill_to(128);
  auto lines = log.take();
  EXPECT_EQ(count(lines, log::Level::Warn, kHigh), 1u);
  // The maximum is never lowered: a second climb to 128 logs no new maximum.
  EXPECT_EQ(count(lines, log::Level::Info, "retry_queue max depth increased"), 0u);
}

// The driver hands the same list to every dispatch: each frame goes out once.
TEST(RetryDispatch, TheCallersListIsLeftEmptyForItsNextActions) {
  FakeIface a(1);
  RetryDispatcher d;
  std::map<InterfaceId, IfacConfig> none;
  std::vector<Action> actions{SendOnInterface{frame(1), 1}};
  for (std::uint32_t i = 2; i <= 3; ++i) {
    d.dispatch(std::move(actions), {&a}, none, 0);
    EXPECT_TRUE(actions.empty());  // NOLINT(bugprone-use-after-move): left empty by contract
    actions.push_back(SendOnInterface{frame(i), 1});
  }
  ASSERT_EQ(a.sent.size(), 2u);
  EXPECT_EQ(a.sent[1].first, frame(2));
}

TEST(RetryDispatch, ClosedAndVanishedInterfacesLoseTheirFrames) {
  LogCapture log(std::string{kDriver});
  FakeIface a(1), b(2);
  a.answer = b.answer = Interface::SendResult::NoCapacity;
  RetryDispatcher d;
  std::map<InterfaceId, IfacConfig> none;
  d.dispatch({SendOnInterface{frame(1), 1}, SendOnInterface{frame(2), 2}}, {&a, &b}, none, 0);
  ASSERT_EQ(d.queued(1), 1u);
  ASSERT_EQ(d.queued(2), 1u);

  // The peer of interface 1 goes away while packets are being dispatched.
  a.stop();
  d.dispatch({SendOnInterface{frame(3), 1}, Broadcast{frame(4), std::nullopt}}, {&a, &b}, none, 0);
  auto lines = log.take();
  EXPECT_EQ(count(lines, log::Level::Warn, "Interface iface:1 disconnected during dispatch"), 2u);
  EXPECT_EQ(d.queued(1), 0u);
  EXPECT_TRUE(a.sent.empty());

  // Interface 2 left the list: its queue is emptied without a send, and
  // the next dispatch forgets its depth record.
  d.drain({&a}, 0);
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(d.recorded_interfaces(), 2u);
  d.dispatch({}, {&a}, none, 0);
  EXPECT_EQ(d.recorded_interfaces(), 1u);
  // A frame for an id that no interface has is dropped silently.
  d.dispatch({SendOnInterface{frame(5), 42}}, {&a}, none, 0);
  EXPECT_TRUE(d.empty());
}

TEST(RetryDispatch, AirtimeDelaysRetriesAndReachesTheTransport) {
  auto air = std::make_shared<SharedAirtime>(AirtimeCredit::for_radio(125000, 7, 5));
  const std::int64_t full_frame = air->snapshot().full_frame_ms();
  ASSERT_GT(full_frame, 0);
  FakeIface radio(4, air), plain(5);
  radio.answer = Interface::SendResult::NoCapacity;
  RetryDispatcher d;
  std::map<InterfaceId, IfacConfig> none;
  EXPECT_EQ(d.next_retry_at({&radio, &plain}, 1000), std::nullopt);  // nothing waits

  const std::uint64_t now = 1000;
  d.dispatch({SendOnInterface{Bytes(564, 0x01), 4}}, {&radio, &plain}, none, now);
  EXPECT_EQ(d.next_retry_at({&radio, &plain}, now), std::nullopt);  // sendable at once (credit not used up)
  // Use the credit up (it never holds more than three full frames).
  int charged = 0;
  while (air->charge(564, now)) ASSERT_LE(++charged, 3);
  auto at = d.next_retry_at({&radio, &plain}, now);
  ASSERT_TRUE(at);
  EXPECT_GT(*at, now);
  // While the frame waits for airtime the drain does not even offer it.
  radio.answer = Interface::SendResult::Sent;
  d.drain({&radio, &plain}, now);
  EXPECT_TRUE(radio.sent.empty());
  d.drain({&radio, &plain}, *at);
  EXPECT_EQ(radio.sent.size(), 1u);

  ManualClock clock(50'000);
  Transport t(TransportConfig{}, clock, std::make_unique<MemoryStorage>(),
              *Identity::from_private_key_bytes(Bytes(64, 0x11)));
  while (air->charge(564, *at)) {
  }
  const std::uint64_t air_now = *at;
  RetryDispatcher::refresh_airtime({&radio, &plain}, t, 50'000, air_now);
  EXPECT_EQ(t.interface_holds.at(5), 50'000u);  // no credit: ready now
  EXPECT_EQ(t.interface_holds.at(4), 50'000u + (air->ready_at(kReadyProbeLen, air_now) - air_now));
  EXPECT_GT(t.interface_holds.at(4), 50'000u);
  EXPECT_EQ(t.interface_delays.at(4), static_cast<std::uint64_t>(full_frame));
  EXPECT_FALSE(t.interface_delays.contains(5));
}

NodeEvent control(std::uint8_t n) { return node_event::PathLost{DestinationHash(Hash16{n})}; }
NodeEvent data(std::uint8_t n) { return node_event::LinkDataReceived{LinkId(Hash16{n}), Bytes{n}}; }

std::vector<NodeEvent> drain_events(EventQueue& q) {
  std::vector<NodeEvent> out;
  while (auto e = q.pop(0ms)) out.push_back(std::move(*e));
  return out;
}

TEST(EventQueueTest, LostControlEventsAreReportedInBand) {
  LogCapture log(std::string{kDriver});
  EventQueue q(4, 2);
  std::vector<NodeEvent> first{control(1), control(2), control(3), control(4), control(5), control(6), control(7)};
  q.offer(first);
  std::vector<std::string> pending;
  for (const auto& l : log.take())
    if (l.message == "control event dropped, will surface via ControlPlaneOverflow") pending.push_back(l.message);
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_EQ(q.pending_dropped(), 3u);
  EXPECT_EQ(drain_events(q).size(), 4u);

  std::vector<NodeEvent> next{control(8)};
  q.offer(next);
  auto got = drain_events(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], control(8));
  EXPECT_EQ(got[1], NodeEvent(node_event::ControlPlaneOverflow{3}));
  EXPECT_EQ(q.pending_dropped(), 0u);
  EXPECT_TRUE(log.has(kDriver, "surfaced dropped control events via ControlPlaneOverflow"));
}

TEST(EventQueueTest, OverflowReportWaitsForRoomAndDataIsShedUncounted) {
  LogCapture log(std::string{kDriver});
  EventQueue q(2, 1);
  std::vector<NodeEvent> evs{control(1), control(2), control(3), data(1), data(2)};
  q.offer(evs);
  EXPECT_EQ(q.pending_dropped(), 1u);
  EXPECT_TRUE(log.has(kDriver, "data event dropped (backpressure)"));
  // Room for exactly one: the control event fits, its report does not.
  ASSERT_TRUE(q.pop(0ms));
  std::vector<NodeEvent> one{control(4)};
  q.offer(one);
  EXPECT_EQ(q.pending_dropped(), 1u);
  auto got = drain_events(q);
  ASSERT_EQ(got.size(), 3u);  // control 2, data 1, control 4 in arrival order
  EXPECT_EQ(got[0], control(2));
  EXPECT_EQ(got[1], data(1));
  EXPECT_EQ(got[2], control(4));
  std::vector<NodeEvent> again{control(5)};
  q.offer(again);
  got = drain_events(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], NodeEvent(node_event::ControlPlaneOverflow{1}));
}


// A reader told which events wake it still gets every event, in arrival
// order: the quiet ones come out with the next event that wakes it, or when
// it asks without waiting.
TEST(EventQueueTest, EventsThatWakeNoReaderKeepTheirPlace) {
  EventQueue q(8, 8);
  q.set_wake_filter([](const NodeEvent& e) { return e == control(2); });
  std::vector<NodeEvent> got;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i)
      if (auto e = q.pop(10s)) got.push_back(*e);
  });
  std::vector<NodeEvent> quiet{control(1), data(1)};
  q.offer(quiet);
  std::vector<NodeEvent> loud{control(2)};
  q.offer(loud);
  reader.join();
  EXPECT_EQ(got, (std::vector<NodeEvent>{control(1), data(1), control(2)}));

  std::vector<NodeEvent> alone{control(3)};
  q.offer(alone);
  EXPECT_EQ(q.pop(0ms), std::optional<NodeEvent>(control(3)));
}

// A reader waiting for one event is woken by that event alone: the ones it
// would drop are dropped as they come, so they neither cost it a wake-up
// each nor fill the data channel ahead of the event it waits for. What
// follows that event in its batch stays queued in order.
TEST(EventQueueTest, AWaiterForOneEventIsWokenByItAloneAndMissesNothingAfterIt) {
  LogCapture log(std::string{kDriver});
  EventQueue q(8, 2);
  const NodeEvent wanted = data(200);
  std::optional<NodeEvent> got;
  long switches = -1;
  std::thread reader([&] {
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    got = q.pop_first([&](const NodeEvent& e) { return e == wanted; }, 10s);
    ::getrusage(RUSAGE_THREAD, &after);
    switches = after.ru_nvcsw - before.ru_nvcsw;
  });
  auto until_waiting = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (q.readers_waiting() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  for (std::uint8_t i = 1; i <= 30; ++i) {
    until_waiting();
    std::vector<NodeEvent> one{i % 3 == 0 ? control(i) : data(i)};
    q.offer(one);
  }
  until_waiting();
  std::vector<NodeEvent> last{data(31), wanted, control(7), data(3)};
  q.offer(last);
  reader.join();
  EXPECT_EQ(got, std::optional<NodeEvent>(wanted));
  EXPECT_LE(switches, 4) << "woken for events it does not wait for";
  EXPECT_EQ(drain_events(q), (std::vector<NodeEvent>{control(7), data(3)}));
  EXPECT_FALSE(log.has(kDriver, "data event dropped (backpressure)"));

  // Events already queued when it starts are judged first, in order.
  std::vector<NodeEvent> queued{control(1), wanted, data(4)};
  q.offer(queued);
  EXPECT_EQ(q.pop_first([&](const NodeEvent& e) { return e == wanted; }, 0ms), std::optional<NodeEvent>(wanted));
  EXPECT_EQ(q.pop_first([](const NodeEvent&) { return false; }, 1ms), std::nullopt);
  EXPECT_EQ(q.pop(0ms), std::nullopt);
}

TEST(EventQueueTest, ATapTakesItsEventsAndTheRestKeepTheirOrder) {
  EventQueue q(8, 8);
  std::vector<NodeEvent> taken;
  q.set_tap([&](NodeEvent& e) {
    if (e != control(2) && e != data(2)) return false;
    taken.push_back(e);
    return true;
  });
  std::vector<NodeEvent> batch{control(1), control(2), data(1), data(2), control(3)};
  q.offer(batch);
  EXPECT_EQ(taken, (std::vector<NodeEvent>{control(2), data(2)}));
  std::vector<NodeEvent> got;
  while (auto e = q.pop(0ms)) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<NodeEvent>{control(1), data(1), control(3)}));
  // Without the tap every event is queued again.
  q.set_tap(nullptr);
  std::vector<NodeEvent> again{control(2)};
  q.offer(again);
  EXPECT_EQ(q.pop(0ms), std::optional<NodeEvent>(control(2)));
  EXPECT_EQ(taken.size(), 2u);
}

// A node with one TCP client interface to 127.0.0.1:`port`.
ReticulumNodeBuilder tcp_client_node(const std::filesystem::path& storage, std::uint16_t port) {
  ReticulumNodeBuilder b;
  b.storage_path = storage;
  b.config = Config{};
  InterfaceConfig c;
  c.type = "TCPClientInterface";
  c.target_host = "127.0.0.1";
  c.target_port = port;
  b.interfaces = {c};
  return b;
}

// A TCP client with room for one frame and no peer yet: the frames it
// refuses wait in the driver's retry queue and reach the peer, in order,
// once it listens.
TEST(RetryDispatch, FramesQueuedWhileATcpClientHasNoPeerArriveAfterItConnects) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();

  LogCapture log(std::string{kDriver});
  TempDir dir;
  ReticulumNodeBuilder b = tcp_client_node(dir.path, port);
  b.interfaces[0].reconnect_interval_secs = 1;
  b.interfaces[0].buffer_size = 1;
  auto node = build_and_start(b);
  ASSERT_TRUE(node) << node.error().message;
  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 5; ++i) frames.push_back(Bytes{0x00, 0x00, i, 0x7e, 0x7d, i});
  (*node)->with_node([&](ProtocolNode&) {
    NodeOutput out;
    for (const auto& f : frames) out.actions.push_back(SendOnInterface{f, 0});
    (*node)->submit(std::move(out));
  });
  ASSERT_TRUE(log.wait_for(kDriver, "Interface iface:0 buffer full"));

  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  tcp::socket s(io);
  server.accept(s);
  s.non_blocking(false);
  HdlcDeframer df = hdlc_deframer_new(1000);
  std::vector<Bytes> got;
  std::array<std::uint8_t, 256> buf{};
  auto deadline = std::chrono::steady_clock::now() + 5s;
  struct timeval tv{0, 200'000};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got.size() < frames.size() && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
    for (auto& f : hdlc_decode(df, ByteSpan(buf.data(), n))) got.push_back(std::move(f));
  }
  EXPECT_EQ(got, frames);
  (*node)->shutdown();
}

// Packets held in two pieces (a header and a part shared with a resource's
// ciphertext) reach a TCP peer as the frames of the whole packets: the
// first ones written at once from both pieces, the rest, while the peer's
// small receive buffer holds the socket up, joined in the queue. The test
// lets go of its hold on the shared bytes before the peer reads a byte.
TEST(RetryDispatch, PacketsInTwoPiecesReachATcpPeerWhole) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int small = 4096;
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TempDir dir;
  auto node = build_and_start(tcp_client_node(dir.path, server.local_endpoint().port()));
  ASSERT_TRUE(node) << node.error().message;
  tcp::socket s(io);
  server.accept(s);
  s.non_blocking(false);
  struct timeval tv{0, 200'000};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // More than the most a loopback socket buffers for its writer (4 MiB).
  constexpr std::size_t kPart = 200'000, kParts = 24;
  HdlcDeframer df = hdlc_deframer_new(kPart + 100);
  std::array<std::uint8_t, 65536> buf{};
  auto read_frames = [&](std::size_t want) {
    std::vector<Bytes> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
      for (auto& f : hdlc_decode(df, ByteSpan(buf.data(), n))) got.push_back(std::move(f));
    }
    return got;
  };
  auto submit = [&](NodeOutput out) {
    (*node)->with_node([&](ProtocolNode&) { (*node)->submit(std::move(out)); });
  };
  // A whole packet first: once it is through, the client is connected.
  const Bytes hello{0x00, 0x00, 0x7e, 0x01};
  NodeOutput first;
  first.actions.push_back(SendOnInterface{hello, 0});
  submit(std::move(first));
  ASSERT_EQ(read_frames(1), std::vector<Bytes>{hello});

  auto shared = std::make_shared<Bytes>(kPart * kParts);
  std::uint32_t x = 12345;
  for (auto& v : *shared) v = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  std::vector<Bytes> want;
  NodeOutput out;
  for (std::size_t j = 0; j < kParts; ++j) {
    const ByteSpan part = ByteSpan(*shared).subspan(j * kPart, kPart);
    // Special bytes where the pieces meet.
    Bytes head(19, static_cast<std::uint8_t>(j));
    head.back() = kHdlcEscape;
    (*shared)[j * kPart] = kHdlcFlag;
    want.push_back(OutPacket{head, SharedBytes{nullptr, part}}.flat());
    out.actions.push_back(SendOnInterface{std::move(head), 0, SharedBytes{shared, part}});
  }
  submit(std::move(out));
  shared.reset();
  // The peer reads nothing until the client holds frames it could not
  // write yet.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((*node)->interfaces().at(0).buffered_bytes == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT((*node)->interfaces().at(0).buffered_bytes, 0u);
  EXPECT_EQ(read_frames(kParts), want);
  (*node)->shutdown();
}

}  // namespace
}  // namespace orvim::reticulum::std_
