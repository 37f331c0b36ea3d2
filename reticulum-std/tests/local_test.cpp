// The local shared-instance interface: a client node of the same user
// reaches the shared instance through its private socket, a stale socket
// left by an earlier run is replaced, and a socket that cannot be bound or
// reached fails the start with the system's error text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "reticulum-core/destination/destination.hpp"
#include "reticulum-std/driver/node.hpp"
#include "reticulum-std/interfaces/local.hpp"
#include "reticulum-std/tests/log_capture.hpp"
#include "reticulum-std/tests/started_node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

DestinationHash serve(ReticulumNode& n, const char* app) {
  auto id = Identity::from_private_key_bytes(n.identity().private_key_bytes()->view());
  auto d = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, app, {"srv"});
  DestinationHash h = d->hash();
  n.with_node([&](ProtocolNode& p) { p.register_destination(std::move(*d)); });
  return h;
}

bool announce_reaches(ReticulumNode& from, ReticulumNode& to, const DestinationHash& d) {
  for (int i = 0; i < 10; ++i) {
    from.with_node([&](ProtocolNode& p) {
      if (auto out = p.announce_destination(d)) from.submit(std::move(*out));
    });
    if (to.wait_event([&](const NodeEvent& ev) {
          auto* a = std::get_if<node_event::AnnounceReceived>(&ev);
          return a && a->announce.destination_hash == d;
        }, 1s))
      return true;
  }
  return false;
}

TEST(LocalInterface, ClientReachesSharedInstanceThroughPrivateSocket) {
  char tmpl[] = "/tmp/rns-local-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto sock_dir = dir / "sock";
  std::filesystem::create_directory(sock_dir);
  ::chmod(sock_dir.c_str(), 0755);  // too wide: narrowed on start
  // A stale socket of an earlier run: bound, then its server went away.
  auto path = sock_dir / "quendaril-rns-test";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ReticulumNodeBuilder sb;
  sb.storage_path = dir / "s";
  sb.socket_dir = sock_dir;
  sb.instance_name = "test";
  sb.shared_instance = true;
  sb.config = Config{};
  auto s = build_and_start(sb);
  ASSERT_TRUE(s) << s.error().message;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ReticulumNodeBuilder cb = sb;
  cb.storage_path = dir / "c";
  cb.shared_instance = false;
  cb.connect_to_shared_instance = true;
  auto c = build_and_start(cb);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)->interfaces().at(0).name, "LocalClient[test]");
  auto dc = serve(**c, "localtest");
  EXPECT_TRUE(announce_reaches(**c, **s, dc));
  auto ds = serve(**s, "sharedtest");
  EXPECT_TRUE(announce_reaches(**s, **c, ds));
  auto names = (*s)->interfaces();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, "Local[rns/test]/0");
  EXPECT_TRUE((*s)->with_node([](ProtocolNode& p) { return p.transport().local_client_interfaces.size(); }) == 1u);

  // Both at once is refused.
  ReticulumNodeBuilder both = cb;
  both.shared_instance = true;
  auto bad = build_and_start(both);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "cannot both share_instance and connect_to_shared_instance");
  // The client going away ends its server-side interface, and the driver
  // reports it gone.
  const auto server_side = names[0].id;
  {
    LogCapture cap("reticulum_std");
    c->reset();
    EXPECT_TRUE(cap.wait_for("reticulum_std::interfaces::local", "Local interface Local[rns/test]/0 disconnected (EOF)"));
    EXPECT_TRUE(cap.wait_for("reticulum_std::driver",
                             "Interface iface:" + std::to_string(server_side) + " (Local[rns/test]/0) disconnected"));
    (*s)->shutdown();
    EXPECT_TRUE(cap.has("reticulum_std::driver", "Node shutdown requested"));
  }
  // The socket file stays behind; the next start removes it (as above).
  EXPECT_TRUE(std::filesystem::exists(path));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A socket directory so deep that the socket's path cannot fit a Unix
// socket address: serving and attaching both fail with an error value (the
// socket library would throw on such a path).
TEST(LocalInterface, ASocketPathTooLongIsAnErrorNotAThrow) {
  char tmpl[] = "/tmp/rns-local-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto sock_dir = dir / std::string(100, 'd');
  for (bool client : {false, true}) {
    ReticulumNodeBuilder b;
    b.storage_path = dir / (client ? "c" : "s");
    b.socket_dir = sock_dir;
    b.instance_name = "test";
    b.shared_instance = !client;
    b.connect_to_shared_instance = client;
    b.config = Config{};
    auto n = build_and_start(b);
    ASSERT_FALSE(n) << client;
    EXPECT_NE(n.error().message.find("socket path too long: " + sock_dir.string()), std::string::npos)
        << n.error().message;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A failed bind or connect reports the system's text as it stands: a node
// started to attach to an instance that is not running fails with exactly
// that text, and so does a server whose socket directory is missing.
TEST(LocalInterface, BindAndConnectFailuresCarryTheSystemsText) {
  char tmpl[] = "/tmp/rns-local-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string enoent = std::strerror(ENOENT);

  ReticulumNodeBuilder b;
  b.storage_path = dir / "c";
  b.socket_dir = dir / "sock";
  b.instance_name = "absent";
  b.connect_to_shared_instance = true;
  b.config = Config{};
  auto n = build_and_start(b);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, enoent);

  struct NoSink : InterfaceSink {
    void frame_received(InterfaceId, Bytes) override {}
    void interface_gone(InterfaceId) override {}
    void interface_reconnected(InterfaceId) override {}
    void interface_added(std::shared_ptr<RunningInterface>, std::optional<IfacConfig>) override {}
  } sink;
  boost::asio::io_context io;
  std::atomic<std::uint64_t> next_id{0};
  auto server = std::make_shared<LocalServer>(io, next_id, sink, "absent");
  auto r = server->listen(dir / "missing" / "quendaril-rns-absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), enoent);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvim::reticulum::std_
