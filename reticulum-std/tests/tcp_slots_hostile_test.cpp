// Hostile crowds against a TCP server's connection slots, with small caps:
// connections that speak once and then sit quiet, and an attacker that
// reconnects as fast as it is cut. Either way an honest peer that connects
// is heard within a second and kept while it talks, and the server never
// holds more than its cap.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "reticulum-std/interfaces/tcp.hpp"
#include "reticulum-std/tests/raw_peer.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHonest = "127.0.0.77";

// Keeps the interfaces the server hands over and counts the frames of each,
// judging them as the driver would (every frame here decodes).
struct CountingSink : InterfaceSink {
  std::map<InterfaceId, std::shared_ptr<RunningInterface>> live;
  std::map<std::string, std::size_t> frames_by_name;
  void frame_received(InterfaceId id, Bytes) override {
    auto it = live.find(id);
    if (it == live.end()) return;
    it->second->note_decodable();
    ++frames_by_name[it->second->info().name];
  }
  void interface_gone(InterfaceId id) override { live.erase(id); }
  void interface_reconnected(InterfaceId) override {}
  void interface_added(std::shared_ptr<RunningInterface> i, std::optional<IfacConfig>) override {
    live[i->id()] = std::move(i);
  }
  // Frames heard from connections of `address`.
  std::size_t frames_from(const std::string& address) const {
    std::size_t n = 0;
    for (const auto& [name, count] : frames_by_name)
      if (name.starts_with("tcp_server/" + address + ":")) n += count;
    return n;
  }
  std::uint64_t buffered() const {
    std::uint64_t n = 0;
    for (const auto& [id, i] : live) n += i->stats()->buffered_bytes.load();
    return n;
  }
  void stop_all() {
    for (auto& [id, i] : live) i->stop();
    live.clear();
  }
};

// Runs the server's loop until `done` holds or `limit` passes, checking
// after every step that the server stays within its cap and its buffers
// small; `step` plays the clients between runs.
template <class Done, class Step>
bool run_until(asio::io_context& io, TcpServer& server, CountingSink& sink, Clock::duration limit, Done done,
               Step step) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    io.run_for(5ms);
    step();
    EXPECT_LE(server.open_connections(), server.slot_limits().max_total);
    EXPECT_LE(sink.live.size(), server.slot_limits().max_total);
    // A 37-byte frame per connection leaves no unfinished frame behind.
    EXPECT_LE(sink.buffered(), server.slot_limits().max_total * kKeepBufferBytes);
    if (done()) return true;
  }
  return false;
}

const std::vector<std::uint8_t> kFrame = plain_frame(std::vector<std::uint8_t>(35, 0x42));

std::string attacker_address(std::size_t i) { return "127.0.0." + std::to_string(10 + i % 8); }

class TcpSlotsUnderAttack : public ::testing::Test {
 protected:
  void listen(ConnectionLimits limits) {
    server = std::make_shared<TcpServer>(io, ids, sink, 8, std::nullopt, limits);
    ASSERT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    port = server->local_endpoint().port();
  }
  void TearDown() override {
    sink.stop_all();
    if (server) server->stop();
    io.run_for(20ms);
  }
  // The honest peer connects, speaks, and keeps speaking every 100 ms for
  // `talk`, while `attack` plays the crowd; its first frame must be heard
  // within a second and it must stay connected throughout.
  template <class Attack>
  void honest_peer_is_served(Attack attack, Clock::duration talk) {
    RawPeer honest(port, kHonest);
    ASSERT_TRUE(honest.ok());
    ASSERT_TRUE(honest.send(kFrame));
    const auto t0 = Clock::now();
    ASSERT_TRUE(run_until(io, *server, sink, 1s, [&] { return sink.frames_from(kHonest) >= 1; }, attack))
        << "the honest peer was not heard within 1 s";
    RecordProperty("honest_first_frame_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
    std::size_t sent = 1;
    auto next = Clock::now() + 100ms;
    const auto end = Clock::now() + talk;
    run_until(io, *server, sink, talk, [] { return false; }, [&] {
      attack();
      if (Clock::now() >= next && Clock::now() < end) {
        ASSERT_TRUE(honest.send(kFrame));
        ++sent;
        next += 100ms;
      }
    });
    EXPECT_FALSE(honest.closed_now()) << "the honest peer was cut";
    ASSERT_TRUE(run_until(io, *server, sink, 1s, [&] { return sink.frames_from(kHonest) == sent; }, [] {}))
        << sink.frames_from(kHonest) << " of " << sent << " frames heard";
  }

  asio::io_context io;
  std::atomic<std::uint64_t> ids{0};
  CountingSink sink;
  std::shared_ptr<TcpServer> server;
  std::uint16_t port = 0;
};

// Sixteen connections from eight addresses each send one valid frame and
// then stay connected and quiet, more than the eight slots hold.
TEST_F(TcpSlotsUnderAttack, QuietCrowdThatSpokeOnceCannotKeepAPeerOut) {
  listen({8, 30s, 2, 2});
  std::vector<RawPeer> crowd;
  for (std::size_t i = 0; i < 16; ++i) {
    crowd.emplace_back(port, attacker_address(i).c_str());
    ASSERT_TRUE(crowd.back().ok());
    ASSERT_TRUE(crowd.back().send(kFrame));
    io.run_for(2ms);
  }
  ASSERT_TRUE(run_until(io, *server, sink, 2s, [&] { return server->open_connections() == 8; }, [] {}));
  honest_peer_is_served([] {}, 1s);
  // The crowd kept what the honest peer did not need.
  EXPECT_EQ(server->open_connections(), 8u);
}

// Three addresses reconnect as soon as a connection of theirs is cut, each
// new connection speaking once; they cannot take more than their share, so
// the reserve keeps a slot for a newcomer and its connection is never
// displaced.
TEST_F(TcpSlotsUnderAttack, ReconnectingCrowdCannotKeepAPeerOut) {
  listen({8, 30s, 2, 2});
  std::list<RawPeer> crowd;
  std::size_t opened = 0;
  auto attack = [&] {
    for (auto& p : crowd)
      if (p.closed_now()) p.close();
    crowd.remove_if([](const RawPeer& p) { return !p.ok(); });
    // Keep twelve connections open, as fast as the server lets them in.
    while (crowd.size() < 12) {
      crowd.emplace_back(port, attacker_address(opened++ % 3).c_str());
      if (crowd.back().ok()) (void)crowd.back().send(kFrame);
    }
  };
  ASSERT_FALSE(run_until(io, *server, sink, 300ms, [] { return false; }, attack));
  honest_peer_is_served(attack, 1500ms);
  EXPECT_GT(opened, 12u) << "the crowd never had to reconnect";
}

}  // namespace
}  // namespace orvim::reticulum::std_
