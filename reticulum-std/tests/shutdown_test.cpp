// What a node's interfaces say when the driver lets go of them at
// shutdown: a connected TCP client, a shared-instance client, and the
// listening servers, connections and UDP socket of the serving node.
#include <gtest/gtest.h>

#include <filesystem>

#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/temp_dir.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds d = 5s) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Shutdown, EveryInterfaceReportsTheDriverLettingGo) {
  TempDir tmp("rns-shut");
  const std::filesystem::path& dir = tmp.path;
  LogCapture log("reticulum_std::interfaces");

  InterfaceConfig server;
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  server.listen_port = 0;
  ReticulumNodeBuilder ab;
  ab.storage_path = dir / "a";
  ab.socket_dir = dir / "sock";
  ab.instance_name = "shut";
  ab.shared_instance = true;
  ab.config = Config{};
  ab.interfaces = {server};
  ab.add_udp_interface("127.0.0.1", 0, "127.0.0.1", 9);
  auto a = build_and_start(ab);
  ASSERT_TRUE(a) << a.error().message;

  InterfaceConfig client;
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = *(*a)->tcp_server_port();
  ReticulumNodeBuilder bb;
  bb.storage_path = dir / "b";
  bb.config = Config{};
  bb.interfaces = {client};
  auto b = build_and_start(bb);
  ASSERT_TRUE(b) << b.error().message;

  ReticulumNodeBuilder cb = ab;
  cb.storage_path = dir / "c";
  cb.shared_instance = false;
  cb.connect_to_shared_instance = true;
  cb.interfaces = {};
  auto c = build_and_start(cb);
  ASSERT_TRUE(c) << c.error().message;
  // Both clients have arrived at the serving node, and the TCP client knows
  // it is connected (the serving side can see the connection first).
  ASSERT_TRUE(wait_until([&] { return (*a)->interfaces().size() == 3; }));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(log.mu);
    for (const auto& x : log.lines)
      if (x.target == "reticulum_std::interfaces::tcp" && x.message.starts_with("tcp_client_0: connected to ")) return true;
    return false;
  }));

  constexpr std::string_view kTcp = "reticulum_std::interfaces::tcp";
  constexpr std::string_view kLocal = "reticulum_std::interfaces::local";
  (*b)->shutdown();
  EXPECT_TRUE(log.has(kTcp, "TCP interface tcp_client_0 outgoing channel closed"));
  EXPECT_TRUE(log.has(kTcp, "tcp_client_0: connection lost, will reconnect"));
  EXPECT_TRUE(log.has(kTcp, "tcp_client_0: event loop shut down, stopping reconnect"));
  (*c)->shutdown();
  EXPECT_TRUE(log.has(kLocal, "Local interface LocalClient[shut] outgoing channel closed"));
  // The serving node saw both go: only its listeners and UDP remain.
  ASSERT_TRUE(wait_until([&] { return (*a)->interfaces().size() == 1; }));
  // Nothing of the two that left stays behind in the transport's
  // per-interface tables.
  const InterfaceId remaining = (*a)->interfaces().front().id;
  (*a)->with_node([&](ProtocolNode& p) {
    for (const auto& [id, at] : p.transport().interface_holds) EXPECT_EQ(id, remaining);
    EXPECT_FALSE(p.transport().interface_names.size() > 1);
  });
  log.take();
  (*a)->shutdown();
  EXPECT_TRUE(log.has(kTcp, "TCP server shutting down (event loop exited)"));
  EXPECT_TRUE(log.has(kLocal, "Local server shutting down (event loop exited)"));
  EXPECT_TRUE(log.has("reticulum_std::interfaces::udp", "UDP udp_1 outgoing channel closed"));
  // Interfaces that ended on their own say nothing more at shutdown.
  for (const auto& l : log.take()) EXPECT_EQ(l.message.find("tcp_server/"), std::string::npos) << l.message;
}

}  // namespace
}  // namespace orvim::reticulum::std_
