// A server whose accepts fail at once (no descriptors left) waits a moment
// between tries instead of spinning and filling the log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "reticulum-std/interfaces/tcp.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "testing/sanitizer.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

TEST(TcpServer, AcceptFailuresArePacedNotSpun) {
#if ORVIM_SANITIZED
  // The sanitizer runtime opens descriptors of its own (a pipe to probe
  // memory) and fails without them.
  GTEST_SKIP() << "needs the descriptor table to itself";
#endif
  struct NullSink : InterfaceSink {
    int added = 0;
    void frame_received(InterfaceId, Bytes) override {}
    void interface_gone(InterfaceId) override {}
    void interface_reconnected(InterfaceId) override {}
    void interface_added(std::shared_ptr<RunningInterface> i, std::optional<IfacConfig>) override {
      ++added;
      i->stop();
    }
  } sink;
  LogCapture log("reticulum_std::interfaces::tcp");
  asio::io_context io;
  std::atomic<std::uint64_t> next_id{0};
  auto server = std::make_shared<TcpServer>(io, next_id, sink, 8, std::nullopt);
  ASSERT_FALSE(server->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  tcp::socket client(io);
  client.open(tcp::v4());

  // No descriptor left from here: every fd below the lowest free one is
  // taken, and the limit forbids that one and all above it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  client.async_connect(server->local_endpoint(), [](const boost::system::error_code&) {});
  io.run_for(550ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::size_t errors = 0;
  for (const auto& l : log.take()) errors += l.message.rfind("TCP accept error: ", 0) == 0;
  EXPECT_GE(errors, 2u);
  EXPECT_LE(errors, 8u);
  // With descriptors back, the waiting connection is taken.
  io.run_for(300ms);
  EXPECT_EQ(sink.added, 1);
  server->stop();
}

}  // namespace
}  // namespace orvim::reticulum::std_
