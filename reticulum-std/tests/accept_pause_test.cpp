// A server whose accept fails for want of descriptors takes the pending
// connection with its spare descriptor instead of retrying the same failure:
// the newcomer replaces an idle connection, or is closed when there is none
// to replace, and the server goes on accepting without spinning or pausing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <map>

#include "reticulum-std/interfaces/tcp.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/raw_peer.hpp"
#include "testing/descriptors.hpp"
#include "testing/sanitizer.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

struct KeepingSink : InterfaceSink {
  std::map<InterfaceId, std::shared_ptr<RunningInterface>> live;
  int added = 0;
  void frame_received(InterfaceId, Bytes) override {}
  void interface_gone(InterfaceId id) override { live.erase(id); }
  void interface_reconnected(InterfaceId) override {}
  void interface_added(std::shared_ptr<RunningInterface> i, std::optional<IfacConfig>) override {
    ++added;
    live[i->id()] = std::move(i);
  }
};

// Runs `io` until `done` holds, at most `limit`.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  return done();
}

TEST(TcpServer, OutOfDescriptorsTheNewcomerIsShedNotRetried) {
#if ORVIM_SANITIZED
  // The sanitizer runtime opens descriptors of its own (a pipe to probe
  // memory) and fails without them.
  GTEST_SKIP() << "needs the descriptor table to itself";
#endif
  struct Case {
    const char* name;
    bool idle_connection_held;  // one that never spoke, the first to go
  } cases[] = {{"an idle connection is replaced", true}, {"nobody to replace: the newcomer is closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepingSink sink;
    LogCapture log("reticulum_std::interfaces::tcp");
    asio::io_context io;
    std::atomic<std::uint64_t> next_id{0};
    auto server = std::make_shared<TcpServer>(io, next_id, sink, 8, std::nullopt);
    ASSERT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    const std::uint16_t port = server->local_endpoint().port();
    std::optional<RawPeer> idle;
    if (c.idle_connection_held) {
      idle.emplace(port, "127.0.0.2");
      ASSERT_TRUE(run_until(io, [&] { return sink.added == 1; }, 2s));
    }
    tcp::socket newcomer(io);
    newcomer.open(tcp::v4());
    newcomer.bind(tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));

    orvim::testing::NoFreeDescriptor none_free;
    ASSERT_TRUE(none_free.active());
    newcomer.async_connect(server->local_endpoint(), [](const boost::system::error_code&) {});
    io.run_for(550ms);
    ASSERT_TRUE(none_free.restore());

    // One failed accept for one pending connection, and no retry of it.
    std::size_t errors = 0;
    for (const auto& l : log.take()) errors += l.message.rfind("TCP accept error: ", 0) == 0;
    EXPECT_EQ(errors, 1u);
    const std::string newcomer_name = "tcp_server/127.0.0.3:" + std::to_string(newcomer.local_endpoint().port());
    if (c.idle_connection_held) {
      EXPECT_TRUE(idle->closed_by_node(1s));
      ASSERT_EQ(sink.live.size(), 1u);
      EXPECT_EQ(sink.live.begin()->second->info().name, newcomer_name);
    } else {
      EXPECT_EQ(sink.added, 0);
      std::array<char, 1> b{};
      boost::system::error_code ec;
      newcomer.non_blocking(false);
      newcomer.read_some(asio::buffer(b), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
    // With descriptors back, the next connection is taken as usual.
    RawPeer late(port, "127.0.0.4");
    ASSERT_TRUE(late.ok());
    const int before = sink.added;
    EXPECT_TRUE(run_until(io, [&] { return sink.added == before + 1; }, 2s));
    server->stop();
    for (auto& [id, i] : sink.live) i->stop();
  }
}

}  // namespace
}  // namespace orvim::reticulum::std_
